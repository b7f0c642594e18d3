// Start-up, service loop and shutdown. Everything here runs on the main
// thread except the stop-signal callback, which only sets a flag and wakes
// the loop. The BrokerService, the server credentials and the stop flag are
// locals of RunBroker: the protocol reaches the service as the context's user
// pointer, and nothing reaches any of them through a global.
#include "broker/startup.h"

#include <libwebsockets.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

#include "broker/embedded/cipher.h"
#include "broker/embedded/embedded_settings.h"
#include "broker/dispatch_link.h"
#include "broker/first_start.h"
#include "broker/installed_program.h"
#include "broker/foundation/log.h"
#include "broker/session/broker_service.h"
#include "broker/session/callback_wss.h"
#include "broker/trust/trust_keeper.h"
#include "platform/debug_output.h"
#include "platform/loopback_credentials.h"
#include "platform/descriptor_limit.h"
#include "platform/stop_signals.h"

#define LOG_MAIN(...) BrokerLog("main", "main", __LINE__, __VA_ARGS__)

namespace {

constexpr const char* kListenAddress = "127.0.0.1";
constexpr int kListenPort = 19877;
constexpr int kServiceTimeoutMs = 50;

// The server certificate and key: the built-in ones, decrypted, which the
// context reads from memory and which outlive the context; or
// an installed broker's own, which the context reads from their files (and
// reads again when they are renewed).
struct ServerCredentials {
    std::string certificate;
    std::string privateKey;
    std::string certificateFile;
    std::string keyFile;
};

// Descriptors that connections never take: the standard streams, the log,
// libwebsockets' own, the pipe server and its clients, the process handles
// of launched runtimes, and the files and libraries of legacy commands; at
// least this many, and an eighth of a large limit, since runtimes and pipe
// clients grow in number with the sessions.
constexpr std::uint64_t kReservedDescriptors = 64;
// Connections held at once, whatever the descriptor limit: each holds its
// receive buffer and TLS state, so a bound only the limit sets would let a
// local program pin gigabytes. A browser keeps at most 255 WebSockets per
// profile; this leaves room for several profiles and other programs.
constexpr std::uint64_t kMaxConnections = 1024;

// How many connections the broker holds with `limit` descriptors: each may
// have a second descriptor open for the file it receives, and the reserve
// stays free besides. Beyond the bound the listening socket is not polled
// until a connection ends: further clients wait in the kernel's backlog, and
// a full table costs no CPU (accepting into a full descriptor table would
// fail and be retried on every pass).
unsigned ConnectionBound(std::uint64_t limit) {
    const std::uint64_t reserve = std::max(kReservedDescriptors, limit / 8);
    const std::uint64_t bound = limit > reserve + 2 ? (limit - reserve) / 2 : 1;
    return static_cast<unsigned>(std::min(bound, kMaxConnections));
}

// `port` is kListenPort, or CONTEXT_PORT_NO_LISTEN_SERVER for a broker whose
// connections the dispatcher hands over.
lws_context* CreateContext(const ServerCredentials& credentials, BrokerService& service, unsigned connectionBound,
                           int port) {
    lws_context_creation_info info{};
    // The protocol finds the service through lws_context_user().
    info.user = &service;
    info.iface = kListenAddress;
    info.port = port;
    info.protocols = BrokerProtocols();
    if (!credentials.certificateFile.empty()) {
        info.ssl_cert_filepath = credentials.certificateFile.c_str();
        info.ssl_private_key_filepath = credentials.keyFile.c_str();
    } else {
        info.server_ssl_cert_mem = credentials.certificate.data();
        info.server_ssl_cert_mem_len = static_cast<unsigned int>(credentials.certificate.size());
        info.server_ssl_private_key_mem = credentials.privateKey.data();
        info.server_ssl_private_key_mem_len = static_cast<unsigned int>(credentials.privateKey.size());
    }
    info.gid = static_cast<gid_t>(-1);
    info.uid = static_cast<uid_t>(-1);
    // libwebsockets adds its listening socket and wake-up pipe to this figure
    // and stops accepting one short of it: at most `connectionBound`
    // connections.
    info.fd_limit_per_thread = connectionBound + 1;
    info.pt_serv_buf_size = kReadBufferBytes;
    // This libwebsockets build has IPv6: without DISABLE_IPV6 it would bind
    // the dual-stack wildcard address and ignore the loopback interface.
    info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_DISABLE_IPV6;
    return lws_create_context(&info);
}

// Everything happens in the protocol's callbacks: what other threads have
// for a page arrives through the mailbox, whose Post wakes lws_service.
// A renewed certificate reaches new connections here: the context reads
// the replaced files again. Runs until `stopRequested` is set (and the
// loop woken) or the service fails.
void ServiceLoop(lws_context* context, TrustKeeper* keeper, const ServerCredentials& credentials,
                 const std::atomic<bool>& stopRequested) {
    while (!stopRequested.load()) {
        if (lws_service(context, kServiceTimeoutMs) < 0) break;
        if (keeper == nullptr) continue;
        keeper->ApplyRenewal([&] {
            lws_tls_cert_updated(context, credentials.certificateFile.c_str(), credentials.keyFile.c_str(), nullptr,
                                 0, nullptr, 0);
            LOG_MAIN("Certificate renewed: new connections get the new one");
        });
    }
}

// The built-in certificate, as the root page shows it.
void ReportBuiltInCertificate(TrustReport& report, const std::string& certificate) {
    TrustSnapshot snapshot;
    if (platform::Result<platform::CertificateFacts> facts = platform::ReadCertificateFacts(certificate)) {
        snapshot.fingerprint = facts->sha256Fingerprint;
        snapshot.notAfter = facts->notAfter;
    }
    report.Set(snapshot);
}

}  // namespace

