#include "platform/listening_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace platform {
namespace {

constexpr int kFirstActivatedFd = 3;
// More than any unit of this project passes; a larger count is not believed.
constexpr long kMaxActivatedFds = 16;

// The whole text must be a number: "12" passes, while "12x", an empty string and an unset variable
// fail. errno is cleared first because strtol reports overflow only through it. `value` may have
// changed even when the result is false.
bool ParseNumber(const char* text, long& value) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && *end == '\0';
}

}  // namespace

std::vector<UniqueFd> TakeActivatedSockets() {
    std::vector<UniqueFd> sockets;
    long pid = 0;
    long count = 0;
    // The pid is compared because a child process can inherit variables meant for its parent. With
    // a count of 2, descriptors 3 and 4 are taken.
    const bool forUs = ParseNumber(std::getenv("LISTEN_PID"), pid) && pid == static_cast<long>(::getpid()) &&
                       ParseNumber(std::getenv("LISTEN_FDS"), count) && count > 0 && count <= kMaxActivatedFds;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (!forUs) return sockets;
    for (int fd = kFirstActivatedFd; fd < kFirstActivatedFd + count; ++fd) {
        const int descriptorFlags = ::fcntl(fd, F_GETFD);
        // A number that is not an open descriptor is skipped, so the result can be shorter than
        // the count.
        if (descriptorFlags < 0) continue;
        ::fcntl(fd, F_SETFD, descriptorFlags | FD_CLOEXEC);
        const int statusFlags = ::fcntl(fd, F_GETFL);
        if (statusFlags >= 0) ::fcntl(fd, F_SETFL, statusFlags | O_NONBLOCK);
        sockets.emplace_back(fd);
    }
    return sockets;
}

ListenerKind KindOfListener(int fd) {
    int type = 0;
    int listening = 0;
    socklen_t size = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0) return ListenerKind::Other;
    size = sizeof listening;
    // SO_ACCEPTCONN is nonzero only after listen(), so connected or merely bound sockets end up as
    // Other.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) {
        return ListenerKind::Other;
    }
    sockaddr_storage address{};
    size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return ListenerKind::Other;
    if (address.ss_family == AF_INET && type == SOCK_STREAM) return ListenerKind::LoopbackTcp;
    if (address.ss_family == AF_UNIX && type == SOCK_SEQPACKET) return ListenerKind::UnixPacket;
    return ListenerKind::Other;
}

Result<UniqueFd> ListenLoopbackTcp(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.is_open()) return Error::LastErrno("socket");
    // This must be set before bind to have effect: it lets a restarted server bind again while old
    // connections linger in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return Error::LastErrno("bind 127.0.0.1:" + std::to_string(port));
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) return Error::LastErrno("listen");
    return fd;
}

Result<UniqueFd> AcceptTcp(int listener) {
    for (;;) {
        // On Linux an accepted socket does not inherit the listener's non-blocking flag, so both
        // flags are requested here.
        UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (fd.is_open()) {
            // Small messages go out at once, as from a server that accepted
            // the connection itself.
            const int one = 1;
            ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        // A client that left before its turn: the next one may be there.
        if (errno == ECONNABORTED || errno == EINTR) continue;
        return Error::LastErrno("accept");
    }
}

}  // namespace platform
