#include "broker/session/broker_service.h"

BrokerService::BrokerService(BrokerSettings settings)
    : proxy_(mailbox_, settings.responseTimeout),
      pipeServer_(proxy_, handoff_, router_, mailbox_, settings.pipe),
      runtimeWatches_(router_, mailbox_),
      writeFrame_(settings.writeFrame) {}

BrokerService::~BrokerService() {
    // Every thread of the parts is stopped and joined here, before any part
    // goes, whatever the order of the members.
    pipeServer_.Stop();
    runtimeWatches_.Stop();
    // Pipe clients still waiting for a page are answered now, so that they
    // do not wait for their time-outs.
    while (!connections_.empty()) EndSession(connections_.begin()->first);
    pipeServer_.JoinClients();
}

void BrokerService::BeginSession(SessionId session, Connection& connection) {
    if (connections_.emplace(session, &connection).second) {
        proxy_.OpenSession(session);
        handoff_.OpenSession(session);
    }
    router_.SetActiveSession(session);
}

void BrokerService::EndSession(SessionId session) {
    router_.ClearActiveSessionIf(session);
    if (connections_.erase(session) == 0) return;
    proxy_.EndSession(session);
    handoff_.EndSession(session);
}

std::optional<std::reference_wrapper<Connection>> BrokerService::ConnectionOf(SessionId session) const {
    auto connection = connections_.find(session);
    if (connection == connections_.end()) return std::nullopt;
    return *connection->second;
}
