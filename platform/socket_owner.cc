/*
 * Finds the user behind an accepted IPv4 TCP connection by asking the kernel over a netlink
 * socket. OwnerOfPeer reads both ends of the connection, has Open create the netlink socket on
 * first need, sends one request for the mirrored address pair and reads replies until one carries
 * its sequence number. The user id is returned only after the record's state, inode and addresses
 * have been checked. A failed send or receive drops the netlink socket, so the next lookup starts
 * on a new one, while the sequence counter runs on.
 */
#include "platform/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// The kernel's TCP states that carry no owning user in a diagnostics record.
constexpr unsigned char kStateSynReceived = 3;
constexpr unsigned char kStateTimeWait = 6;
constexpr unsigned char kStateNewSynReceived = 12;

// The payload follows the header directly, with no padding: 16 + 56 = 72 bytes, which is both
// nlmsg_len and the size sent.
struct LookupRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

}  // namespace

UserId CurrentUserId() { return static_cast<UserId>(::geteuid()); }

// Does nothing when already open, so each lookup may call it. On failure netlink_ stays empty and
// a later call tries again.
Result<void> SocketOwnerLookup::Open() {
    if (netlink_.is_open()) return {};
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd.is_open()) return Error::LastErrno("socket diagnostics");
    netlink_ = std::move(fd);
    return {};
}

Result<UserId> SocketOwnerLookup::OwnerOfPeer(int acceptedFd) {
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t localSize = sizeof local;
    socklen_t peerSize = sizeof peer;
    if (::getsockname(acceptedFd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0) {
        return Error::LastErrno("local address");
    }
    if (::getpeername(acceptedFd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) {
        return Error::LastErrno("peer address");
    }
    // The addresses are used as IPv4 only past this check. An AF_INET6 socket is refused too, even
    // when it carries an IPv4-mapped peer.
    if (local.sin_family != AF_INET || peer.sin_family != AF_INET) {
        return Error::Described("not a TCP connection over IPv4", EAFNOSUPPORT);
    }
    if (auto opened = Open(); !opened) return opened.error();

    LookupRequest message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    // A new number for each request lets the receive loop tell its own answer from one left in the
    // queue.
    message.header.nlmsg_seq = ++sequence_;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0U;
    // The client's socket: its source is the connection's peer, its
    // destination the connection's local end.
    message.request.id.idiag_sport = peer.sin_port;
    // For a client at port 40000 connected to a server at port 8080, the request asks for source
    // 40000 and destination 8080. Both ports are already in network byte order, so they are copied
    // unconverted.
    message.request.id.idiag_dport = local.sin_port;
    // An IPv4 address fills only the first of the four address words; the others stay zero from
    // the initialization above.
    std::memcpy(message.request.id.idiag_src, &peer.sin_addr, sizeof peer.sin_addr);
    std::memcpy(message.request.id.idiag_dst, &local.sin_addr, sizeof local.sin_addr);
    // The socket's cookie is unknown here; this value tells the kernel to match without it.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink_.get(), &message, sizeof message, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
        // Taken before the reset, since closing the descriptor may change errno.
        const Error error = Error::LastErrno("socket diagnostics request");
        netlink_.reset();
        return error;
    }
    // Aligned for the headers read out of it; a reply to one lookup is one
    // record or one error, far below this size.
    alignas(nlmsghdr) unsigned char reply[1024];
    for (;;) {
        // With no reply queued this fails with EAGAIN instead of waiting, which also ends the loop
        // after skipped replies.
        const ssize_t got = ::recv(netlink_.get(), reply, sizeof reply, MSG_DONTWAIT);
        if (got < 0) {
            const Error error = Error::LastErrno("socket diagnostics reply");
            netlink_.reset();
            return error;
        }
        const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
        std::size_t left = static_cast<std::size_t>(got);
        if (!NLMSG_OK(header, left)) return Error::Described("socket diagnostics: a malformed reply", EPROTO);
        if (header->nlmsg_seq != sequence_) continue;  // a reply to an earlier lookup
        if (header->nlmsg_type == NLMSG_ERROR) {
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
                return Error::Described("socket diagnostics: a malformed error", EPROTO);
            }
            const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            // The kernel sends errno negated: -2 becomes 2 (ENOENT). Zero or a positive number
            // names no failure and becomes EPROTO.
            const int code = failure->error < 0 ? -failure->error : EPROTO;
            if (code == ENOENT) return Error::Described("the client's socket is gone", ENOENT);
            return Error::FromErrno(code, "socket diagnostics");
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            return Error::Described("socket diagnostics: an unexpected reply", EPROTO);
        }
        const auto* record = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        // A socket no process holds any more (closed, and perhaps a remnant
        // that reports root as its owner) has no inode: nobody to serve.
        if (record->idiag_state == kStateTimeWait || record->idiag_state == kStateSynReceived ||
            record->idiag_state == kStateNewSynReceived || record->idiag_inode == 0) {
            return Error::Described("the client's socket is closed", ENOENT);
        }
        // The uid counts only if all four ends match. A listening socket on the client's port, for
        // example, has destination port 0 and is refused.
        if (record->id.idiag_sport != peer.sin_port || record->id.idiag_dport != local.sin_port ||
            std::memcmp(record->id.idiag_src, &peer.sin_addr, sizeof peer.sin_addr) != 0 ||
            std::memcmp(record->id.idiag_dst, &local.sin_addr, sizeof local.sin_addr) != 0) {
            return Error::Described("socket diagnostics: a record of another socket", EPROTO);
        }
        return static_cast<UserId>(record->idiag_uid);
    }
}

}  // namespace platform