int RunBroker() {
    // Before anything is open; libwebsockets sizes its tables by the limit
    // in force when the context is made.
    const platform::DescriptorLimit descriptors = platform::RaiseDescriptorLimit();
    // Before any thread exists, so that only the watcher takes the signals.
    platform::StopSignalWatcher::Block();
    // The log's settings are read from the prefix, so it is checked first.
    const std::string installedUsr = InstalledUsrFolder();
    const bool installed = !installedUsr.empty();
    if (!PrepareInstalledPrefix(installedUsr)) return 1;
    SetupBrokerLog();
    lws_set_log_level(LLL_ERR | LLL_WARN, nullptr);

    BrokerService service;
    std::atomic<bool> stopRequested{false};
    platform::StopSignalWatcher stopSignals;
    stopSignals.Start([&service, &stopRequested](int signal) {
        LOG_MAIN("Stop signal %d received", signal);
        stopRequested.store(true);
        service.mailbox().Wake();
    });

    ServerCredentials credentials;
    TrustKeeper keeper(service.trustReport());
    if (installed) {
        if (!keeper.Prepare()) {
            TheLog().Stop();
            return 1;
        }
        credentials.certificateFile = keeper.certificateFile();
        credentials.keyFile = keeper.keyFile();
        LOG_MAIN("Certificate of this user's own: %s", credentials.certificateFile.c_str());
    } else {
        CredentialCipher certificateCipher;
        CredentialCipher keyCipher;
        certificateCipher.Decrypt(kEmbeddedServerCertificate);
        keyCipher.Decrypt(kEmbeddedServerPrivateKey);
        credentials.certificate = certificateCipher.TakeResult();
        credentials.privateKey = keyCipher.TakeResult();
        if (credentials.certificate.empty() || credentials.privateKey.empty()) {
            LOG_MAIN("Failed to decrypt cert/key");
            TheLog().Stop();
            return 1;
        }
        LOG_MAIN("Certificate decrypted (%zu bytes)", credentials.certificate.size());
        LOG_MAIN("Private key decrypted (%zu bytes)", credentials.privateKey.size());
        ReportBuiltInCertificate(service.trustReport(), credentials.certificate);
    }

    // A limit that could not even be read is taken as the common 1024.
    const std::uint64_t limit = descriptors.soft != 0 ? descriptors.soft : 1024;
    const unsigned connectionBound = ConnectionBound(limit);
    if (descriptors.error == 0) {
        LOG_MAIN("Descriptor limit %llu (started with %llu, hard %llu): at most %u connections",
                 static_cast<unsigned long long>(limit), static_cast<unsigned long long>(descriptors.initial),
                 static_cast<unsigned long long>(descriptors.hard), connectionBound);
    } else {
        LOG_MAIN("Descriptor limit %llu, not raised to %llu (error %d): at most %u connections",
                 static_cast<unsigned long long>(limit), static_cast<unsigned long long>(descriptors.hard),
                 descriptors.error, connectionBound);
    }
    // Where a dispatcher holds the port, this broker registers with it
    // instead of listening; otherwise it listens itself.
    DispatchLink dispatch(DispatchLink::SocketPath());
    std::string refusal;
    const DispatchLink::Outcome registration = dispatch.Register(refusal);
    if (registration == DispatchLink::Outcome::Refused) {
        platform::DebugOutput("DvZelBroker not started: the dispatcher refused it (" + refusal + ")");
        TheLog().Stop();
        return 1;
    }
    const bool registered = registration == DispatchLink::Outcome::Registered;
    lws_context* context =
        CreateContext(credentials, service, connectionBound, registered ? CONTEXT_PORT_NO_LISTEN_SERVER : kListenPort);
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

    // Whatever "DbgLog" says, standard error (the journal, for the unit)
    // tells when the broker serves and when it stops.
    if (registered && dispatch.Start(service.handed())) {
        LOG_MAIN("WSS server registered with the dispatcher at %s", dispatch.socketPath().c_str());
        platform::DebugOutput("DvZelBroker serving: registered with the dispatcher at " + dispatch.socketPath());
    } else if (registered) {
        LOG_MAIN("Failed to start the dispatcher link");
        platform::DebugOutput("DvZelBroker not started: the dispatcher link could not start");
        stopRequested.store(true);
    } else {
        LOG_MAIN("WSS server listening on wss://127.0.0.1:%d", kListenPort);
        platform::DebugOutput("DvZelBroker serving: listening on wss://127.0.0.1:" + std::to_string(kListenPort));
    }
    if (installed) keeper.Start([&service] { service.mailbox().Wake(); });
    ServiceLoop(context, installed ? &keeper : nullptr, credentials, stopRequested);
    dispatch.Stop();

    keeper.Stop();
    stopSignals.Stop();
    pipeServer.Stop();
    service.mailbox().Close();
    // Closes every connection: each session ends, and what its runtime's
    // pipe clients waited for is withdrawn.
    lws_context_destroy(context);
    LOG_MAIN("Broker stopped");
    TheLog().Stop();
    platform::DebugOutput("DvZelBroker stopped");
    return 0;
}
