// The pipe server's request handling: a real DvPipeServer in the fuzzer's
// prefix, one pipe client per input sending the input as its request. A
// helper thread plays the page: it answers every relayed request (echoing its
// body) and hands over a metadata path now and then, so that every kind of
// reply is reached. Time-outs are short; a reply, when there is one, must be
// one JSON object.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "broker/bridge/callback_proxy.h"
#include "broker/bridge/meta_handoff.h"
#include "broker/bridge/pipe_server.h"
#include "fuzz/fuzz_support.h"
#include "platform/pipe.h"

namespace {

using namespace std::chrono_literals;

struct Broker {
    DvCallbackProxy proxy{200ms};
    MetaHandoff handoff;
    DvPipeServer server{proxy, handoff, PipeServerTimeouts{200ms, 200ms, 5ms, 10ms}};
    std::atomic<bool> stop{false};
    std::thread page;

    Broker() {
        (void)dvfuzz::Prefix();
        proxy.SetAllowedOrigin("https://app.example");
        if (!server.Start()) std::abort();
        page = std::thread([this] {
            while (!stop) {
                CallbackRequest request;
                if (!proxy.DequeueRequest(request)) {
                    std::this_thread::sleep_for(1ms);
                    continue;
                }
                if (request.method == DvCallbackProxy::kCloseMethod) continue;
                proxy.SetResponse({request.requestId, 200, request.body, ""});
            }
        });
    }
};

Broker& TheBroker() {
    static Broker* broker = new Broker;  // never destroyed: detached client threads may still use it
    return *broker;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Broker& broker = TheBroker();
    const std::string request(reinterpret_cast<const char*>(data), size);
    if (size % 2 == 1) broker.handoff.Publish("C:\\users\\me\\meta.json");
    std::string reply;
    const platform::PipeStatus status = platform::CallPipe(broker.server.GetPipeName(), request, reply, 5s);
    if (status == platform::PipeStatus::Ok && !reply.empty()) {
        const nlohmann::json parsed = nlohmann::json::parse(reply, nullptr, /*allow_exceptions=*/false);
        if (!parsed.is_object()) std::abort();
    }
    return 0;
}
