// One WebSocket session driven without a network: each line of the input is
// one text message for DispatchText (the routing of callback_wss), in order,
// on one session record. A line "#BIN <bytes>" is a binary frame, handled as
// callback_wss handles one. "@TOKEN@" in a line is replaced by a freshly
// signed token for the session's origin, so that the fuzzer gets past
// session_init to the uploads. The connection is null: replies stay in the
// record. The record belongs to a BrokerService whose pipe server is never
// started, and each input is a session of its own, ended as when its
// connection closes. Nothing is launched: the prefix's Program Files is empty.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "broker/session/broker_service.h"
#include "broker/session/message_handlers.h"
#include "broker/session/backlog_limits.h"
#include "broker/session/session_record.h"
#include "broker/trust/token_verifier.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr const char* kOrigin = "https://app.example";
constexpr std::string_view kTokenMark = "@TOKEN@";
constexpr std::string_view kBinaryMark = "#BIN ";

std::string FreshToken() {
    static unsigned counter = 0;
    return dvfuzz::SignToken(R"({"sid":"fuzz-)" + std::to_string(counter++) + R"(","origin":")" + kOrigin + R"("})");
}

// Never destroyed: its key is not to be freed after OpenSSL's own clean-up
// at exit.
BrokerService& Service() {
    static BrokerService* service = new BrokerService;
    return *service;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)dvfuzz::Prefix();
    const std::string pem = dvfuzz::ReadSecret("token-signing.pub");
    if (!Service().verifier().LoadPublicKeyFromString(pem.data(), pem.size())) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    BrokerService& service = Service();
    SessionRecord record;
    record.service = &service;
    record.sessionId = service.NewSessionId();
    std::strcpy(record.origin, kOrigin);
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        std::string line(input.substr(start, end - start));
        start = end + 1;
        if (line.starts_with(kBinaryMark)) {
            if (record.authenticated && record.sessionValid &&
                record.receiver.GetState() == DvFileReceiver::State::Receiving) {
                HandleFileChunk(nullptr, record, reinterpret_cast<const unsigned char*>(line.data() + kBinaryMark.size()),
                                line.size() - kBinaryMark.size());
            }
            continue;
        }
        for (std::size_t at; (at = line.find(kTokenMark)) != std::string::npos;) {
            line.replace(at, kTokenMark.size(), FreshToken());
        }
        const bool launchTried = record.launchStarted;
        record.outgoing.Clear();
        DispatchText(nullptr, record, line.substr(0, BacklogLimits::kTextMessageBytes));
        // No runtime is installed, so no first launch may be reported (a
        // repeated transfer_complete is answered "ok" without a launch).
        while (!record.outgoing.empty()) {
            const std::string reply = record.outgoing.Pop();
            if (!launchTried && reply.find(R"("transfer_complete_ack")") != std::string::npos &&
                reply.find(R"("result":"ok")") != std::string::npos) {
                std::abort();
            }
        }
    }
    // As when the connection closes: nothing of the session stays.
    EndSession(record);
    if (record.authenticated) record.receiver.Cleanup();
    if (service.router().ActiveSession() != kNoSession || service.proxy().IsUrlAllowed(record.sessionId, kOrigin)) {
        std::abort();
    }
    // Nothing is posted for a page when no runtime is running.
    if (!service.mailbox().TakeAll().empty()) std::abort();
    return 0;
}
