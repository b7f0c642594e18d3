// Listening sockets of a server program: the ones systemd's socket
// activation passes (LISTEN_PID, LISTEN_FDS, from descriptor 3 on), or a
// loopback TCP port bound here; and accepting from them.
//
// Threads: the main thread, at start-up (TakeActivatedSockets reads and
// clears the environment); the rest from any.
#pragma once

#include <vector>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace platform {

// The descriptors systemd passed to this process, made close-on-exec and
// non-blocking; none when LISTEN_PID does not name this process. The
// variables are removed from the environment.
std::vector<UniqueFd> TakeActivatedSockets();

enum class ListenerKind { LoopbackTcp, UnixPacket, Other };
ListenerKind KindOfListener(int fd);

// A non-blocking TCP socket listening on 127.0.0.1:`port`.
Result<UniqueFd> ListenLoopbackTcp(int port);

// The next connection waiting on a non-blocking TCP listener, itself non-
// blocking and with TCP_NODELAY set; an error with code EAGAIN when none waits, EMFILE/ENFILE when no
// descriptor is left.
Result<UniqueFd> AcceptTcp(int listener);

}  // namespace platform
