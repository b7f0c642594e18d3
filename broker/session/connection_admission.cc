#include "broker/session/connection_admission.h"

#include <libwebsockets.h>

#include "broker/foundation/log.h"
#include "broker/session/broker_service.h"
#include "broker/session/callback_wss.h"

#define LOG_ADOPT(...) BrokerLog("AdoptHandedConnections", "connection_admission.cc", __LINE__, __VA_ARGS__)

bool AdmitNetworkConnection(lws* listener, void* user) {
    const auto* accepted = static_cast<const lws_filter_network_conn_args*>(user);
    // The accepted socket comes in the callback's `user` argument, which is
    // refused rather than trusted should the library ever pass none.
    if (accepted == nullptr) return false;
    BrokerService* service = ServiceOf(listener);
    if (service == nullptr) return false;
    return service->peerGate().Admit(accepted->accept_fd);
}

void AdoptHandedConnections(BrokerService& service, lws_vhost* vhost) {
    for (platform::UniqueFd& connection : service.handed().TakeAll()) {
        if (!service.peerGate().Admit(connection.get())) continue;  // closed as it goes
        lws_sock_file_fd_type descriptor{};
        descriptor.sockfd = connection.release();
        // On failure libwebsockets has closed the descriptor itself.
        if (lws_adopt_descriptor_vhost(vhost, static_cast<lws_adoption_type>(LWS_ADOPT_SOCKET | LWS_ADOPT_HTTP | LWS_ADOPT_ALLOW_SSL),
                                       descriptor, nullptr, nullptr) == nullptr) {
            LOG_ADOPT("A handed connection could not be adopted");
        }
    }
}
