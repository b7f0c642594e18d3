// Stopping as the broker stops, while a launched runtime still runs and pipe
// clients are in the middle of their requests, with the product's
// time-outs: the page's connection closes (as the libwebsockets context
// closes every connection) and the broker service is destroyed. That
// returns promptly, answers the clients, leaves no thread of the service
// running and the runtime running on.
#include "broker/session/broker_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "platform/pipe.h"
#include "tests/support/offline_page.h"
#include "tests/runtime/runtime_shell.h"
#include "tests/support/process_threads.h"
#include "tests/support/temp_prefix.h"

namespace {

using namespace std::chrono_literals;
using platform::PipeStatus;

constexpr auto kHangGuard = 20s;
// Well below the product's time-outs (30 s for the page's answer, 300 s
// for the metadata file).
constexpr auto kPromptly = kHangGuard / 4;

// One exchange on the pipe `name`, on a thread of its own: the reply, or ""
// when none came.
std::future<std::string> CallLater(const std::string& name, const std::string& request) {
    return std::async(std::launch::async, [name, request] {
        std::string reply;
        (void)platform::CallPipe(name, request, reply, kHangGuard);
        return reply;
    });
}

TEST(ServiceStopTest, DestroyingTheServiceMidRequestLeavesNoThreadAndTheRuntimeRunning) {
    dvtest::TempPrefix prefix;
    const std::size_t threads = dvtest::ThreadCountBeforeStarting();
    std::optional<BrokerService> service(std::in_place);
    ASSERT_TRUE(service->pipeServer().Start());
    const std::string name = service->pipeServer().GetPipeName();
    // The page's connection, its session begun as by an accepted session_init.
    std::optional<dvtest::OfflinePage> page(std::in_place, *service, "https://app.example.test");
    page->connection().Authenticate();
    const SessionId session = page->connection().sessionId();
    service->proxy().SetAllowedOrigin(session, "https://app.example.test");

    // The page's runtime, still running.
    platform::ChildProcess runtime = dvtest::StartShell("exec sleep 60");
    const pid_t pid = runtime.pid();
    service->router().RuntimeStarted(pid, session);
    ASSERT_TRUE(service->runtimeWatches().Watch(std::move(runtime), session));

    // A client waiting for the page's answer, one waiting for its metadata
    // file, and one still sending its request.
    std::future<std::string> callback = CallLater(name, R"({"url":"https://app.example.test/x"})");
    std::future<std::string> metaWait = CallLater(name, R"({"type":"meta_wait"})");
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    bool relayed = false;
    while (!relayed && std::chrono::steady_clock::now() < deadline) {
        for (const PageEvent& event : service->mailbox().TakeAll()) {
            relayed = relayed || event.kind == PageEvent::Kind::CallbackRequest;
        }
        if (!relayed) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(relayed);
    platform::PipeConnection sending;
    ASSERT_EQ(platform::ConnectPipe(name, sending), PipeStatus::Ok);
    // Served after the others, so all of them have surely been accepted.
    std::string reply;
    ASSERT_EQ(platform::CallPipe(name, R"({"type":"exe_closing"})", reply, kHangGuard), PipeStatus::Ok);
    EXPECT_EQ(reply, R"({"result":"ok"})");
    EXPECT_EQ(metaWait.wait_for(0s), std::future_status::timeout);

    const auto start = std::chrono::steady_clock::now();
    page.reset();
    service.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptly);

    EXPECT_EQ(callback.get(), R"({"error":"callback timeout"})");
    EXPECT_EQ(metaWait.get(), R"({"result":"error","error":"meta_wait timeout"})");
    std::string unanswered;
    EXPECT_EQ(sending.ReadMessage(unanswered, 100, kHangGuard), PipeStatus::Closed);
    // The clients' own threads end with their exchanges.
    EXPECT_TRUE(dvtest::WaitForThreadCount(threads, kHangGuard)) << dvtest::ThreadCount() << " threads, " << threads
                                                                  << " before";
    EXPECT_TRUE(dvtest::IsRunningChild(pid));
    dvtest::KillAndReap(pid);
}

}  // namespace
