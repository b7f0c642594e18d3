// A broker that listens itself serves only its own user: the client socket
// of another user's process is closed before the TLS handshake, and the
// refusal is logged once per user per minute.
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/session/broker_fixture.h"
#include "tests/support/user_socket.h"

namespace dvtest {
namespace {

constexpr uid_t kOtherUser = 65534;

class PeerUserTest : public BrokerTest {};

TEST_F(PeerUserTest, AnotherUsersClientIsClosedBeforeTlsAndLoggedOncePerMinute) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        platform::UniqueFd connection = ConnectAsUser(kOtherUser);
        ASSERT_TRUE(connection.is_open());
        EXPECT_TRUE(ClosedUnanswered(connection)) << "attempt " << attempt;
    }
    const std::string line = "connection refused: uid 65534 is not this broker's user (uid 0)";
    ASSERT_TRUE(broker_->WaitForStdout(line));
    const std::string out = broker_->Stdout();
    EXPECT_EQ(out.find(line), out.rfind(line)) << "one line per user per minute:\n" << out;
    ExpectStillServing();
}

TEST_F(PeerUserTest, OwnUsersClientIsServedThroughTheSameHelper) {
    // The broker runs as root here: a root client made the same way is served.
    WssClient client;
    client.AdoptTcp(ConnectAsUser(0));
    ASSERT_TRUE(client.HandshakeTls());
    ASSERT_EQ(client.Upgrade(), 101) << client.responseHead();
    ASSERT_TRUE(client.SendText("hello"));
    EXPECT_EQ(client.ReadText(), "-2002");
}

}  // namespace
}  // namespace dvtest
