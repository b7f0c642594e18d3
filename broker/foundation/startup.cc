// Start-up, service loop and shutdown. Everything here runs on the main
// thread except the stop-signal callback, which only sets a flag and wakes
// the loop. The BrokerService is built here and handed to the protocol as
// its per-vhost option; nothing reaches it through a global.
#include "broker/foundation/startup.h"

#include <libwebsockets.h>

#include <atomic>
#include <string>

#include "broker/foundation/cipher.h"
#include "broker/foundation/embedded_settings.h"
#include "broker/foundation/log.h"
#include "broker/session/broker_service.h"
#include "broker/session/callback_wss.h"
#include "platform/stop_signals.h"

#define LOG_MAIN(...) BrokerLog("main", "main", __LINE__, __VA_ARGS__)

namespace {

constexpr const char* kListenAddress = "127.0.0.1";
constexpr int kListenPort = 19877;
constexpr int kServiceTimeoutMs = 50;

// The decrypted server certificate and key; the context reads them from
// memory, and they stay for the life of the process.
struct ServerCredentials {
    std::string certificate;
    std::string privateKey;
};

ServerCredentials& Credentials() {
    static ServerCredentials* credentials = new ServerCredentials();
    return *credentials;
}

std::atomic<bool> stopRequested{false};

lws_context* CreateContext(const ServerCredentials& credentials, BrokerService& service) {
    // The protocol finds the service in its per-vhost options.
    static lws_protocol_vhost_options serviceOption{nullptr, nullptr, kServiceOption, ""};
    static lws_protocol_vhost_options protocolOptions{nullptr, &serviceOption, kBrokerProtocolName, ""};
    serviceOption.value = reinterpret_cast<const char*>(&service);
    lws_context_creation_info info{};
    info.pvo = &protocolOptions;
    info.iface = kListenAddress;
    info.port = kListenPort;
    info.protocols = BrokerProtocols();
    info.server_ssl_cert_mem = credentials.certificate.data();
    info.server_ssl_cert_mem_len = static_cast<unsigned int>(credentials.certificate.size());
    info.server_ssl_private_key_mem = credentials.privateKey.data();
    info.server_ssl_private_key_mem_len = static_cast<unsigned int>(credentials.privateKey.size());
    info.gid = static_cast<gid_t>(-1);
    info.uid = static_cast<uid_t>(-1);
    // This libwebsockets build has IPv6: without DISABLE_IPV6 it would bind
    // the dual-stack wildcard address and ignore the loopback interface.
    info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_DISABLE_IPV6;
    return lws_create_context(&info);
}

// Everything happens in the protocol's callbacks: what other threads have
// for a page arrives through the mailbox, whose Post wakes lws_service.
void ServiceLoop(lws_context* context) {
    while (!stopRequested.load()) {
        if (lws_service(context, kServiceTimeoutMs) < 0) break;
    }
}

}  // namespace

int RunBroker() {
    // Before any thread exists, so that only the watcher takes the signals.
    platform::StopSignalWatcher::Block();
    SetupBrokerLog();
    lws_set_log_level(LLL_ERR | LLL_WARN, nullptr);

    BrokerService service;
    platform::StopSignalWatcher stopSignals;
    stopSignals.Start([&service](int signal) {
        LOG_MAIN("Stop signal %d received", signal);
        stopRequested.store(true);
        service.mailbox().Wake();
    });

    ServerCredentials& credentials = Credentials();
    {
        CredentialCipher certificateCipher;
        CredentialCipher keyCipher;
        certificateCipher.Decrypt(kEmbeddedServerCertificate);
        keyCipher.Decrypt(kEmbeddedServerPrivateKey);
        credentials.certificate = certificateCipher.TakeResult();
        credentials.privateKey = keyCipher.TakeResult();
    }
    if (credentials.certificate.empty() || credentials.privateKey.empty()) {
        LOG_MAIN("Failed to decrypt cert/key");
        TheLog().Stop();
        return 1;
    }
    LOG_MAIN("Certificate decrypted (%zu bytes)", credentials.certificate.size());
    LOG_MAIN("Private key decrypted (%zu bytes)", credentials.privateKey.size());

    lws_context* context = CreateContext(credentials, service);
    if (context == nullptr) {
        LOG_MAIN("Failed to create lws context");
        TheLog().Stop();
        return 1;
    }
    service.mailbox().Open(context);

    DvPipeServer& pipeServer = service.pipeServer();
    if (pipeServer.Start()) {
        LOG_MAIN("Pipe server started: %s", pipeServer.GetPipeName().c_str());
    } else {
        LOG_MAIN("Failed to start Pipe server");
    }

    if (service.verifier().LoadPublicKeyFromString(kEmbeddedTokenPublicKey, kEmbeddedTokenPublicKeyLength)) {
        LOG_MAIN("Token verifier: RSA public key loaded (embedded)");
    } else {
        LOG_MAIN("Token verifier: key load FAILED, legacy-only mode");
    }

    LOG_MAIN("WSS server listening on wss://127.0.0.1:%d", kListenPort);
    ServiceLoop(context);

    stopSignals.Stop();
    pipeServer.Stop();
    service.mailbox().Close();
    // Closes every connection: each session ends, and what its runtime's
    // pipe clients waited for is withdrawn.
    lws_context_destroy(context);
    LOG_MAIN("Broker stopped");
    TheLog().Stop();
    return 0;
}
