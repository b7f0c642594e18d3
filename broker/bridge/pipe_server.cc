#include "broker/bridge/pipe_server.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

#include "broker/bridge/callback_proxy.h"
#include "broker/bridge/meta_handoff.h"
#include "broker/bridge/page_mailbox.h"
#include "broker/bridge/session_router.h"
#include "broker/foundation/log.h"
#include "platform/pipe.h"
#include "platform/prefix.h"
#include "platform/uuid.h"

#define LOG_PIPE(function, ...) BrokerLog("DvPipeServer::" function, "DvPipeServer", __LINE__, __VA_ARGS__)

namespace {

using nlohmann::json;
using platform::PipeStatus;

// The fixed replies, written as these exact texts.
constexpr const char* kReplyParseFailed = R"({"error":"JSON parse failed"})";
constexpr const char* kReplyClosingQueued = R"({"result":"ok"})";
constexpr const char* kReplyMetaTimeout = R"({"result":"error","error":"meta_wait timeout"})";
constexpr const char* kReplyCallbackTimeout = R"({"error":"callback timeout"})";
constexpr const char* kReplyInvalidRequest = R"({"error":"invalid request"})";
constexpr const char* kReplyTooLong = R"({"error":"message too long"})";

constexpr const char* kDefaultMethod = "GET";
constexpr const char* kClosingMethod = "CLOSE";
constexpr const char* kDefaultContentType = "application/x-www-form-urlencoded";

// Compact, members in byte order, non-ASCII as it is. Every text in a reply
// came from parsed JSON and so is valid UTF-8; should one not be, its bad
// bytes are replaced rather than the reply lost.
std::string ReplyText(const json& reply) {
    return reply.dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
}

// The request's text members, with their defaults; nothing when a member is
// there but not a text (its name goes to `badMember`).
struct PipeRequest {
    std::string type;
    std::string url;
    std::string method = kDefaultMethod;
    std::string body;
    std::string contentType = kDefaultContentType;
};

std::optional<PipeRequest> ReadRequest(const json& message, std::string& badMember) {
    PipeRequest request;
    const std::pair<const char*, std::string*> members[] = {
        {"type", &request.type},   {"url", &request.url},
        {"method", &request.method}, {"body", &request.body},
        {"contentType", &request.contentType},
    };
    for (const auto& [name, field] : members) {
        auto member = message.find(name);
        if (member == message.end()) continue;
        if (!member->is_string()) {
            badMember = name;
            return std::nullopt;
        }
        *field = member->get<std::string>();
    }
    return request;
}

}  // namespace

DvPipeServer::DvPipeServer(DvCallbackProxy& proxy, MetaHandoff& handoff, SessionRouter& router, PageMailbox& mailbox,
                           PipeServerTimeouts timeouts)
    : proxy_(proxy), handoff_(handoff), router_(router), mailbox_(mailbox), timeouts_(timeouts) {}

DvPipeServer::~DvPipeServer() {
    Stop();
    JoinClients();
}

std::string DvPipeServer::GetPipeName() const {
    std::lock_guard<std::mutex> lock(nameLock_);
    return pipeName_;
}

bool DvPipeServer::Start() {
    if (running_.load()) return true;
    const std::string name = kPipeNamePrefix + platform::NewUuid();
    {
        std::lock_guard<std::mutex> lock(nameLock_);
        pipeName_ = name;
    }
    // The name is well formed, so only a deep prefix can leave it without a
    // socket path; no retry would change that.
    if (!platform::PipeSocketPath(name)) {
        const std::string path = platform::PipeFolder() + "/" + name.substr(platform::kPipeNamePrefix.size());
        LOG_PIPE("Start", "DvPipeServer::Start pipe path too long: %s has %zu bytes, a Unix socket path at most %zu",
                 path.c_str(), path.size(), platform::kMaxPipeSocketPathBytes);
        return false;
    }
    // The previous run's clients may still use its event.
    JoinClients();
    auto stopEvent = std::make_unique<platform::ManualResetEvent>();
    if (!stopEvent->Create()) {
        LOG_PIPE("Start", "DvPipeServer::Start CreateEvent failed");
        return false;
    }
    stopEvent_ = std::move(stopEvent);
    // The pipe exists when Start returns, so its name can be handed out at
    // once; should this fail, the listening thread tries again.
    OpenPipe();
    running_.store(true);
    listenThread_ = std::thread(&DvPipeServer::ListenThread, this);
    LOG_PIPE("Start", "DvPipeServer::Start pipe=[%s]", name.c_str());
    return true;
}

void DvPipeServer::Stop() {
    if (!running_.exchange(false)) return;
    stopEvent_->Set();
    if (listenThread_.joinable()) listenThread_.join();
    LOG_PIPE("Stop", "DvPipeServer::Stop");
}

