// How a text frame goes onto a page's connection: lws_write, unless a test
// gives the broker a writer that fails on purpose (BrokerSettings). Service
// thread only, inside the connection's writeable turn.
#pragma once

#include <cstddef>

struct lws;

// Writes the `length` bytes at `payload` as one text frame on `wsi`;
// `payload` has LWS_PRE bytes of room before it. Returns what lws_write
// returns: the bytes sent, or -1 on a fatal error. Anything less than
// `length` means the connection must be closed.
using FrameWriter = int (*)(lws* wsi, unsigned char* payload, std::size_t length);

// lws_write(wsi, payload, length, LWS_WRITE_TEXT).
int WriteTextFrame(lws* wsi, unsigned char* payload, std::size_t length);
