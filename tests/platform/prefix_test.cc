// The prefix, its known folders, and AppendPath: the one gate through which a
// Windows sub-path from outside becomes a file-system path.
#include "platform/prefix.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/environment.h"
#include "tests/support/temp_prefix.h"

namespace {

using dvtest::ScopedEnv;

// The two scopes expect different roots within one process, so a root cached at first use would
// fail the second. The first value also shows that trailing slashes are dropped before anything is
// appended.
TEST(PrefixRoot, FollowsEnvironmentOnEveryCall) {
    {
        ScopedEnv prefix("DVZEL_PREFIX", "/tmp/some/prefix//");
        EXPECT_EQ(platform::PrefixRoot(), "/tmp/some/prefix");
        EXPECT_EQ(platform::DriveC(), "/tmp/some/prefix/drive_c");
        EXPECT_EQ(platform::UserRegistryFile(), "/tmp/some/prefix/user.reg");
        EXPECT_EQ(platform::SystemRegistryFile(), "/tmp/some/prefix/system.reg");
        EXPECT_EQ(platform::PipeFolder(), "/tmp/some/prefix/pipe");
        EXPECT_EQ(platform::TrustRootsFile(), "/tmp/some/prefix/trust/roots.pem");
        EXPECT_EQ(platform::SystemDirectory(), "/tmp/some/prefix/drive_c/windows/system32");
    }
    {
        ScopedEnv prefix("DVZEL_PREFIX", nullptr);
        // With DVZEL_PREFIX out of the way, the root falls back to a folder under HOME.
        ScopedEnv home("HOME", "/home/someone");
        EXPECT_EQ(platform::PrefixRoot(), "/home/someone/.dvzel");
    }
}

TEST(PrefixKnownFolder, MapsTheKnownCsidlsAndNothingElse) {
    dvtest::TempPrefix prefix;
    // The profile folder is named after the effective user's entry in the password database, not
    // after an environment variable such as USER.
    const passwd* user = getpwuid(geteuid());
    ASSERT_NE(user, nullptr);
    const std::string drive = prefix.root() + "/drive_c";
    const std::string profile = drive + "/users/" + user->pw_name;
    // Two IDs, 0x26 and 0x2a, share one folder. Unlisted IDs must give nullopt rather than a
    // default folder, and 0x8023 is not quietly read as 0x23.
    const struct {
        int csidl;
        std::optional<std::string> folder;
    } cases[] = {
        {0x1a, profile + "/AppData/Roaming"},
        {0x1c, profile + "/AppData/Local"},
        {0x23, drive + "/ProgramData"},
        {0x24, drive + "/windows"},
        {0x25, drive + "/windows/system32"},
        {0x26, drive + "/Program Files"},
        {0x2a, drive + "/Program Files"},
        {0x00, std::nullopt},  // desktop
        {0x05, std::nullopt},  // documents
        {0x27, std::nullopt},  // pictures
        {0x1b, std::nullopt},
        {-1, std::nullopt},
        {0x8023, std::nullopt},  // with CSIDL_FLAG_CREATE: the caller must strip flags
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.csidl);
        EXPECT_EQ(platform::KnownFolder(c.csidl), c.folder);
    }
}

