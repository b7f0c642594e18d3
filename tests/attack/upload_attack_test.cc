// Hostile uploads against the real broker: names that try to leave the
// session folder or name a device, a page that sends more bytes than it
// announced, and a page that vanishes in the middle of a file. Nothing may
// land outside the session folder, and nothing of a session may outlive it.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/session/broker_fixture.h"
#include "tests/session/session_tokens.h"
#include "tests/session/uploads.h"
#include "tests/support/wait_until.h"

namespace dvtest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kHangGuard = 20s;

class UploadAttackTest : public BrokerTest {
protected:
    std::string Exchange(WssClient& client, const std::string& text) {
        EXPECT_TRUE(client.SendText(text));
        return client.ReadText().value_or("(no reply)");
    }

    void Start(WssClient& client, const std::string& name, std::uint64_t size, const std::string& expectedHash = "") {
        EXPECT_TRUE(client.SendText(
            json{{"type", "file_start"}, {"fileName", name}, {"fileSize", size}, {"expectedHash", expectedHash}}
                .dump()));
    }

    std::string End(WssClient& client, const std::string& name, const std::string& hash) {
        return Exchange(client, json{{"type", "file_end"}, {"fileName", name}, {"sha256", hash}}.dump());
    }

    // "hello" is answered only after everything sent before it was handled.
    void Settle(WssClient& client) { EXPECT_EQ(Exchange(client, "hello"), "-2002"); }
};

TEST_F(UploadAttackTest, NamesThatLeaveTheFolderOrNameADeviceAreRefusedAndWriteNothing) {
    struct Case {
        std::string name;
        std::string error;
    };
    const Case cases[] = {
        {"..\\..\\x", "Invalid filename: ..\\..\\x"},
        {"../x", "Invalid filename: ../x"},
        {"/tmp/x", "Invalid filename: /tmp/x"},
        {"C:\\x", "Invalid filename: C:\\x"},
        {"\\\\host\\s\\x", "Invalid filename: \\\\host\\s\\x"},
        {"a.pdf:x", "Invalid filename: a.pdf:x"},
        {"CON", "Invalid filename: CON"},
        {"nul.pdf", "Invalid filename: nul.pdf"},
        {std::string(300, 'a'), "Path too long"},
    };
    WssClient client;
    OpenSession(client);
    const fs::path folder = SessionFolder();
    ASSERT_FALSE(folder.empty());
    const std::set<std::string> before = TreeOf(prefix_.root());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(client, c.name, 3);
        EXPECT_EQ(client.ReadText(), FileError(c.error));
        // The bytes that follow a refused start go nowhere.
        ASSERT_TRUE(client.SendBinary("abc"));
        Settle(client);
    }
    EXPECT_EQ(TreeOf(prefix_.root()), before);
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(UploadAttackTest, TrailingDotsAndSpacesAreKeptAsLiteralNamesInsideTheFolder) {
    WssClient client;
    OpenSession(client);
    const fs::path folder = SessionFolder();
    ASSERT_FALSE(folder.empty());
    const std::string names[] = {"report.pdf.", "report.pdf ", "report.pdf. ."};
    for (const std::string& name : names) {
        SCOPED_TRACE("[" + name + "]");
        const std::string data = "bytes of [" + name + "]";
        EXPECT_EQ(UploadFile(client, name, data), (folder / name).string());
        EXPECT_EQ(ReadWholeFile((folder / name).string()), data);
    }
    // Exactly those names, none trimmed to "report.pdf".
    std::set<std::string> present;
    for (const auto& entry : fs::directory_iterator(folder)) present.insert(entry.path().filename().string());
    EXPECT_EQ(present, std::set<std::string>(std::begin(names), std::end(names)));
}

TEST_F(UploadAttackTest, MoreBytesThanAnnouncedAreRefusedAtFileEnd) {
    struct Case {
        std::string label;
        std::uint32_t announced;
        std::vector<std::string> frames;
    };
    const Case cases[] = {
        {"two bytes more in one frame", 3, {"abcde"}},
        {"the surplus in a later frame", 3, {"abc", "de"}},
        {"far more", 10, {std::string(100000, 'x')}},
    };
    WssClient client;
    OpenSession(client);
    const fs::path folder = SessionFolder();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string data;
        for (const std::string& frame : c.frames) data += frame;
        const std::string name = "over-" + std::to_string(&c - cases) + ".pdf";
        // The page is consistent about the bytes' hash and lies about their number.
        Start(client, name, c.announced, Sha256Hex(data, true));
        for (const std::string& frame : c.frames) ASSERT_TRUE(client.SendBinary(frame));
        EXPECT_EQ(End(client, name, Sha256Hex(data, false)),
                  FileEndError(name, "Size mismatch: expected=" + std::to_string(c.announced) +
                                         " received=" + std::to_string(data.size())));
        EXPECT_FALSE(fs::exists(folder / name));
    }
    EXPECT_TRUE(fs::is_empty(folder));
    // None of them counts as a document or as the metadata file.
    EXPECT_EQ(Exchange(client, R"({"type":"phase2_complete"})"),
              R"({"error":"no verified meta file","result":"error","type":"phase2_complete_ack"})");
    EXPECT_EQ(Exchange(client, R"({"type":"transfer_complete"})"),
              R"({"error":"file not verified: index=0","result":"error","type":"transfer_complete_ack"})");
}

TEST_F(UploadAttackTest, APageThatVanishesMidFileLeavesNothingBehind) {
    for (const PageVanishing& c : WaysAPageVanishes(4000)) {
        SCOPED_TRACE(c.label);
        WssClient client;
        OpenSession(client);
        const fs::path folder = SessionFolder();
        ASSERT_FALSE(folder.empty());
        Start(client, "partial.pdf", 100000);
        ASSERT_TRUE(client.SendBinary(std::string(1000, 'd')));
        Settle(client);
        // The partial file is there, as far as it came.
        ASSERT_EQ(fs::file_size(folder / "partial.pdf"), 1000u);

        c.vanish(client);
        EXPECT_TRUE(WaitUntilGone(folder, kHangGuard)) << folder;
        EXPECT_EQ(TreeOf(TempFolder()), std::set<std::string>());
    }
    ExpectStillServing();
}

}  // namespace
}  // namespace dvtest
