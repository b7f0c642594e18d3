// The WebSocket protocol "wss-protocol": its callback and protocol table.
#pragma once

#include <libwebsockets.h>

#include <cstddef>

inline constexpr const char* kBrokerProtocolName = "wss-protocol";
// The per-vhost option of the protocol whose value is the BrokerService.
inline constexpr const char* kServiceOption = "service";

// Runs on the service thread for every event of every connection; returns 0
// for every reason and outcome. The vhost must carry the BrokerService as the
// protocol's option kServiceOption.
int callback_wss(lws* wsi, enum lws_callback_reasons reason, void* user, void* in, std::size_t len);

// The protocol table: "wss-protocol", then the terminator.
const lws_protocols* BrokerProtocols();
