// Whether a server listens on a TCP port of 127.0.0.1: the development web
// application asks it for the demo page, which cannot tell a broker that is
// not running from one whose certificate the browser has not accepted yet.
#pragma once

namespace platform {

// True when a TCP connection to 127.0.0.1:`port` is accepted and not closed
// by the server within 150 ms (as the dispatcher, or another user's broker,
// closes a connection it will not serve for this user); the connection is
// closed again without a byte sent. Blocks at most those 150 ms. Any thread.
bool LoopbackPortListens(int port);

}  // namespace platform
