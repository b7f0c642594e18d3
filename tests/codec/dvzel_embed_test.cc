// dvzel-embed, run as a real process on copies of the secrets folder: it
// refuses missing and malformed inputs without touching its output, and it
// rewrites the output only when the content changes.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/codec/test_bytes.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_prefix.h"

namespace {

namespace fs = std::filesystem;
using codectest::ReadWholeFile;

// Passes the two folders' paths as the only arguments and hands back the exit status and error
// text unjudged, so one helper serves both the refusals and the successful runs.
dvtest::ProcessResult RunEmbed(const std::string& secrets, const std::string& out) {
    return dvtest::RunProcess({DVZEL_EMBED_BINARY, secrets, out});
}

// A copy of the build's secrets folder in a temporary folder.
class EmbedFixture : public ::testing::Test {
protected:
    // Runs before each test on a fresh fixture, so no test sees another's edits. Without the
    // recursive option, fs::copy takes the files directly in the folder and not its subfolders.
    void SetUp() override {
        fs::copy(DVZEL_TEST_SECRETS_DIR, secrets());
    }
    std::string secrets() const { return temp_.Path("secrets"); }
    // SetUp does not create this file, so its existence after a run means the tool wrote it.
    std::string out() const { return temp_.Path("embedded_settings.cc"); }

    dvtest::TempPrefix temp_;
};

// `count` lines of 64 upper-case hex digits each.
std::string Lines(int count) {
    std::string text;
    // Line i repeats the i-th digit, which makes every line distinct and a changed order visible:
    // Lines(2) is 64 zeros, then 64 ones. The literal has 16 digits, so count must not exceed 16.
    for (int i = 0; i < count; ++i) text += std::string(64, "0123456789ABCDEF"[i]) + "\n";
    return text;
}

// Each case spoils one file, expects exit status 1, an error naming that file and no output, then
// puts the file back.
TEST_F(EmbedFixture, RefusesMissingOrMalformedInput) {
    // A well-formed PEM file of the wrong kind for the key cases below, so those test more than
    // the PEM framing.
    const std::string certificate = ReadWholeFile(secrets() + "/server.crt");
    struct Case {
        const char* file;
        std::string content;  // "" removes the file
    };
    const Case cases[] = {
        {"server.crt", ""},
        {"server.key", ""},
        {"credential.key", ""},
        {"param.key", ""},
        {"token-signing.pub", ""},
        {"server.crt", "not a certificate\n"},
        {"server.key", certificate},
        {"credential.key", "0011223344556677889900aabbccddeeff\n"},  // 34 digits
        {"param.key", "00112233445566778899aabbccddeefg\n"},
        {"token-signing.pub", certificate},
        {"token-signing.pub", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"},
        // Over 8192 base64 characters once encrypted.
        {"server.crt", certificate + std::string(5000, '#') + "\n"},
        {"server.key", std::string("\0", 1) + ReadWholeFile(secrets() + "/server.key")},
        {"pinned-thumbprints.txt", ""},
        {"pinned-thumbprints.txt", Lines(6)},
        {"pinned-thumbprints.txt", Lines(8)},
        {"pinned-thumbprints.txt", Lines(7) + "\n"},                      // a blank eighth line
        {"pinned-thumbprints.txt", Lines(3) + Lines(4).substr(1)},         // 63 digits on line 4
        {"pinned-thumbprints.txt", Lines(3) + "0" + Lines(4)},             // 65 digits
        {"pinned-thumbprints.txt", Lines(6) + std::string(63, 'A') + "a\n"},  // lower case
        {"pinned-thumbprints.txt", Lines(6) + std::string(63, 'A') + "G\n"},
        {"pinned-thumbprints.txt", " " + Lines(7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.content.substr(0, 40));
        const std::string path = secrets() + "/" + c.file;
        // Read before the file is removed or overwritten, since this is the only copy used to
        // restore it.
        const std::string original = ReadWholeFile(path);
        if (c.content.empty()) {
            fs::remove(path);
        } else {
            temp_.WriteFile(std::string("secrets/") + c.file, c.content);
        }
        const dvtest::ProcessResult run = RunEmbed(secrets(), out());
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.errors.find(c.file), std::string::npos) << run.errors;
        // No case may create the output, so one wrongly written file would also fail the cases
        // after it.
        EXPECT_FALSE(fs::exists(out()));
        // The checks above are EXPECTs, which don't stop the loop, so the file is restored even
        // after a failed check and the next case has a single fault.
        temp_.WriteFile(std::string("secrets/") + c.file, original);
    }
    EXPECT_EQ(RunEmbed(secrets(), out()).status, 0) << "the restored folder is good";
}

TEST_F(EmbedFixture, RewritesTheOutputOnlyWhenItChanges) {
    ASSERT_EQ(RunEmbed(secrets(), out()).status, 0);
    const std::string first = ReadWholeFile(out());
    // The array bounds are part of the searched text: 65 is 64 digits plus the terminating null.
    for (const char* symbol : {"kEmbeddedServerCertificate[]", "kEmbeddedServerPrivateKey[]", "kStoredCredentialKey[16]",
                               "kCredentialKeyMask", "kStoredParamKey[16]", "kParamKeyMask",
                               "kEmbeddedTokenPublicKey[]", "kEmbeddedTokenPublicKeyLength",
                               "kPinnedThumbprints[7][65]"}) {
        EXPECT_NE(first.find(symbol), std::string::npos) << symbol;
    }
    // The thumbprints go in as they are, in their order; CRLF line ends and a
    // missing last line feed are accepted.
    std::string crlf = Lines(7);
    // After the insert the line feed sits at at + 1, so the search resumes at at + 2; from at + 1
    // it would find the same one forever. The first one moves from 64 to 65 and the search goes on
    // from 66.
    for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
    // Drops the last CR and LF together: 7 lines of 66 bytes make 462, leaving 460.
    crlf.resize(crlf.size() - 2);
    temp_.WriteFile("secrets/pinned-thumbprints.txt", crlf);
    // A separate output keeps out() as the first run left it, for the comparisons below.
    ASSERT_EQ(RunEmbed(secrets(), temp_.Path("crlf.cc")).status, 0);
    std::string listed;
    for (int i = 0; i < 7; ++i) listed += "    \"" + std::string(64, "0123456789ABCDEF"[i]) + "\",\n";
    // Matching from the declaration to the closing brace rules out extra, missing or reordered
    // rows.
    EXPECT_NE(ReadWholeFile(temp_.Path("crlf.cc")).find("kPinnedThumbprints[7][65] = {\n" + listed + "};"),
              std::string::npos);
    // Puts the first run's input back, so the next run should produce identical content.
    temp_.WriteFile("secrets/pinned-thumbprints.txt", ReadWholeFile(std::string(DVZEL_TEST_SECRETS_DIR) +
                                                                    "/pinned-thumbprints.txt"));

    // An hour back, so that a rewrite shows even where file times are coarse.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(out(), old);
    ASSERT_EQ(RunEmbed(secrets(), out()).status, 0);
    EXPECT_EQ(fs::last_write_time(out()), old) << "unchanged content was rewritten";

    // 32 digits, a well-formed 16-byte key, so the run succeeds with different content.
    temp_.WriteFile("secrets/param.key", "009e604a6e419cd6a010ed980eea3d8a\n");
    ASSERT_EQ(RunEmbed(secrets(), out()).status, 0);
    EXPECT_NE(fs::last_write_time(out()), old);
    EXPECT_NE(ReadWholeFile(out()), first);
}

}  // namespace