void DvPipeServer::JoinClients() {
    if (running_.load()) return;
    clients_.JoinAll();
}

void DvPipeServer::ListenThread() {
    LOG_PIPE("ListenThread", "DvPipeServer::ListenThread started");
    const platform::ManualResetEvent& stop = *stopEvent_;
    while (running_.load()) {
        if (!listener_.is_listening() && !OpenPipe()) {
            stop.WaitFor(timeouts_.retry);
            continue;
        }
        platform::PipeConnection connection;
        const platform::Result<platform::PipeListener::AcceptResult> accepted = listener_.Accept(connection, stop);
        if (accepted == platform::PipeListener::AcceptResult::Stopped || !running_.load()) break;
        if (!accepted) {
            // Out of descriptors, for instance: the pipe stays, and listening
            // goes on after a pause.
            LOG_PIPE("ListenThread", "DvPipeServer::ListenThread accept failed: %u, retrying...",
                     static_cast<unsigned>(accepted.error().code()));
            stop.WaitFor(timeouts_.retry);
            continue;
        }
        if (!connection.PeerIsTrusted()) {
            const auto uid = connection.PeerUid();
            LOG_PIPE("ListenThread", "DvPipeServer::ListenThread client refused: uid %ld",
                     uid ? static_cast<long>(*uid) : -1L);
            continue;
        }
        LOG_PIPE("ListenThread", "DvPipeServer::ListenThread client connected");
        const platform::Result<void> served = clients_.Start(
            [this, connection = std::move(connection), &stop]() mutable { ServeClient(connection, stop); });
        if (!served) {
            // The connection has closed unanswered; listening goes on.
            LOG_PIPE("ListenThread", "DvPipeServer::ListenThread client thread failed: %s",
                     served.error().text().c_str());
        }
    }
    listener_.Close();
    LOG_PIPE("ListenThread", "DvPipeServer::ListenThread ended");
}

bool DvPipeServer::OpenPipe() {
    // The pipe is reachable only through the owner-only pipe folder.
    const platform::Result<void> secured = platform::SecurePipeFolder();
    if (!secured) {
        LOG_PIPE("CreatePipeSecurityAttributes", "DvPipeServer::CreatePipeSecurityAttributes SDDL failed: %u",
                 static_cast<unsigned>(secured.error().code()));
        LOG_PIPE("ListenThread", "DvPipeServer::ListenThread security attributes failed, retrying...");
        return false;
    }
    const platform::Result<void> listening = listener_.Listen(GetPipeName());
    if (!listening) {
        LOG_PIPE("ListenThread", "DvPipeServer::ListenThread CreateNamedPipe failed: %u",
                 static_cast<unsigned>(listening.error().code()));
        return false;
    }
    return true;
}

void DvPipeServer::ServeClient(platform::PipeConnection& connection, const platform::ManualResetEvent& stop) {
    // Taken while the peer is surely connected: a runtime that asks and
    // then ends is still found among the launched ones.
    const SessionId owner = router_.OwnerOf(connection.PeerPid());
    HandleClient(connection, owner, stop);
    // A reply already sent stays readable by the client after the close.
    connection.Close();
}

void DvPipeServer::HandleClient(platform::PipeConnection& connection, SessionId owner,
                                const platform::ManualResetEvent& stop) {
    std::string text;
    std::size_t fullLength = 0;
    const platform::Result<PipeStatus> read =
        connection.ReadMessage(text, kMaxRequestBytes, timeouts_.read, &fullLength, &stop);
    if (!read) {
        LOG_PIPE("HandleClient", "DvPipeServer::HandleClient ReadFile failed: %u",
                 static_cast<unsigned>(read.error().code()));
        return;
    }
    switch (*read) {
    case PipeStatus::Ok:
        break;
    case PipeStatus::Stopped:
        return;
    case PipeStatus::TimedOut:
        LOG_PIPE("HandleClient", "DvPipeServer::HandleClient ReadFile timeout");
        return;
    case PipeStatus::Closed:
        LOG_PIPE("HandleClient", "DvPipeServer::HandleClient ReadFile 0 bytes");
        return;
    case PipeStatus::TooLong:
        LOG_PIPE("HandleClient", "DvPipeServer::HandleClient message too long: %zu bytes", fullLength);
        WriteReply(connection, kReplyTooLong);
        return;
    }
    // A message that begins with a NUL byte reads as the empty text, which
    // is no JSON.
    LOG_PIPE("HandleClient", "DvPipeServer::HandleClient received: %s", text.c_str());

    const json message = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (message.is_discarded()) {
        LOG_PIPE("HandleClient", "DvPipeServer::HandleClient JSON parse failed");
        WriteReply(connection, kReplyParseFailed);
        return;
    }
    if (!message.is_object()) {
        LOG_PIPE("HandleClient", "DvPipeServer::HandleClient invalid request: not a JSON object");
        WriteReply(connection, kReplyInvalidRequest);
        return;
    }
    std::string badMember;
    std::optional<PipeRequest> request = ReadRequest(message, badMember);
    if (!request) {
        LOG_PIPE("HandleClient", "DvPipeServer::HandleClient invalid request: \"%s\" is not a string",
                 badMember.c_str());
        WriteReply(connection, kReplyInvalidRequest);
        return;
    }
    if (request->type == "exe_closing") {
        HandleClosingNotice(connection, owner);
    } else if (request->type == "meta_wait") {
        HandleMetaWait(connection, owner);
    } else if (request->method == kClosingMethod) {
        // Once the mark of the closing notice inside the broker; refused so
        // that no HTTP request can pass for the runtime's end.
        LOG_PIPE("HandleClient", "DvPipeServer::HandleClient invalid request: method \"%s\"", kClosingMethod);
        WriteReply(connection, kReplyInvalidRequest);
    } else {
        HandleCallback(connection, owner, std::move(request->url), std::move(request->method),
                       std::move(request->body), std::move(request->contentType));
    }
}

