// transfer_complete: the launch of the runtime on the session's verified
// files. Service thread only; routed here only for an authenticated, valid
// session.
//
// The runtime is opened once; that open file is what the signature check
// reads and what is executed, so a file swapped in between is never run.
// Each connection launches at most one runtime, and "ok" is repeated only to
// the session (the same accepted session_init) whose transfer_complete
// started it; after a refusal the next transfer_complete checks everything
// again. Runtimes outlive their pages, so the broker also bounds how many it
// has started that still run, as its runtime watches count them.
#include <string>
#include <vector>

#include "broker/bridge/pipe_server.h"
#include "broker/bridge/session_router.h"
#include "broker/foundation/log.h"
#include "broker/session/broker_service.h"
#include "broker/session/message_handlers.h"
#include "broker/session/runtime_watch.h"
#include "broker/session/session_record.h"
#include "broker/trust/publisher_signature.h"
#include "codec/base64.h"
#include "platform/prefix.h"
#include "platform/process.h"

namespace {

using nlohmann::json;

constexpr const char* kRuntimeSubPath = "Dovrane\\dvzelrt\\ZelmoraRT.exe";
constexpr const char* kRuntimeScheme = "dvpagorix://?localfile";
constexpr std::size_t kMaxRunningRuntimes = 16;

void ReplyLaunched(PageConnection& connection) {
    ReplyJson(connection, json{{"type", "transfer_complete_ack"},
                               {"result", "ok"},
                               {"tempDir", connection.session().receiver.TempDir()}});
}

void ReplyRefused(PageConnection& connection, const std::string& error) {
    ReplyJson(connection, json{{"type", "transfer_complete_ack"}, {"result", "error"}, {"error", error}});
}

// The pipe name as Base64EncodeTo writes it, without its terminator.
std::string EncodedPipeName(const std::string& name) {
    std::vector<char> encoded(name.size() * 2 + 4, '\0');
    int count = 0;
    Base64EncodeTo(reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()),
                   encoded.data(), &count);
    return std::string(encoded.data(), count > 0 ? static_cast<std::size_t>(count - 1) : 0);
}

// The host of the session's origin: after the first "://", before the first
// ":" of the rest.
std::string DomainOnly(const std::string& origin) {
    std::string host = origin;
    const std::size_t scheme = host.find("://");
    if (scheme != std::string::npos) host = host.substr(scheme + 3);
    const std::size_t port = host.find(':');
    if (port != std::string::npos) host = host.substr(0, port);
    LOG_WSS("transfer_complete: domainOnly=[%s]", host.c_str());
    return host == SessionRecord::kUnknownOrigin ? std::string() : host;
}

}  // namespace

void HandleTransferComplete(PageConnection& connection, const json&) {
    SessionRecord& record = connection.session();
    if (record.launchSession) {
        LOG_WSS("transfer_complete: IGNORED (already completed, preventing duplicate exe launch)");
        // A later session of this page must not take the earlier runtime
        // for one started on its own files.
        if (*record.launchSession != connection.sessionNumber()) {
            ReplyRefused(connection, "runtime already started on this connection");
            return;
        }
        ReplyLaunched(connection);
        return;
    }
    LOG_WSS("transfer_complete: file transfer done, launching exe");

    const std::vector<ReceivedFile>& files = record.receiver.Files();
    if (files.empty()) {
        ReplyRefused(connection, "no verified file");
        return;
    }
    std::string filePaths;
    for (std::size_t index = 0; index < files.size(); ++index) {
        if (!files[index].verified) {
            ReplyRefused(connection, "file not verified: index=" + std::to_string(index));
            return;
        }
        if (index > 0) filePaths += '|';
        filePaths += files[index].path;
    }
    LOG_WSS("transfer_complete: filePaths=[%s]", filePaths.c_str());

    BrokerService& service = connection.service();
    // Only this thread starts runtimes, so the count cannot grow between
    // this check and the start; watches only lower it.
    if (const std::size_t running = service.router().RunningRuntimes(); running >= kMaxRunningRuntimes) {
        LOG_WSS("transfer_complete: %zu runtimes still running, none started", running);
        ReplyRefused(connection, "too many runtimes running (" + std::to_string(kMaxRunningRuntimes) + ")");
        return;
    }

    const auto programFiles = platform::KnownFolder(platform::kCsidlProgramFiles);
    const auto runtimePath = programFiles ? platform::AppendPath(*programFiles, kRuntimeSubPath) : std::nullopt;
    platform::ProgramFile runtime;
    if (!runtimePath || !runtime.Open(*runtimePath) || !publisher_signature::verifySignature(runtimePath->c_str(), runtime.fd())) {
        LOG_WSS("transfer_complete: exe not found or signature invalid [%s]",
                runtimePath ? runtimePath->c_str() : "");
        ReplyRefused(connection, "exe not found or signature invalid");
        return;
    }

    const std::string encodedPipe = EncodedPipeName(service.pipeServer().GetPipeName());
    const std::string domainOnly = DomainOnly(record.origin);
    const std::string exeParam =
        kRuntimeScheme + record.addParam + "^" + filePaths + "^" + encodedPipe + "^" + domainOnly;
    const std::size_t tail = exeParam.size() > 50 ? exeParam.size() - 50 : 0;
    LOG_WSS("transfer_complete: exeParam len=[%zu] last50=[%.50s]", exeParam.size(), exeParam.c_str() + tail);
    LOG_WSS("transfer_complete: exeParam=[%s]", exeParam.c_str());
    const std::string cmdLine = "\"" + *runtimePath + "\" " + exeParam;
    LOG_WSS("transfer_complete: cmdLine len=[%zu]", cmdLine.size());

    // Pipe requests wait until the new runtime is known as this session's.
    SessionRouter::LaunchScope launching(service.router());
    platform::Result<platform::ChildProcess> started = platform::StartProcess(runtime, cmdLine);
    if (!started) {
        // The page and the log see the start's system error code.
        const std::string code = std::to_string(started.error().code());
        ReplyRefused(connection, "CreateProcess failed: " + code);
        LOG_WSS("transfer_complete: CreateProcess failed: %s", code.c_str());
        return;
    }
    platform::ChildProcess process = std::move(*started);
    record.launchSession = connection.sessionNumber();
    service.router().RuntimeStarted(process.pid(), connection.sessionId());
    ReplyLaunched(connection);
    LOG_WSS("transfer_complete: exe launched OK");
    service.runtimeWatches().Watch(std::move(process), connection.sessionId());
}
