// dvzel-embed-prtcheck: the build step that stores the name lists encoded.
// Run on the committed lists and on broken copies of them.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/files.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_prefix.h"

namespace {

const char* const kLists[] = {"virtual_driver_names.txt", "local_port_prefixes.txt", "virtual_port_names.txt",
                              "virtual_port_descriptions.txt", "virtual_driver_data_files.txt"};

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class EmbedPrtCheck : public ::testing::Test {
protected:
    // Works on copies so that a test can break a list without touching the committed one.
    // RefusesListsTheLibraryCannotHold calls this again for each case, which relies on WriteFile
    // replacing what the previous case left.
    void SetUp() override {
        lists_ = dir_.Path("lists");
        for (const char* name : kLists) {
            dir_.WriteFile(std::string("lists/") + name, ReadText(std::string(DVZEL_PRTCHECK_LISTS_DIR) + "/" + name));
        }
    }
    dvtest::ProcessResult Run() {
        return dvtest::RunProcess({DVZEL_EMBED_PRTCHECK_BINARY, DVZEL_TEST_SECRETS_DIR, lists_, dir_.Path("out.cc")});
    }

    dvtest::TempPrefix dir_;
    std::string lists_;
};

TEST_F(EmbedPrtCheck, CommittedListsAreStoredEncoded) {
    const dvtest::ProcessResult result = Run();
    ASSERT_EQ(result.status, 0) << result.errors;
    const std::string out = dir_.ReadFile("out.cc");
    // The first dimension is the number of entries, the second the bytes per encoded entry with
    // its NUL. A change in a list's length or in a field's width has to be matched here.
    EXPECT_NE(out.find("const char kVirtualPortNames[142][30]"), std::string::npos);
    EXPECT_NE(out.find("const char kVirtualDriverDataFiles[32][20]"), std::string::npos);
    EXPECT_EQ(out.find("SENDTOKINDLE"), std::string::npos);
}

TEST_F(EmbedPrtCheck, RefusesListsTheLibraryCannotHold) {
    const struct {
        const char* what;
        const char* file;
        // Dropping one entry makes room for the extra line, so the number of lines stays right and
        // only the content of the new line can cause the refusal.
        bool dropFirstEntry;
        const char* extra;
    } cases[] = {
        {"one entry too many", "virtual_driver_names.txt", false, "EXTRA\n"},
        {"an empty line", "local_port_prefixes.txt", true, "\n"},
        // 15 bytes need 20 base64 characters: no room for the NUL in a
        // 20-byte field.
        {"an entry too long for its field", "virtual_driver_data_files.txt", true, "FIFTEENCHARSXYZ\n"},
    };
    for (const auto& c : cases) {
        // Restores all five lists; otherwise the damage from the case before would still be there
        // and could be what the tool reports.
        SetUp();
        const std::string path = lists_ + "/" + c.file;
        std::string content = ReadText(path);
        if (c.dropFirstEntry) content = content.substr(content.find('\n') + 1);
        // The extra text becomes a line of its own only because the list ends with a line feed.
        ASSERT_TRUE(platform::WriteFile(path, content + c.extra, 0644));
        const dvtest::ProcessResult result = Run();
        EXPECT_EQ(result.status, 1) << c.what;
        // The message has to name the broken list, which also shows that the refusal came from
        // this case's file.
        EXPECT_NE(result.errors.find(c.file), std::string::npos) << c.what << ": " << result.errors;
    }
}

}  // namespace
