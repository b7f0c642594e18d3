// The life of a page's connection, in-process over a transport without a
// network: which messages move it between its states, what each state lets
// through, and what its close and its flooding leave behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "broker/bridge/session_router.h"
#include "broker/embedded/embedded_settings.h"
#include "broker/session/broker_service.h"
#include "broker/session/reply_queue.h"
#include "tests/session/session_tokens.h"
#include "tests/support/offline_page.h"
#include "tests/support/temp_prefix.h"

namespace dvtest {
namespace {

const std::string kOrigin = "https://app.example.test";
const std::string kRefusedParam = R"({"type":"set_add_param","data":"a\u0000b"})";
const std::string kRefusedParamAck = R"({"error":"invalid addParam","result":"error","type":"set_add_param_ack"})";
const std::string kFileStart = R"({"type":"file_start","fileName":"a.txt","fileSize":1,"expectedHash":""})";
// What the reply of a step must be: this text, none, or an accepted session_ack.
const std::string kNoReply;
const std::string kAccepted = "(accepted session_ack)";

class ConnectionStateTest : public ::testing::Test {
protected:
    ConnectionStateTest() {
        EXPECT_TRUE(
            service_.verifier().LoadPublicKeyFromString(kEmbeddedTokenPublicKey, kEmbeddedTokenPublicKeyLength));
    }

    TempPrefix prefix_;
    BrokerService service_;
};

TEST_F(ConnectionStateTest, SessionMessagesMoveItBetweenItsStates) {
    const std::string sessionInit = SessionInitText(TokenFor("state-sid", kOrigin), kOrigin);
    struct Step {
        const char* label;
        std::string text;
        std::string reply;
        ConnectionState state;
        std::uint32_t sessionNumber;
    };
    const Step steps[] = {
        {"a refused parameter before any session", kRefusedParam, kRefusedParamAck, ConnectionState::Connected, 0},
        {"an upload needs a session", kFileStart, "-2002", ConnectionState::Connected, 0},
        {"an accepted session_init", sessionInit, kAccepted, ConnectionState::Authenticated, 1},
        {"an accepted parameter", R"({"type":"set_add_param","data":"abc"})", kNoReply, ConnectionState::Authenticated, 1},
        {"a refused parameter invalidates", kRefusedParam, kRefusedParamAck, ConnectionState::Invalidated, 1},
        {"no upload while invalidated", kFileStart, "-2002", ConnectionState::Invalidated, 1},
        {"refused again", kRefusedParam, kRefusedParamAck, ConnectionState::Invalidated, 1},
        {"a new session_init authenticates again", sessionInit, kAccepted, ConnectionState::Authenticated, 2},
        {"the upload is taken", kFileStart, kNoReply, ConnectionState::Authenticated, 2},
        {"a second session_init keeps it authenticated", sessionInit, kAccepted, ConnectionState::Authenticated, 3},
    };
    OfflinePage page(service_, kOrigin);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        const std::vector<std::string> replies = page.SendText(step.text);
        if (step.reply == kAccepted) {
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_TRUE(IsAcceptedSessionAck(replies[0])) << replies[0];
        } else if (step.reply.empty()) {
            EXPECT_TRUE(replies.empty()) << replies.front();
        } else {
            EXPECT_EQ(replies, std::vector<std::string>{step.reply});
        }
        EXPECT_EQ(page.connection().state(), step.state);
        EXPECT_EQ(page.connection().sessionNumber(), step.sessionNumber);
    }
}

// An invalidated session is still the connection's: its close ends it in the
// runtime bridge and removes its folders, and the connection is Closed.
TEST_F(ConnectionStateTest, ClosingEndsTheSessionAndRemovesItsFolders) {
    OfflinePage page(service_, kOrigin);
    ASSERT_TRUE(IsAcceptedSessionAck(page.SendText(SessionInitText(TokenFor("close-sid", kOrigin), kOrigin)).at(0)));
    EXPECT_EQ(page.SendText(kRefusedParam), std::vector<std::string>{kRefusedParamAck});
    const std::filesystem::path folder = page.session().receiver.TempDir();
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
    EXPECT_EQ(service_.router().ActiveSession(), page.connection().sessionId());
    EXPECT_TRUE(service_.ConnectionOf(page.connection().sessionId()).has_value());

    page.Close();
    EXPECT_EQ(page.connection().state(), ConnectionState::Closed);
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(service_.router().ActiveSession(), kNoSession);
    EXPECT_FALSE(service_.ConnectionOf(page.connection().sessionId()).has_value());
}

// Past its reply queue's bound the connection is dropped: what was queued
// still goes out, nothing more of the page's is answered, and the library is
// asked to close it.
TEST_F(ConnectionStateTest, AFloodedConnectionAnswersNothingMore) {
    OfflinePage page(service_, kOrigin);
    for (std::size_t i = 0; i <= ReplyQueue::kMaxReplies; ++i) page.connection().Reply(std::to_string(i));
    EXPECT_EQ(page.connection().state(), ConnectionState::Closing);
    EXPECT_TRUE(page.transport().closeAsked());

    const std::vector<std::string> written = page.SendText("hello");
    ASSERT_EQ(written.size(), ReplyQueue::kMaxReplies);
    EXPECT_EQ(written.front(), "0");
    EXPECT_EQ(written.back(), std::to_string(ReplyQueue::kMaxReplies - 1));
    EXPECT_TRUE(page.SendText("hello").empty());
    EXPECT_EQ(service_.backlogTally().bytes(), 0u);
}

}  // namespace
}  // namespace dvtest
