// Who is on the other end of an accepted loopback TCP connection: the user
// that owns the client's socket, as the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, inet_diag) report it. The client's socket is looked up
// by its exact address and port pair, the accepted connection's two ends
// seen the other way round; nothing under /proc is read.
//
// A lookup fails (fail closed) when the kernel no longer lists the client's
// socket, lists it as no process's any more (the client closed it: such
// remnants report root as their owner), or as a half-open request, or
// answers anything else than one matching record.
//
// Threads: one SocketOwnerLookup per thread; its netlink socket is its own.
#pragma once

#include <cstdint>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace platform {

using UserId = std::uint32_t;

// This process's effective user.
UserId CurrentUserId();

class SocketOwnerLookup {
public:
    SocketOwnerLookup() = default;
    SocketOwnerLookup(const SocketOwnerLookup&) = delete;
    SocketOwnerLookup& operator=(const SocketOwnerLookup&) = delete;

    // The user owning the client socket of `acceptedFd`, a TCP socket over
    // IPv4 accepted by a server of this network namespace. Never blocks: the
    // kernel answers a single lookup before the request's send returns.
    Result<UserId> OwnerOfPeer(int acceptedFd);

private:
    Result<void> Open();

    UniqueFd netlink_;
    std::uint32_t sequence_ = 0;
};

}  // namespace platform
