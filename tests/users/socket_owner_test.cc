// The owner of a connection's client socket, as the kernel's socket
// diagnostics report it, against real sockets on the loopback interface:
// this process's, another user's (made by a process of that user), and one
// that its client closed at once, which must not pass for root's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "platform/listening_sockets.h"
#include "platform/socket_owner.h"
#include "tests/support/user_socket.h"

namespace dvtest {
namespace {

constexpr int kPort = 19877;

platform::UniqueFd ConnectHere() {
    platform::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    return fd;
}

platform::UniqueFd AcceptOne(int listener) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        platform::Result<platform::UniqueFd> accepted = platform::AcceptTcp(listener);
        if (accepted) return std::move(*accepted);
        usleep(5000);
    }
    return {};
}

struct OwnerCase {
    const char* name;
    std::function<platform::UniqueFd()> connect;
    bool closeClientFirst;
    long long owner;  // -1: the lookup fails
};

TEST(SocketOwnerLookup, FindsTheUserOfTheClientSocketOrFailsClosed) {
    platform::Result<platform::UniqueFd> listener = platform::ListenLoopbackTcp(kPort);
    ASSERT_TRUE(listener) << listener.error().text();
    const OwnerCase cases[] = {
        {"this process", ConnectHere, false, static_cast<long long>(geteuid())},
        {"another user's process", [] { return ConnectAsUser(65534, kPort); }, false, 65534},
        {"a client that closed at once", ConnectHere, true, -1},
        {"another user's client that closed at once", [] { return ConnectAsUser(65534, kPort); }, true, -1},
    };
    platform::SocketOwnerLookup lookup;
    for (const OwnerCase& test : cases) {
        platform::UniqueFd client = test.connect();
        ASSERT_TRUE(client.is_open()) << test.name;
        if (test.closeClientFirst) client.reset();
        platform::UniqueFd accepted = AcceptOne(listener->get());
        ASSERT_TRUE(accepted.is_open()) << test.name;
        const platform::Result<platform::UserId> owner = lookup.OwnerOfPeer(accepted.get());
        if (test.owner < 0) {
            EXPECT_FALSE(owner) << test.name << ": " << (owner ? std::to_string(*owner) : "");
        } else {
            ASSERT_TRUE(owner) << test.name << ": " << owner.error().text();
            EXPECT_EQ(*owner, static_cast<platform::UserId>(test.owner)) << test.name;
        }
    }
    // Not a TCP connection at all.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    platform::UniqueFd first(pair[0]);
    platform::UniqueFd second(pair[1]);
    EXPECT_FALSE(lookup.OwnerOfPeer(first.get()));
}

}  // namespace
}  // namespace dvtest
