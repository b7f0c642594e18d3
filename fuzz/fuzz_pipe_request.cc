// The pipe server's request handling: a real DvPipeServer in the fuzzer's
// prefix, one pipe client per input sending the input as its request. The
// fuzzer is no launched runtime, so its requests belong to the active
// session, which is open. A helper thread plays the service thread and the
// page: it takes what the mailbox holds and answers every relayed request
// (echoing its body); a metadata path is handed over now and then, so that
// every kind of reply is reached. Time-outs are short; a reply, when there is one, must be
// one JSON object. Each input ends only when the server's client thread for
// it has ended, so that the leak check after an input never meets a client
// thread still holding its reply.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker/bridge/callback_proxy.h"
#include "broker/bridge/meta_handoff.h"
#include "broker/bridge/page_mailbox.h"
#include "broker/bridge/pipe_server.h"
#include "broker/bridge/session_router.h"
#include "fuzz/fuzz_support.h"
#include "platform/pipe.h"

namespace {

using namespace std::chrono_literals;

constexpr SessionId kSession = 1;

struct Broker {
    PageMailbox mailbox;
    DvCallbackProxy proxy{mailbox, 200ms};
    MetaHandoff handoff;
    SessionRouter router;
    DvPipeServer server{proxy, handoff, router, mailbox, PipeServerTimeouts{200ms, 200ms, 5ms, 10ms}};
    std::atomic<bool> stop{false};
    std::thread page;

    Broker() {
        (void)dvfuzz::Prefix();
        proxy.OpenSession(kSession);
        handoff.OpenSession(kSession);
        router.SetActiveSession(kSession);
        proxy.SetAllowedOrigin(kSession, "https://app.example");
        if (!server.Start()) std::abort();
        page = std::thread([this] {
            while (!stop) {
                const std::vector<PageEvent> events = mailbox.TakeAll();
                if (events.empty()) {
                    std::this_thread::sleep_for(1ms);
                    continue;
                }
                for (const PageEvent& event : events) {
                    // Nothing may reach a session other than the one open.
                    if (event.session != kSession) std::abort();
                    if (event.kind != PageEvent::Kind::CallbackRequest) continue;
                    const CallbackRequest& request = event.request;
                    if (!proxy.DequeueRequest(kSession, request.requestId)) continue;
                    proxy.SetResponse(kSession, {request.requestId, 200, request.body, ""});
                }
            }
        });
    }
};

// The threads of this process, from /proc/self/stat (field 20); 0 when it
// cannot be read.
int ThreadCount() {
    std::ifstream stat("/proc/self/stat");
    std::string field;
    // The command name (field 2) holds no space: the target's file name.
    for (int i = 1; i <= 20 && stat >> field; ++i) {
        if (i == 20) return std::atoi(field.c_str());
    }
    return 0;
}

// Waits, for at most `limit`, until no more than `threads` threads are left.
void WaitForThreads(int threads, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (ThreadCount() > threads && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100us);
}

Broker& TheBroker() {
    static Broker* broker = new Broker;  // never destroyed: detached client threads may still use it
    return *broker;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Broker& broker = TheBroker();
    const std::string request(reinterpret_cast<const char*>(data), size);
    if (size % 2 == 1) broker.handoff.Publish(kSession, "C:\\users\\me\\meta.json");
    const int threads = ThreadCount();
    std::string reply;
    const platform::Result<platform::PipeStatus> status =
        platform::CallPipe(broker.server.GetPipeName(), request, reply, 5s);
    if (status == platform::PipeStatus::Ok && !reply.empty()) {
        const nlohmann::json parsed = nlohmann::json::parse(reply, nullptr, /*allow_exceptions=*/false);
        if (!parsed.is_object()) std::abort();
    }
    WaitForThreads(threads, 2s);
    return 0;
}
