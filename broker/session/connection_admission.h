// How a new connection enters the broker: through its own listening socket
// (libwebsockets' network filter) or handed over by the system dispatcher
// (adopted here). Both pass the PeerUserGate first, before any TLS byte, so
// that only the broker's own user is ever served.
//
// Threads: the service thread alone (both run inside protocol callbacks).
#pragma once

struct lws;
struct lws_vhost;
class BrokerService;

// LWS_CALLBACK_FILTER_NETWORK_CONNECTION: true when the accepted connection
// described by `user` (lws_filter_network_conn_args) may go on; false, and
// libwebsockets closes it, for another user's client, a failed lookup, or a
// broker whose service cannot be found (fail closed).
bool AdmitNetworkConnection(lws* listener, void* user);

// LWS_CALLBACK_EVENT_WAIT_CANCELLED: every connection handed over since the
// last call that the gate admits becomes a connection of `vhost`, served as
// if the broker had accepted it (TLS, then HTTP or the WebSocket upgrade);
// the others are closed.
void AdoptHandedConnections(BrokerService& service, lws_vhost* vhost);