// The sub-path is resolved as text, and none of the named folders is created here. Both slash
// kinds separate, empty and "." parts vanish, and ".." removes one part.
TEST(PathAppend, ResolvesOrRefusesHostileInput) {
    dvtest::TempPrefix prefix;
    const std::string drive = prefix.root() + "/drive_c";
    // The base lies one level below drive_c, so a single ".." is allowed and a second is refused.
    // For example, "a/../../.." goes to a, back to the base, to drive_c, and then above it, which
    // gives nullopt.
    const std::string base = drive + "/Program Files";
    // "C:\Program Files\" is 17 bytes; a name of 242 bytes makes 259 with
    // nothing to spare for the terminator of 260.
    const std::string longestName(242, 'n');
    // One leading separator is dropped, but two of either kind mark a UNC or device path and are
    // refused. The length limit applies to the resolved Windows form: a 243-character name fails
    // alone, yet passes when ".." removes it again. Explicit string lengths keep the NUL bytes in
    // the input.
    const struct {
        const char* what;
        std::string sub;
        std::optional<std::string> result;
    } cases[] = {
        {"windows separators", "Dovrane\\PrtDAT", base + "/Dovrane/PrtDAT"},
        {"posix separators", "Dovrane/PrtDAT", base + "/Dovrane/PrtDAT"},
        {"mixed and doubled separators", "a\\/b//c\\\\d", base + "/a/b/c/d"},
        {"leading separator dropped", "\\Dovrane", base + "/Dovrane"},
        {"leading slash dropped", "/etc/passwd", base + "/etc/passwd"},
        {"trailing separators", "a\\b\\\\", base + "/a/b"},
        {"empty", "", base},
        {"dots", ".\\a\\.\\b\\.", base + "/a/b"},
        {"dot-dot inside", "a\\..\\b", base + "/b"},
        {"climb into base's parent", "..\\windows", drive + "/windows"},
        {"climb to drive_c itself", "..", drive},
        {"three dots is a name", "...", base + "/..."},
        {"dot-dot prefix of a name", "..a\\b..", base + "/..a/b.."},
        {"climb above drive_c", "..\\..", std::nullopt},
        {"climb far above", "..\\..\\..\\etc\\passwd", std::nullopt},
        {"posix climb", "../../..", std::nullopt},
        {"climb after descending", "a/../../..", std::nullopt},
        {"mixed climb", "a\\..//..\\../x", std::nullopt},
        {"drive letter", "C:\\x", std::nullopt},
        {"drive-relative", "c:x", std::nullopt},
        {"other drive", "D:/x", std::nullopt},
        {"UNC", "\\\\host\\s", std::nullopt},
        {"UNC with slashes", "//host/s", std::nullopt},
        {"device path", "\\\\?\\C:\\x", std::nullopt},
        {"mixed UNC", "\\/host", std::nullopt},
        {"embedded NUL", std::string("a\0/../..", 8), std::nullopt},
        {"trailing NUL", std::string("a\0", 2), std::nullopt},
        {"longest that fits", longestName, base + "/" + longestName},
        {"one byte too long", longestName + "n", std::nullopt},
        {"too long, then climbed back", longestName + "n\\..", base},
        {"very long", std::string(100000, 'x'), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(platform::AppendPath(base, c.sub), c.result);
    }
}

TEST(PathAppend, RequiresABaseInsideDriveC) {
    dvtest::TempPrefix prefix;
    const std::string drive = prefix.root() + "/drive_c";
    EXPECT_EQ(platform::AppendPath(drive, "x"), drive + "/x");
    EXPECT_EQ(platform::AppendPath(drive + "/", "x"), drive + "/x");
    EXPECT_EQ(platform::AppendPath(drive, ""), drive);
    // drive_c is the ceiling even when it is the base itself.
    EXPECT_EQ(platform::AppendPath(drive, ".."), std::nullopt);
    // The base is judged by itself: this one is refused although the joined path would be drive_c.
    EXPECT_EQ(platform::AppendPath(prefix.root(), "drive_c"), std::nullopt);
    // The comparison must end at a whole path component, since "drive_cx" merely begins with the
    // same letters.
    EXPECT_EQ(platform::AppendPath(prefix.root() + "/drive_cx", "a"), std::nullopt);
    EXPECT_EQ(platform::AppendPath("/etc", "passwd"), std::nullopt);
    // Dots in the base are resolved before it is checked. This one ends in the pipe folder,
    // outside drive_c, while "/a/../b" below stays inside and comes out as "/b".
    EXPECT_EQ(platform::AppendPath(drive + "/../pipe", "x"), std::nullopt);
    EXPECT_EQ(platform::AppendPath(drive + "/a/../b", "c"), drive + "/b/c");
    EXPECT_EQ(platform::AppendPath(drive + std::string("/a\0b", 4), "c"), std::nullopt);
}

TEST(PathToWindows, GivesTheDriveCFormOrNothing) {
    dvtest::TempPrefix prefix;
    const std::string drive = prefix.root() + "/drive_c";
    // The drive itself keeps its final backslash, "C:\", because "C:" alone would mean the current
    // folder on that drive. Dots are resolved first, so "/a/../b" gives "C:\b" and "/.." leaves
    // drive_c and gives nothing. As in AppendPath, a sibling whose name starts with "drive_c" does
    // not count as inside.
    const struct {
        std::string path;
        std::optional<std::string> windows;
    } cases[] = {
        {drive, "C:\\"},
        {drive + "/", "C:\\"},
        {drive + "/Program Files/Dovrane/x.dll", "C:\\Program Files\\Dovrane\\x.dll"},
        {drive + "/a/../b", "C:\\b"},
        {drive + "/..", std::nullopt},
        {drive + "x/a", std::nullopt},
        {prefix.root() + "/user.reg", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(platform::ToWindowsPath(c.path), c.windows);
    }
}

}  // namespace
