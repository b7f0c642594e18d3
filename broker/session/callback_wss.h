// The WebSocket protocol "wss-protocol": its callback and protocol table.
#pragma once

#include <libwebsockets.h>

#include <cstddef>

inline constexpr const char* kBrokerProtocolName = "wss-protocol";
// What one read of a connection may take (the context's per-thread buffer).
// libwebsockets 4.1.6 reads at most this much, or 4096 bytes by default, per
// service pass and hands it to the callback as one piece; OpenSSL returns at
// most one TLS record (16 KiB) per read. Past 4096, an upload's record takes
// one pass instead of four: a quarter of the polls and callbacks.
inline constexpr unsigned kReadBufferBytes = 64 * 1024;

// Runs on the service thread for every event of every connection; returns 0
// for every reason and outcome, but -1 to close a new connection that
// connection_admission.h refuses (or that comes to a context without a
// BrokerService) and a connection whose reply did not go out whole. The
// context must be made with the BrokerService as its user pointer
// (lws_context_creation_info.user).
int callback_wss(lws* wsi, enum lws_callback_reasons reason, void* user, void* in, std::size_t len);

// The BrokerService that `wsi`'s context was made with, or null for a context
// made without one.
class BrokerService;
BrokerService* ServiceOf(lws* wsi);

// The protocol table: "wss-protocol", then the terminator.
const lws_protocols* BrokerProtocols();
