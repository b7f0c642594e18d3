/*
 * Wraps Unix SOCK_SEQPACKET sockets, which keep message boundaries, in owning descriptors and
 * status values. One side listens and accepts, the other connects, and both then exchange packets
 * through SendPacket and ReceivePacket. The sockets made here are non-blocking and close-on-exec,
 * so waiting for a message happens in the poll of ReceivePacket. Nothing is kept between calls
 * except the sockets themselves.
 */
#include "platform/descriptor_passing.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {
namespace {

// Room for more descriptors than a peer should send, so that extra ones
// arrive (and are closed) instead of being silently lost by truncation.
constexpr std::size_t kDescriptorRoom = 8;

Result<sockaddr_un> AddressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The comparison is strict so that one zero byte of the cleared address remains as terminator:
    // with the 108 bytes of Linux, the longest path is 107.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        return Error::Described("socket path too long or empty: " + path, ENAMETOOLONG);
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

}  // namespace

Result<UniqueFd> ListenPacketSocket(const std::string& path) {
    Result<sockaddr_un> address = AddressOf(path);
    if (!address) return address.error();
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.is_open()) return Error::LastErrno("socket");
    struct stat existing{};
    // bind fails with EADDRINUSE on an existing path, even when nobody listens there any more.
    // Only a socket is removed: lstat does not follow a symbolic link, so a link or an ordinary
    // file stays and makes bind fail.
    if (::lstat(path.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) ::unlink(path.c_str());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        return Error::LastErrno("bind " + path);
    }
    // bind creates the socket file with the umask applied, and connecting needs write permission
    // on it, so the mode is set explicitly. Until listen is called, connections are refused.
    if (::chmod(path.c_str(), 0666) != 0) return Error::LastErrno("chmod " + path);
    if (::listen(fd.get(), 128) != 0) return Error::LastErrno("listen " + path);
    return fd;
}

Result<UniqueFd> ConnectPacketSocket(const std::string& path) {
    Result<sockaddr_un> address = AddressOf(path);
    if (!address) return address.error();
    // Non-blocking: a listener whose queue is full refuses (EAGAIN) instead
    // of holding the caller until it accepts.
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.is_open()) return Error::LastErrno("socket");
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        return Error::LastErrno("connect " + path);
    }
    return fd;
}

Result<UniqueFd> AcceptPacketSocket(int listener) {
    UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd.is_open()) return Error::LastErrno("accept");
    return fd;
}

std::optional<UserId> PeerUserOf(int socket) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
    return static_cast<UserId>(credentials.uid);
}

void LimitSendBuffer(int socket, int bytes) { ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }

SendStatus SendPacket(int socket, std::string_view text, int descriptor) {
    iovec data{const_cast<char*>(text.data()), text.size()};
    // The buffer is accessed as a cmsghdr and needs its alignment. CMSG_SPACE counts the trailing
    // padding, while the CMSG_LEN stored in the header does not: 24 and 20 bytes for one int on
    // 64-bit Linux.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    if (descriptor >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
    }
    for (;;) {
        // A sequenced packet goes out whole or not at all, so any non-negative result means
        // completion. MSG_NOSIGNAL turns a closed peer into EPIPE, and so into Failed, where
        // SIGPIPE could end the process.
        if (::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return SendStatus::Sent;
        if (errno == EINTR) continue;
        // Too many descriptors in flight counts as full too: the peer has
        // not taken what it was sent.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETOOMANYREFS || errno == ENOBUFS) {
            return SendStatus::WouldBlock;
        }
        return SendStatus::Failed;
    }
}

Packet ReceivePacket(int socket, std::size_t maxBytes, int timeoutMs) {
    Packet packet;
    if (timeoutMs != 0) {
        pollfd entry{socket, POLLIN, 0};
        int ready = 0;
        do {
            ready = ::poll(&entry, 1, timeoutMs);
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            packet.kind = Packet::Kind::WouldBlock;
            return packet;
        }
        // The packet still has its initial kind, Failed.
        if (ready < 0) return packet;
    }
    std::vector<char> buffer(maxBytes > 0 ? maxBytes : 1);
    iovec data{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kDescriptorRoom)] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = -1;
    do {
        // MSG_CMSG_CLOEXEC marks received descriptors as they are installed, leaving no moment in
        // which another thread's fork and exec could inherit them.
        got = ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        packet.kind = (errno == EAGAIN || errno == EWOULDBLOCK) ? Packet::Kind::WouldBlock : Packet::Kind::Failed;
        return packet;
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        // cmsg_len includes the header: with two descriptors on 64-bit Linux it is 24, and (24 -
        // 16) / 4 gives 2.
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            // The kernel has already opened every received descriptor in this process, so one that
            // is neither kept nor closed would leak.
            if (!packet.descriptor.is_open()) {
                packet.descriptor.reset(fd);
            } else {
                ::close(fd);
            }
        }
    }
    // A result of 0 comes from a closed connection but also from an empty message; an attached
    // descriptor proves that it was a message.
    if (got == 0 && !packet.descriptor.is_open()) {
        packet.kind = Packet::Kind::Closed;
        return packet;
    }
    packet.kind = Packet::Kind::Message;
    packet.text.assign(buffer.data(), static_cast<std::size_t>(got));
    return packet;
}

}  // namespace platform
