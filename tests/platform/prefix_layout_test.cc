// The two ways a prefix comes to be, side by side on real folders: `dvzel-dev
// prefix` (run as a process) and the installed broker's first start
// (LayOutPrefix, in process) make the same folders and files with the same
// modes; only the printer-check library differs, linked by the one and left
// to --printers by the other.
#include "platform/prefix_layout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/environment.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_prefix.h"

namespace {

namespace fs = std::filesystem;

const std::string kLibrary = "drive_c/Program Files/Dovrane/ZelBroker/util/DvPrtCheck_Broker.dll";

// Every entry below `root` (and `root` itself as "."), not following links:
// its kind and mode, as "d0700", "f0600" or "l".
std::map<std::string, std::string> Entries(const std::string& root) {
    std::map<std::string, std::string> entries;
    const auto describe = [](const fs::path& path) {
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0) return std::string("?");
        if (S_ISLNK(info.st_mode)) return std::string("l");
        char text[8];
        std::snprintf(text, sizeof text, "%c%04o", S_ISDIR(info.st_mode) ? 'd' : 'f',
                      static_cast<unsigned>(info.st_mode & 07777));
        return std::string(text);
    };
    entries["."] = describe(root);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        entries[entry.path().lexically_relative(root).string()] = describe(entry.path());
    }
    return entries;
}

TEST(PrefixLayout, DevToolAndFirstStartMakeTheSameFoldersAndModes) {
    dvtest::TempPrefix work;
    work.WriteFile("installed/roots.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    work.WriteFile("installed/DvPrtCheck_Broker.dll", "a library");
    ASSERT_EQ(chmod(work.Path("installed/DvPrtCheck_Broker.dll").c_str(), 0644), 0);

    const std::string dev = work.Path("dev");
    const dvtest::ProcessResult made =
        dvtest::RunProcess({DVZEL_DEV_BINARY, "--secrets", DVZEL_TEST_SECRETS_DIR, "prefix", dev});
    ASSERT_EQ(made.status, 0) << made.errors;

    const std::string first = work.Path("first");
    {
        const dvtest::ScopedEnv prefix("DVZEL_PREFIX", first.c_str());
        const platform::Result<std::vector<std::string>> created = platform::LayOutPrefix(
            {work.Path("installed/roots.pem"), work.Path("installed/DvPrtCheck_Broker.dll")});
        ASSERT_TRUE(created) << created.error().text();
    }

    std::map<std::string, std::string> devEntries = Entries(dev);
    std::map<std::string, std::string> firstEntries = Entries(first);
    EXPECT_EQ(firstEntries[kLibrary], "l");
    firstEntries.erase(kLibrary);
    EXPECT_EQ(devEntries, firstEntries);

    // What both make: owner-only folders and files, the places every layout has.
    for (const auto& [path, kind] : firstEntries) {
        EXPECT_TRUE(kind == "d0700" || kind == "f0600") << path << " " << kind;
    }
    for (const char* place : {".", "pipe", "trust", "drive_c/ProgramData", "drive_c/windows/system32",
                              "drive_c/Program Files/Dovrane/ZelBroker/util"}) {
        EXPECT_EQ(devEntries[place], "d0700") << place;
    }
    for (const char* file : {"system.reg", "user.reg", "trust/roots.pem"}) {
        EXPECT_EQ(devEntries[file], "f0600") << file;
    }
}

}  // namespace
