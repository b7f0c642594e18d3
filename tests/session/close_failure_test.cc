// A file system that reports a failed write-back only when the file is
// closed (a network file system, a full quota): the upload's file_end must
// fail the file, not verify it. The session's handlers run in-process, as on
// the network, on a page's connection without a network, over a receiver
// whose files close through a fault seam that closes the real file and then
// reports the error.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "broker/embedded/embedded_settings.h"
#include "broker/session/broker_service.h"
#include "platform/output_files.h"
#include "tests/session/session_tokens.h"
#include "tests/support/offline_page.h"
#include "tests/support/sha256_text.h"
#include "tests/support/temp_prefix.h"

namespace dvtest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kOrigin = "https://app.example.test";

// Closes each file for real, then reports `error_` (0: the close succeeds).
class FailingClose : public platform::OutputFiles {
public:
    explicit FailingClose(int error) : error_(error) {}
    platform::Result<void> Close(platform::OutputFile& file) override {
        if (platform::Result<void> closed = file.Close(); !closed) return closed;
        if (error_ == 0) return {};
        return platform::Error::FromErrno(error_, "cannot close");
    }

private:
    int error_;
};

class CloseFailureTest : public ::testing::Test {
protected:
    CloseFailureTest() {
        EXPECT_TRUE(
            service_.verifier().LoadPublicKeyFromString(kEmbeddedTokenPublicKey, kEmbeddedTokenPublicKeyLength));
    }

    DvFileReceiver& receiver() { return page_.session().receiver; }

    // The one reply to `text`.
    std::string Dispatch(const std::string& text) {
        const std::vector<std::string> replies = page_.SendText(text);
        EXPECT_EQ(replies.size(), 1u) << text;
        return replies.empty() ? std::string() : replies.back();
    }

    // Uploads `data` as `name`; the file_result of its file_end.
    json Upload(const std::string& name, const std::string& data) {
        const std::vector<std::string> refusal = page_.SendText(
            json{{"type", "file_start"}, {"fileName", name}, {"fileSize", data.size()}, {"expectedHash", ""}}.dump());
        EXPECT_TRUE(refusal.empty()) << "file_start refused: " << refusal.front();
        EXPECT_TRUE(page_.SendBinary(data).empty());
        return json::parse(
            Dispatch(json{{"type", "file_end"}, {"fileName", name}, {"sha256", Sha256Hex(data, false)}}.dump()),
            nullptr, false);
    }

    TempPrefix prefix_;
    BrokerService service_;
    OfflinePage page_{service_, kOrigin};
};

TEST_F(CloseFailureTest, AFailedCloseFailsTheFileAndRemovesIt) {
    ASSERT_TRUE(IsAcceptedSessionAck(Dispatch(SessionInitText(TokenFor("close-sid", kOrigin), kOrigin))));
    struct Case {
        const char* label;
        int error;
        json reply;  // of the file_end
    };
    const Case cases[] = {
        {"quota exceeded at write-back",
         EDQUOT,
         {{"type", "file_result"}, {"result", "error"}, {"fileName", "doc.pdf"}, {"error", "CloseHandle failed: 122"}}},
        {"input/output error",
         EIO,
         {{"type", "file_result"}, {"result", "error"}, {"fileName", "doc.pdf"}, {"error", "CloseHandle failed: 5"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FailingClose files(c.error);
        receiver().SetOutputFiles(files);
        EXPECT_EQ(Upload("doc.pdf", std::string(1000, 'd')), c.reply);
        EXPECT_FALSE(fs::exists(fs::path(receiver().TempDir()) / "doc.pdf"));
        // The failed file blocks the launch as any unverified file does.
        EXPECT_EQ(
            Dispatch(R"({"type":"transfer_complete"})"),
            json({{"type", "transfer_complete_ack"}, {"result", "error"}, {"error", "file not verified: index=0"}})
                .dump());
    }
    // Closed without an error, the same file is verified and kept.
    FailingClose files(0);
    receiver().SetOutputFiles(files);
    const json verified = Upload("doc.pdf", "fine");
    EXPECT_EQ(verified.value("result", ""), "ok") << verified;
    EXPECT_TRUE(fs::exists(verified.value("localPath", "")));
    receiver().SetOutputFiles(platform::OutputFiles::System());
}

}  // namespace
}  // namespace dvtest
