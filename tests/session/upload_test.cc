// The upload messages (file_start, binary frames, file_end) and
// phase2_complete against the real broker: files land in the session's
// folder with the bytes that were sent, every refusal carries the receiver's
// text, and phase2_complete hands over only a verified last file.
#include <filesystem>
#include <fstream>
#include <sstream>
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

const std::string kNoMetaFile = R"({"error":"no verified meta file","result":"error","type":"phase2_complete_ack"})";

class UploadTest : public BrokerTest {
protected:
    std::string Exchange(WssClient& client, const std::string& text) {
        EXPECT_TRUE(client.SendText(text));
        return client.ReadText().value_or("(no reply)");
    }

    // file_start with the given members; no reply is read.
    void Start(WssClient& client, const std::string& name, const json& size, const json& expectedHash = "") {
        EXPECT_TRUE(client.SendText(
            json{{"type", "file_start"}, {"fileName", name}, {"fileSize", size}, {"expectedHash", expectedHash}}
                .dump()));
    }

    std::string End(WssClient& client, const std::string& name, const std::string& hash) {
        return Exchange(client, json{{"type", "file_end"}, {"fileName", name}, {"sha256", hash}}.dump());
    }

    // Whether any session folder of the broker holds a file `name`.
    bool InSomeSessionFolder(const std::string& name) const {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(TempFolder(), ignored)) {
            if (fs::exists(entry.path() / name)) return true;
        }
        return false;
    }


    // The next reply is the answer to "hello": nothing else came before it.
    void ExpectNoReply(WssClient& client) { EXPECT_EQ(Exchange(client, "hello"), "-2002"); }
};

