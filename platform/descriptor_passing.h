// Unix sequenced-packet sockets that carry descriptors: the link between the
// system dispatcher and the brokers. One send is one message; a message may
// carry one descriptor (SCM_RIGHTS), which arrives close-on-exec.
//
// Threads: any; each socket is used by one thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/socket_owner.h"
#include "platform/unique_fd.h"

namespace platform {

// A listening socket at `path` that everyone may connect to (0666), non-
// blocking; a socket file left at the path is replaced. Paths longer than a
// Unix socket address holds are refused.
Result<UniqueFd> ListenPacketSocket(const std::string& path);

// A non-blocking connection to the listening socket at `path`; never waits
// (a listener with a full queue is an error with code EAGAIN).
Result<UniqueFd> ConnectPacketSocket(const std::string& path);

// The next waiting connection of a non-blocking listener, itself non-
// blocking; an error with code EAGAIN when none waits.
Result<UniqueFd> AcceptPacketSocket(int listener);

// The user of the process that connected `socket`, as the kernel recorded it
// (SO_PEERCRED); none when it cannot be read.
std::optional<UserId> PeerUserOf(int socket);

// Caps what the kernel holds unsent for `socket`, so that a peer that does
// not read makes sends fail with WouldBlock early.
void LimitSendBuffer(int socket, int bytes);

enum class SendStatus { Sent, WouldBlock, Failed };

// Sends `text` as one message, with `descriptor` attached when it is not -1;
// never blocks. The sent descriptor stays open here too.
SendStatus SendPacket(int socket, std::string_view text, int descriptor = -1);

struct Packet {
    enum class Kind { Message, Closed, WouldBlock, Failed };
    Kind kind = Kind::Failed;
    std::string text;        // for Message: at most the reader's limit
    UniqueFd descriptor;     // for Message: the attached descriptor, if any
};

// Reads one message of at most `maxBytes` (a longer one is cut), waiting up
// to `timeoutMs` (0: not at all, -1: without limit). Descriptors beyond the
// first that a message carries are closed.
Packet ReceivePacket(int socket, std::size_t maxBytes, int timeoutMs);

}  // namespace platform
