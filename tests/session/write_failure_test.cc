// A reply that the connection does not take whole, a short write or a failed
// one, closes that page's connection and no other: the broker's own protocol
// runs in a libwebsockets context of this process, whose frames go out
// through a writer that fails on purpose for the replies of chosen legacy
// callbacks, and real TLS WebSocket clients talk to it.
#include <gtest/gtest.h>

#include <libwebsockets.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "broker/bridge/session_router.h"
#include "broker/embedded/embedded_settings.h"
#include "broker/session/broker_service.h"
#include "broker/session/callback_wss.h"
#include "broker/session/frame_writer.h"
#include "tests/session/session_tokens.h"
#include "tests/support/temp_prefix.h"
#include "tests/support/wait_until.h"
#include "tests/support/wss_client.h"

namespace dvtest {
namespace {

// The legacy command {} with a callback name: its reply is `name({"errCode":0})`.
std::string LegacyWithCallback(const std::string& name) { return "[DVZEL]e30=Type=json&callback=" + name; }
std::string LegacyReply(const std::string& name) { return name + R"(({"errCode":0}))"; }

// lws_write, except that a reply to the callback "shortWrite" goes out one
// byte short and one to "failedWrite" fails as a broken connection does.
int WriteFailingOnPurpose(lws* wsi, unsigned char* payload, std::size_t length) {
    const std::string_view text(reinterpret_cast<const char*>(payload), length);
    if (text.starts_with("failedWrite(")) return -1;
    if (text.starts_with("shortWrite(")) return WriteTextFrame(wsi, payload, length - 1);
    return WriteTextFrame(wsi, payload, length);
}

// The broker's protocol on 127.0.0.1:19877, served by a thread of its own
// until the server goes.
class InProcessServer {
public:
    explicit InProcessServer(BrokerService& service) {
        lws_set_log_level(LLL_ERR, nullptr);
        lws_context_creation_info info{};
        info.user = &service;
        info.iface = "127.0.0.1";
        info.port = 19877;
        info.protocols = BrokerProtocols();
        info.ssl_cert_filepath = certificate_.c_str();
        info.ssl_private_key_filepath = key_.c_str();
        info.gid = static_cast<gid_t>(-1);
        info.uid = static_cast<uid_t>(-1);
        info.pt_serv_buf_size = kReadBufferBytes;
        info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_DISABLE_IPV6;
        // A connection the broker closes says so to the client (TLS
        // close_notify) and then waits this long for the client to close
        // its end before it ends the connection itself.
        info.timeout_secs = 3;
        context_ = lws_create_context(&info);
        if (context_ != nullptr) {
            thread_ = std::thread([this] {
                while (!stop_.load() && lws_service(context_, 0) >= 0) {
                }
            });
        }
    }
    ~InProcessServer() {
        if (context_ == nullptr) return;
        stop_.store(true);
        lws_cancel_service(context_);
        thread_.join();
        lws_context_destroy(context_);
    }
    InProcessServer(const InProcessServer&) = delete;
    InProcessServer& operator=(const InProcessServer&) = delete;

    bool serving() const { return context_ != nullptr; }

private:
    const std::string certificate_ = std::string(DVZEL_TEST_SECRETS_DIR) + "/server.crt";
    const std::string key_ = std::string(DVZEL_TEST_SECRETS_DIR) + "/server.key";
    lws_context* context_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class WriteFailureTest : public ::testing::Test {
protected:
    WriteFailureTest() {
        EXPECT_TRUE(
            service_.verifier().LoadPublicKeyFromString(kEmbeddedTokenPublicKey, kEmbeddedTokenPublicKeyLength));
    }

    // Whether the session that was accepted last has ended within `guard`:
    // what the runtime's pipe clients see once its connection has gone (they
    // belong to no page then).
    bool ActiveSessionEnds(std::chrono::seconds guard) {
        return WaitUntil([this] { return service_.router().ActiveSession() == kNoSession; }, guard);
    }

    TempPrefix prefix_;
    BrokerService service_{BrokerSettings{.writeFrame = WriteFailingOnPurpose}};
    InProcessServer server_{service_};
};

TEST_F(WriteFailureTest, AReplyNotWrittenWholeClosesItsConnectionAlone) {
    ASSERT_TRUE(server_.serving());
    const std::string origin = UpgradeRequest{}.origin.value();
    WssClient witness;
    ASSERT_TRUE(witness.Open());
    ASSERT_EQ(witness.SendText(LegacyWithCallback("before")), true);
    EXPECT_EQ(witness.ReadText(), LegacyReply("before"));

    for (const char* callback : {"shortWrite", "failedWrite"}) {
        SCOPED_TRACE(callback);
        WssClient page;
        ASSERT_TRUE(page.Open());
        ASSERT_TRUE(page.SendText(SessionInitText(TokenFor(callback, origin), origin)));
        const std::optional<std::string> ack = page.ReadText();
        ASSERT_TRUE(ack && IsAcceptedSessionAck(*ack)) << ack.value_or("no reply");
        ASSERT_NE(service_.router().ActiveSession(), kNoSession);

        // The reply that is not written whole, then a message whose reply
        // would be written whole: the connection has gone before it.
        ASSERT_TRUE(page.SendText(LegacyWithCallback(callback)));
        ASSERT_TRUE(page.SendText("hello"));
        for (std::optional<WsFrame> frame; (frame = page.ReadFrame(std::chrono::seconds(10)));) {
            EXPECT_NE(frame->payload, "-2002") << "answered after a reply that was not written whole";
        }
        // The broker ended the connection itself: the client is still open.
        EXPECT_TRUE(ActiveSessionEnds(std::chrono::seconds(30)));

        // The other page is answered as before, in order.
        ASSERT_TRUE(witness.SendText(LegacyWithCallback("still")));
        ASSERT_TRUE(witness.SendText("hello"));
        EXPECT_EQ(witness.ReadText(), LegacyReply("still"));
        EXPECT_EQ(witness.ReadText(), "-2002");
    }
}

}  // namespace
}  // namespace dvtest
