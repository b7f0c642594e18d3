// Client sockets owned by another user: a helper process started under
// setpriv as that user connects and hands the connected socket back, so the
// kernel records that user as the socket's owner while the test drives it.
// Needs root (tests run as root in CI).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace dvtest {

// A TCP socket of user `uid` (group `uid` too) connected to 127.0.0.1:port;
// none when the helper could not connect or hand it over.
platform::UniqueFd ConnectAsUser(uid_t uid, int port = 19877);

// Starts `argv` as user `uid` (its group the same, no supplementary groups)
// through setpriv; the argv to pass to a process starter.
std::vector<std::string> AsUser(uid_t uid, std::vector<std::string> argv);

// True when the server ends `connection` (within 5 s) before a byte went
// either way: no TLS handshake ever began.
bool ClosedUnanswered(const platform::UniqueFd& connection);

}  // namespace dvtest