void DvPipeServer::HandleClosingNotice(platform::PipeConnection& connection, SessionId owner) {
    LOG_PIPE("HandleClient", "DvPipeServer::HandleClient exe_closing received");
    if (owner == kNoSession) {
        LOG_PIPE("HandleClient", "DvPipeServer::HandleClient exe_closing dropped: no session");
    } else {
        mailbox_.Post(PageEvent{PageEvent::Kind::ClosingNotice, owner, {}});
    }
    WriteReply(connection, kReplyClosingQueued);
}

void DvPipeServer::HandleMetaWait(platform::PipeConnection& connection, SessionId owner) {
    LOG_PIPE("HandleClient", "DvPipeServer::HandleClient meta_wait received");
    // The path is taken from the hand-off before the reply is written, so
    // the service thread never waits for a slow runtime.
    const MetaHandoff::Delivery delivery = handoff_.Take(owner, timeouts_.metaWait);
    if (!delivery.sessionOpen) {
        WriteReply(connection, kReplyMetaTimeout);
        LOG_PIPE("HandleClient", "DvPipeServer::HandleClient meta_wait ended: no session");
        return;
    }
    if (!delivery.delivered) {
        WriteReply(connection, kReplyMetaTimeout);
        LOG_PIPE("HandleClient", "DvPipeServer::HandleClient meta_wait timeout");
        return;
    }
    WriteReply(connection, ReplyText({{"metaPath", delivery.metaPath}, {"result", "ok"}}));
    if (delivery.waited) {
        LOG_PIPE("HandleClient", "DvPipeServer::HandleClient meta_wait done path=[%s]", delivery.metaPath.c_str());
    } else {
        LOG_PIPE("HandleClient", "DvPipeServer::HandleClient meta_wait already ready path=[%s]",
                 delivery.metaPath.c_str());
    }
}

void DvPipeServer::HandleCallback(platform::PipeConnection& connection, SessionId owner, std::string url,
                                  std::string method, std::string body, std::string contentType) {
    CallbackRequest request;
    request.requestId = platform::NewUuid();
    request.url = std::move(url);
    request.method = std::move(method);
    request.body = std::move(body);
    request.contentType = std::move(contentType);
    if (!proxy_.IsUrlAllowed(owner, request.url)) {
        LOG_PIPE("HandleClient", "DvPipeServer::HandleClient URL not allowed: %s", request.url.c_str());
        WriteReply(connection, ReplyText({{"error", "URL not allowed"}, {"requestId", request.requestId}}));
        return;
    }
    CallbackResponse response;
    // A session that ended since the URL test has nobody to answer.
    if (!proxy_.EnqueueRequest(owner, request) ||
        !proxy_.WaitForResponse(request.requestId, response, [&connection] { return connection.PeerHungUp(); })) {
        WriteReply(connection, kReplyCallbackTimeout);
        LOG_PIPE("HandleClient", "DvPipeServer::HandleClient timeout");
        return;
    }
    WriteReply(connection, ReplyText({{"body", response.body},
                                      {"error", response.error},
                                      {"httpStatus", response.httpStatus},
                                      {"requestId", response.requestId}}));
    LOG_PIPE("HandleClient", "DvPipeServer::HandleClient response sent id=[%s]", response.requestId.c_str());
}

bool DvPipeServer::WriteReply(platform::PipeConnection& connection, const std::string& reply) {
    return connection.WriteMessage(reply, timeouts_.write) == PipeStatus::Ok;
}
