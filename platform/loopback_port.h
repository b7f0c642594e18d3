// Whether a server listens on a TCP port of 127.0.0.1: the development web
// application asks it for the demo page, which cannot tell a broker that is
// not running from one whose certificate the browser has not accepted yet.
#pragma once

namespace platform {

// True when a TCP connection to 127.0.0.1:`port` is accepted; the connection
// is closed again at once, before any byte is sent. Blocks only as long as a
// loopback connect takes. Any thread.
bool LoopbackPortListens(int port);

}  // namespace platform
