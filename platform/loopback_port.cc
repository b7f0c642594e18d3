#include "platform/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <cstdint>

#include "platform/unique_fd.h"

namespace platform {
namespace {

// How long a connection is watched for being closed unanswered.
constexpr int kRefusalWaitMs = 150;

}  // namespace

bool LoopbackPortListens(int port) {
    if (port < 1 || port > 65535) return false;
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
    // A server that serves this user waits for the client's first bytes; a
    // dispatcher (or a broker) that serves another user closes at once.
    pollfd entry{fd.get(), POLLIN | POLLRDHUP, 0};
    if (poll(&entry, 1, kRefusalWaitMs) <= 0) return true;
    char byte = 0;
    const ssize_t got = recv(fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

}  // namespace platform
