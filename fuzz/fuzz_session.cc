// One WebSocket session driven without a network: each line of the input is
// one text message (at most one receive buffer's worth) for a page's
// Connection, in order, and a line "#BIN <bytes>" a binary frame. "@TOKEN@"
// in a line is replaced by a freshly signed token for the session's origin,
// so that the fuzzer gets past session_init to the uploads. The connection
// has no network under it: its frames are kept for the checks. It belongs to
// a BrokerService whose pipe server is never started, and each input is a
// connection of its own, closed at the end. Nothing is launched: the
// prefix's Program Files is empty.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "broker/session/backlog_limits.h"
#include "broker/session/broker_service.h"
#include "broker/trust/token_verifier.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/offline_page.h"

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
    SessionId session = kNoSession;
    {
        dvtest::OfflinePage page(service, kOrigin);
        session = page.connection().sessionId();
        std::size_t start = 0;
        while (start <= input.size()) {
            std::size_t end = input.find('\n', start);
            if (end == std::string_view::npos) end = input.size();
            std::string line(input.substr(start, end - start));
            start = end + 1;
            if (line.starts_with(kBinaryMark)) {
                (void)page.SendBinary(std::string_view(line).substr(kBinaryMark.size()));
                continue;
            }
            for (std::size_t at; (at = line.find(kTokenMark)) != std::string::npos;) {
                line.replace(at, kTokenMark.size(), FreshToken());
            }
            const bool launchTried = page.session().launchSession.has_value();
            // No runtime is installed, so no first launch may be reported (a
            // repeated transfer_complete is answered "ok" without a launch).
            for (const std::string& reply : page.SendText(line.substr(0, BacklogLimits::kTextMessageBytes))) {
                if (!launchTried && reply.find(R"("transfer_complete_ack")") != std::string::npos &&
                    reply.find(R"("result":"ok")") != std::string::npos) {
                    std::abort();
                }
            }
        }
    }
    // The page has closed: nothing of the session stays.
    if (service.router().ActiveSession() != kNoSession || service.proxy().IsUrlAllowed(session, kOrigin)) {
        std::abort();
    }
    // Nothing is posted for a page when no runtime is running.
    if (!service.mailbox().TakeAll().empty()) std::abort();
    return 0;
}