TEST_F(UploadTest, AVerifiedFileLandsInTheSessionFolderAndBecomesTheMetaFile) {
    std::string data(150000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
    WssClient client;
    OpenSession(client);
    Start(client, "Meta.Doc.pdf", data.size(), Sha256Hex(data, true));
    ExpectNoReply(client);
    // Frames of every size, one longer than a read of the library.
    for (const auto& [offset, length] : {std::pair<std::size_t, std::size_t>{0, 1}, {1, 70000}, {70001, 79999}}) {
        ASSERT_TRUE(client.SendBinary(data.substr(offset, length)));
    }
    const std::string result = End(client, "Meta.Doc.pdf", Sha256Hex(data, false));
    const json reply = json::parse(result, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << result;
    EXPECT_EQ(reply.dump(), result);  // compact, members in byte order
    EXPECT_EQ(reply.size(), 4u);
    EXPECT_EQ(reply.value("type", ""), "file_result");
    EXPECT_EQ(reply.value("result", ""), "ok");
    EXPECT_EQ(reply.value("fileName", ""), "Meta.Doc.pdf");
    const std::string localPath = reply.value("localPath", "");
    const fs::path folder = fs::path(localPath).parent_path();
    EXPECT_EQ(folder.parent_path(), TempFolder());
    EXPECT_TRUE(folder.filename().string().starts_with("dv_")) << localPath;
    EXPECT_EQ(fs::path(localPath).filename(), "Meta.Doc.pdf");
    EXPECT_TRUE(ReadWholeFile(localPath) == data) << localPath;

    EXPECT_EQ(Exchange(client, R"({"type":"phase2_complete"})"),
              json({{"type", "phase2_complete_ack"}, {"result", "ok"}, {"localPath", localPath}}).dump());

    // The session's end takes its folder with it.
    client.Close();
    EXPECT_TRUE(WaitUntilGone(folder, kHangGuard)) << folder;
}

TEST_F(UploadTest, RefusedFilesAreAnsweredWithTheReceiversError) {
    const std::string abc = "abc";
    struct Case {
        std::string label;
        json fileSize;
        json expectedHash;
        std::string endHash;
        std::string reply;  // "" for an accepted file
    };
    const Case cases[] = {
        {"hash of file_end differs", 3, "", Sha256Hex("abd", true), "SHA256 mismatch (file_end)"},
        {"hash of file_start differs", 3, Sha256Hex("abd", true), Sha256Hex(abc, true), "SHA256 mismatch (file_start)"},
        {"size differs", 5, "", Sha256Hex(abc, true), "Size mismatch: expected=5 received=3"},
        {"empty hash", 3, "", "", "SHA256 mismatch (file_end)"},
        // fileSize is a 32-bit integer: -1 is the largest size, and 2^32 + 3 is 3.
        {"size -1", -1, "", Sha256Hex(abc, true), "Size mismatch: expected=4294967295 received=3"},
        {"size 2^32 + 3", 4294967299LL, "", Sha256Hex(abc, true), ""},
        {"size given as text", "3000", "", Sha256Hex(abc, true), ""},
        {"size 1e300", 1e300, nullptr, Sha256Hex(abc, true), ""},
    };
    WssClient client;
    OpenSession(client);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = "file-" + std::to_string(&c - cases) + ".txt";
        Start(client, name, c.fileSize, c.expectedHash);
        ASSERT_TRUE(client.SendBinary(abc));
        const std::string reply = End(client, name, c.endHash);
        if (c.reply.empty()) {
            EXPECT_NE(reply.find(R"("result":"ok")"), std::string::npos) << reply;
            EXPECT_TRUE(InSomeSessionFolder(name));
            EXPECT_NE(Exchange(client, R"({"type":"phase2_complete"})").find(R"("result":"ok")"), std::string::npos);
        } else {
            EXPECT_EQ(reply, FileEndError(name, c.reply));
            // The failed file is gone, and as the last file it blocks phase2_complete.
            EXPECT_FALSE(InSomeSessionFolder(name));
            EXPECT_EQ(Exchange(client, R"({"type":"phase2_complete"})"), kNoMetaFile);
        }
    }
}

TEST_F(UploadTest, OutOfOrderAndWrongTypedMessagesAreRefusedOrDropped) {
    WssClient client;
    OpenSession(client);
    // Nothing uploaded yet.
    EXPECT_EQ(Exchange(client, R"({"type":"phase2_complete"})"), kNoMetaFile);
    // Binary frames without an open file are dropped without a reply.
    ASSERT_TRUE(client.SendBinary("stray bytes"));
    ExpectNoReply(client);
    EXPECT_EQ(End(client, "none.txt", Sha256Hex("", true)), FileEndError("none.txt", "Not in receiving state"));

    // A name the receiver refuses: its frames are dropped too.
    Start(client, "../escape.txt", 3);
    EXPECT_EQ(client.ReadText(), FileError("Invalid filename: ../escape.txt"));
    ASSERT_TRUE(client.SendBinary("abc"));
    ExpectNoReply(client);
    EXPECT_FALSE(fs::exists(TempFolder() / "escape.txt"));

    // A second file_start while a file is open is refused; the first goes on.
    const std::string data = "first file";
    Start(client, "first.txt", data.size());
    ASSERT_TRUE(client.SendBinary(data.substr(0, 5)));
    Start(client, "second.txt", 1);
    EXPECT_EQ(client.ReadText(), FileError("Already receiving a file"));
    ASSERT_TRUE(client.SendBinary(data.substr(5)));
    const std::string reply = End(client, "first.txt", Sha256Hex(data, true));
    EXPECT_NE(reply.find(R"("result":"ok")"), std::string::npos) << reply;

    // An earlier verified file does not count when a later one is refused at
    // its start: the last record is still the verified one.
    const std::string metaPath = UploadFile(client, "meta.json", "{}");
    Start(client, "bad|name", 1);
    EXPECT_EQ(client.ReadText(), FileError("Invalid filename: bad|name"));
    EXPECT_EQ(Exchange(client, R"({"type":"phase2_complete"})"),
              json({{"type", "phase2_complete_ack"}, {"result", "ok"}, {"localPath", metaPath}}).dump());

    // Members of the wrong types read as absent.
    EXPECT_EQ(Exchange(client, R"({"type":"file_start","fileName":["x"],"fileSize":{},"expectedHash":1})"),
              FileError("Invalid filename: "));
    Start(client, "typed.txt", nullptr, json::array());
    ASSERT_TRUE(client.SendBinary("abc"));
    EXPECT_EQ(Exchange(client, R"({"type":"file_end","fileName":{"n":1},"sha256":7})"),
              FileEndError("", "SHA256 mismatch (file_end)"));
    ExpectStillServing();
}

TEST_F(UploadTest, ASecondSessionInitKeepsEarlierFilesUntilTheSessionEnds) {
    WssClient client;
    const std::string origin = "https://app.example.test";
    OpenSession(client, origin);
    const std::string first = UploadFile(client, "one.txt", "1");
    EXPECT_TRUE(IsAcceptedSessionAck(Exchange(client, SessionInitText(TokenFor("sid", origin)))));
    const std::string second = UploadFile(client, "two.txt", "2");
    EXPECT_NE(fs::path(first).parent_path(), fs::path(second).parent_path());
    EXPECT_EQ(ReadWholeFile(first), "1");
    client.Close();
    EXPECT_TRUE(WaitUntilGone(fs::path(second).parent_path(), kHangGuard)) << second;
    EXPECT_TRUE(WaitUntilGone(fs::path(first).parent_path(), kHangGuard)) << first;
}

}  // namespace
}  // namespace dvtest
