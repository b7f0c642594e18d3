// The callback proxy: the allow-list, the request queue, and the hand-over
// of the page's answers to waiting pipe clients.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker/bridge/callback_proxy.h"
#include "tests/support/log_capture.h"
#include "broker/foundation/log.h"

namespace {

using namespace std::chrono_literals;

// Long enough never to run out while a test works; a wait that hangs still
// ends the test.
constexpr auto kHangGuard = 20s;

using dvtest::LoggedBy;
using dvtest::LogLine;

std::vector<std::string> Messages(const std::vector<LogLine>& lines) {
    std::vector<std::string> messages;
    for (const LogLine& line : lines) messages.push_back(line.message);
    return messages;
}

CallbackRequest Request(const std::string& id) {
    return {id, "https://shop.example.com/api/" + id, "POST", "body of " + id, "application/json"};
}

// ---------------------------------------------------------------- allow-list

struct UrlCase {
    const char* name;
    const char* origin;  // nullptr: never set
    std::vector<std::string> paths;
    std::string url;
    bool allowed;
    std::string logged;  // the one IsUrlAllowed message, or empty for none
};

const std::string kOrigin = "HTTPS://Shop.Example.COM///";

const UrlCase kUrlCases[] = {
    {"NoOriginSet", nullptr, {}, "https://shop.example.com/", false,
     "DvCallbackProxy::IsUrlAllowed DENIED (no origin set)"},
    {"EmptyOrigin", "", {"/api/"}, "https://shop.example.com/api/", false,
     "DvCallbackProxy::IsUrlAllowed DENIED (no origin set)"},
    {"OriginAndPathAnyCase", kOrigin.c_str(), {"/API/"}, "HTTPS://SHOP.EXAMPLE.COM/api/Print?X=1", true,
     "DvCallbackProxy::IsUrlAllowed ALLOWED path=[/api/]"},
    {"PathNotListed", kOrigin.c_str(), {"/API/"}, "https://shop.example.com/other", false,
     "DvCallbackProxy::IsUrlAllowed DENIED path not in whitelist url=[https://shop.example.com/other]"},
    {"OtherHost", kOrigin.c_str(), {"/API/"}, "https://evil.example.com/api/", false,
     "DvCallbackProxy::IsUrlAllowed DENIED origin mismatch url=[https://evil.example.com/api/] "
     "origin=[https://shop.example.com]"},
    {"LongerHost", kOrigin.c_str(), {"/API/"}, "https://shop.example.com.other/api/", false,
     "DvCallbackProxy::IsUrlAllowed DENIED origin mismatch url=[https://shop.example.com.other/api/] "
     "origin=[https://shop.example.com]"},
    {"OtherPort", kOrigin.c_str(), {"/API/"}, "https://shop.example.com:8080/api/", false,
     "DvCallbackProxy::IsUrlAllowed DENIED origin mismatch url=[https://shop.example.com:8080/api/] "
     "origin=[https://shop.example.com]"},
    {"OtherScheme", kOrigin.c_str(), {}, "http://shop.example.com/api/", false,
     "DvCallbackProxy::IsUrlAllowed DENIED origin mismatch url=[http://shop.example.com/api/] "
     "origin=[https://shop.example.com]"},
    {"ShorterThanOrigin", kOrigin.c_str(), {}, "https://shop.example.co", false,
     "DvCallbackProxy::IsUrlAllowed DENIED origin mismatch url=[https://shop.example.co] "
     "origin=[https://shop.example.com]"},
    {"OriginInsideUrl", kOrigin.c_str(), {}, "https://evil.test/https://shop.example.com/", false,
     "DvCallbackProxy::IsUrlAllowed DENIED origin mismatch url=[https://evil.test/https://shop.example.com/] "
     "origin=[https://shop.example.com]"},
    {"NoPathsAllowsPath", kOrigin.c_str(), {}, "https://shop.example.com/anything", true, ""},
    {"NoPathsAllowsBareOrigin", kOrigin.c_str(), {}, "https://shop.example.com", true, ""},
    {"NoPathsAllowsQuery", kOrigin.c_str(), {}, "https://shop.example.com?a=b", true, ""},
    {"NoPathsAllowsFragment", kOrigin.c_str(), {}, "https://shop.example.com#top", true, ""},
    {"BareOriginNotInPaths", kOrigin.c_str(), {"/api/"}, "https://shop.example.com", false,
     "DvCallbackProxy::IsUrlAllowed DENIED path not in whitelist url=[https://shop.example.com]"},
    {"PathIsAPrefix", kOrigin.c_str(), {"/api"}, "https://shop.example.com/api2/x", true,
     "DvCallbackProxy::IsUrlAllowed ALLOWED path=[/api]"},
    {"PathLongerThanRest", kOrigin.c_str(), {"/api/print/more"}, "https://shop.example.com/api/print", false,
     "DvCallbackProxy::IsUrlAllowed DENIED path not in whitelist url=[https://shop.example.com/api/print]"},
    {"FirstMatchingPathNamed", kOrigin.c_str(), {"/x/", "/api/", "/"}, "https://shop.example.com/api/p", true,
     "DvCallbackProxy::IsUrlAllowed ALLOWED path=[/api/]"},
    {"EmptyPathMatchesAll", kOrigin.c_str(), {"/x/", ""}, "https://shop.example.com?q", true,
     "DvCallbackProxy::IsUrlAllowed ALLOWED path=[]"},
    {"DotDotLeavesPath", kOrigin.c_str(), {"/api/"}, "https://shop.example.com/api/../admin", false,
     "DvCallbackProxy::IsUrlAllowed DENIED dot segment url=[https://shop.example.com/api/../admin]"},
    {"EncodedDotDot", kOrigin.c_str(), {"/api/"}, "https://shop.example.com/api/%2E%2e/admin", false,
     "DvCallbackProxy::IsUrlAllowed DENIED dot segment url=[https://shop.example.com/api/%2e%2e/admin]"},
    {"BackslashDotDot", kOrigin.c_str(), {"/api/"}, "https://shop.example.com/api/..\\admin", false,
     "DvCallbackProxy::IsUrlAllowed DENIED dot segment url=[https://shop.example.com/api/..\\admin]"},
    {"TrailingDot", kOrigin.c_str(), {"/api/"}, "https://shop.example.com/api/x/.", false,
     "DvCallbackProxy::IsUrlAllowed DENIED dot segment url=[https://shop.example.com/api/x/.]"},
    {"DotsInNamesAndQuery", kOrigin.c_str(), {"/api/"}, "https://shop.example.com/api/a..b/.x?p=/../#/..", true,
     "DvCallbackProxy::IsUrlAllowed ALLOWED path=[/api/]"},
    {"HighBytesKept", "https://\xC3\x84.example", {"/\xC3\x84/"}, "https://\xC3\x84.EXAMPLE/\xC3\x84/x", true,
     "DvCallbackProxy::IsUrlAllowed ALLOWED path=[/\xC3\x84/]"},
};

class UrlAllowList : public testing::TestWithParam<UrlCase> {};

TEST_P(UrlAllowList, DecidesAndLogsWhy) {
    const UrlCase& c = GetParam();
    DvCallbackProxy proxy(kHangGuard);
    if (c.origin != nullptr) proxy.SetAllowedOrigin(c.origin);
    for (const std::string& path : c.paths) proxy.AddAllowedPath(path);

    bool allowed = !c.allowed;
    const std::vector<LogLine> lines = LoggedBy([&] { allowed = proxy.IsUrlAllowed(c.url); });
    EXPECT_EQ(allowed, c.allowed);
    if (c.logged.empty()) {
        EXPECT_TRUE(lines.empty());
    } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].function, "DvCallbackProxy::IsUrlAllowed");
        EXPECT_EQ(lines[0].message, c.logged);
        EXPECT_EQ(lines[0].source, "DvCallbackProxy");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UrlAllowList, testing::ValuesIn(kUrlCases),
                         [](const testing::TestParamInfo<UrlCase>& info) { return std::string(info.param.name); });

TEST(CallbackProxyAllowList, StoresOriginAndPathsLowerCased) {
    DvCallbackProxy proxy(kHangGuard);
    const std::vector<LogLine> lines = LoggedBy([&] {
        proxy.SetAllowedOrigin("HTTPS://Shop.Example.COM///");
        proxy.AddAllowedPath("/API/Print/");
        proxy.AddAllowedPath("");
    });
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].function, "DvCallbackProxy::SetAllowedOrigin");
    EXPECT_EQ(lines[0].message, "DvCallbackProxy::SetAllowedOrigin [https://shop.example.com]");
    EXPECT_EQ(lines[1].function, "DvCallbackProxy::AddAllowedPath");
    EXPECT_EQ(lines[1].message, "DvCallbackProxy::AddAllowedPath [/api/print/]");
    EXPECT_EQ(lines[2].message, "DvCallbackProxy::AddAllowedPath []");
    for (const LogLine& line : lines) EXPECT_EQ(line.source, "DvCallbackProxy");
}

TEST(CallbackProxyAllowList, LaterSessionReplacesOriginAndKeepsPaths) {
    DvCallbackProxy proxy(kHangGuard);
    proxy.SetAllowedOrigin("https://first.example");
    proxy.AddAllowedPath("/one/");

    proxy.SetAllowedOrigin("https://second.example");
    proxy.AddAllowedPath("/two/");
    EXPECT_FALSE(proxy.IsUrlAllowed("https://first.example/one/"));
    EXPECT_TRUE(proxy.IsUrlAllowed("https://second.example/one/"));
    EXPECT_TRUE(proxy.IsUrlAllowed("https://second.example/two/"));
    EXPECT_FALSE(proxy.IsUrlAllowed("https://second.example/three/"));

    proxy.SetAllowedOrigin("");
    EXPECT_FALSE(proxy.IsUrlAllowed("https://second.example/one/"));
}

// --------------------------------------------------------------------- queue

TEST(CallbackProxyQueue, HandsOutRequestsInOrderOnce) {
    DvCallbackProxy proxy(kHangGuard);
    EXPECT_FALSE(proxy.HasPendingRequests());

    proxy.EnqueueRequest(Request("a"));
    proxy.EnqueueRequest({"exe_closing", "", "CLOSE", "", ""});
    proxy.EnqueueRequest(Request("b"));
    EXPECT_TRUE(proxy.HasPendingRequests());

    CallbackRequest taken;
    ASSERT_TRUE(proxy.DequeueRequest(taken));
    EXPECT_EQ(taken.requestId, "a");
    EXPECT_EQ(taken.url, "https://shop.example.com/api/a");
    EXPECT_EQ(taken.method, "POST");
    EXPECT_EQ(taken.body, "body of a");
    EXPECT_EQ(taken.contentType, "application/json");
    ASSERT_TRUE(proxy.DequeueRequest(taken));
    EXPECT_EQ(taken.requestId, "exe_closing");
    EXPECT_EQ(taken.method, "CLOSE");
    EXPECT_TRUE(proxy.HasPendingRequests());
    ASSERT_TRUE(proxy.DequeueRequest(taken));
    EXPECT_EQ(taken.requestId, "b");
    EXPECT_FALSE(proxy.HasPendingRequests());

    CallbackRequest untouched{"keep", "u", "m", "b", "c"};
    EXPECT_FALSE(proxy.DequeueRequest(untouched));
    EXPECT_EQ(untouched.requestId, "keep");
    EXPECT_EQ(untouched.url, "u");
    EXPECT_EQ(untouched.contentType, "c");
}

// ----------------------------------------------------------------- responses

TEST(CallbackProxyResponses, LogsEachStepOfARequestsCourse) {
    DvCallbackProxy proxy(kHangGuard);
    CallbackResponse response;
    bool answered = false;
    const std::vector<LogLine> lines = LoggedBy([&] {
        proxy.EnqueueRequest(Request("r1"));
        CallbackRequest taken;
        proxy.DequeueRequest(taken);
        proxy.DequeueRequest(taken);  // empty: logs nothing
        proxy.HasPendingRequests();   // logs nothing
        proxy.SetResponse({"r1", 404, "not found", "gone"});
        answered = proxy.WaitForResponse("r1", response);
    });
    EXPECT_TRUE(answered);
    EXPECT_EQ(Messages(lines), (std::vector<std::string>{
                                   "DvCallbackProxy::EnqueueRequest id=[r1] url=[https://shop.example.com/api/r1]",
                                   "DvCallbackProxy::DequeueRequest id=[r1]",
                                   "DvCallbackProxy::SetResponse id=[r1] status=[404]",
                                   "DvCallbackProxy::WaitForResponse id=[r1] OK",
                               }));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].function, "DvCallbackProxy::EnqueueRequest");
    EXPECT_EQ(lines[1].function, "DvCallbackProxy::DequeueRequest");
    EXPECT_EQ(lines[2].function, "DvCallbackProxy::SetResponse");
    EXPECT_EQ(lines[3].function, "DvCallbackProxy::WaitForResponse");
}

TEST(CallbackProxyResponses, AnswerStoredBeforeTheWaitIsDeliveredOnce) {
    // A short time-out: the second wait must run out.
    DvCallbackProxy proxy(100ms);
    proxy.EnqueueRequest(Request("r1"));
    proxy.SetResponse({"r1", 500, "first", "e1"});
    proxy.SetResponse({"r1", 200, "second", ""});

    CallbackResponse response;
    ASSERT_TRUE(proxy.WaitForResponse("r1", response));
    EXPECT_EQ(response.requestId, "r1");
    EXPECT_EQ(response.httpStatus, 200);
    EXPECT_EQ(response.body, "second");
    EXPECT_EQ(response.error, "");

    CallbackResponse untouched{"keep", 1, "b", "e"};
    EXPECT_FALSE(proxy.WaitForResponse("r1", untouched));
    EXPECT_EQ(untouched.requestId, "keep");
    EXPECT_EQ(untouched.httpStatus, 1);
}

TEST(CallbackProxyResponses, TimeOutLeavesTheRequestQueuedAndDropsTheLateAnswer) {
    DvCallbackProxy proxy(100ms);
    proxy.EnqueueRequest(Request("r1"));

    CallbackResponse response;
    std::vector<LogLine> lines = LoggedBy([&] { EXPECT_FALSE(proxy.WaitForResponse("r1", response)); });
    EXPECT_EQ(Messages(lines), std::vector<std::string>{"DvCallbackProxy::WaitForResponse id=[r1] TIMEOUT"});

    // The request is still delivered to the next page...
    CallbackRequest taken;
    ASSERT_TRUE(proxy.DequeueRequest(taken));
    EXPECT_EQ(taken.requestId, "r1");

    // ...but nobody collects its answer any more, so it is not kept.
    lines = LoggedBy([&] { proxy.SetResponse({"r1", 200, "late", ""}); });
    EXPECT_EQ(Messages(lines), std::vector<std::string>{
                                   "DvCallbackProxy::SetResponse id=[r1] status=[200] dropped: no request waits for it"});
    EXPECT_FALSE(proxy.WaitForResponse("r1", response));
}

TEST(CallbackProxyResponses, AnswersToUnknownIdsAreNotKept) {
    DvCallbackProxy proxy(100ms);
    // Answers for ids nobody queued (made up, or for the closing notice)...
    proxy.EnqueueRequest({"exe_closing", "", "CLOSE", "", ""});
    proxy.SetResponse({"exe_closing", 200, "", ""});
    for (int i = 0; i < 10000; ++i) proxy.SetResponse({"made-up-" + std::to_string(i), 200, "x", ""});
    proxy.SetResponse({"future", 200, "early", ""});

    // ...are not there when a request with such an id comes later...
    proxy.EnqueueRequest(Request("future"));
    CallbackResponse response;
    EXPECT_FALSE(proxy.WaitForResponse("future", response));
    EXPECT_FALSE(proxy.WaitForResponse("exe_closing", response));

    // ...and do not stand in the way of real answers.
    proxy.EnqueueRequest(Request("real"));
    for (int i = 0; i < 1000; ++i) proxy.SetResponse({"made-up-" + std::to_string(i), 200, "x", ""});
    proxy.SetResponse({"real", 201, "real body", ""});
    ASSERT_TRUE(proxy.WaitForResponse("real", response));
    EXPECT_EQ(response.body, "real body");
}

TEST(CallbackProxyResponses, ConcurrentWaitersEachGetTheirOwnAnswer) {
    constexpr int kWaiters = 8;
    DvCallbackProxy proxy(kHangGuard);

    std::vector<CallbackResponse> received(kWaiters);
    std::vector<char> answered(kWaiters, 0);
    std::atomic<int> finished{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&, i] {
            const std::string id = "id-" + std::to_string(i);
            proxy.EnqueueRequest(Request(id));
            answered[i] = proxy.WaitForResponse(id, received[i]);
            ++finished;
        });
    }

    // The service thread's part: take every request, then answer them in
    // the reverse order, each waking all waiters.
    std::vector<std::string> ids;
    const auto giveUp = std::chrono::steady_clock::now() + kHangGuard;
    while (ids.size() < kWaiters && std::chrono::steady_clock::now() < giveUp) {
        CallbackRequest taken;
        if (proxy.DequeueRequest(taken)) {
            ids.push_back(taken.requestId);
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kWaiters));
    // Let the waiters get into their wait, so that each answer has to wake
    // the right one among them.
    std::this_thread::sleep_for(100ms);
    for (auto id = ids.rbegin(); id != ids.rend(); ++id) {
        proxy.SetResponse({*id, 200 + std::stoi(id->substr(3)), "answer for " + *id, ""});
    }
    // A waiter that sleeps through its answer would still find it at its
    // deadline; every waiter must be done long before that.
    const auto wakeGuard = std::chrono::steady_clock::now() + kHangGuard / 2;
    while (finished.load() < kWaiters && std::chrono::steady_clock::now() < wakeGuard) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(finished.load(), kWaiters) << "waiters still asleep although their answers were stored";
    for (std::thread& waiter : waiters) waiter.join();

    for (int i = 0; i < kWaiters; ++i) {
        const std::string id = "id-" + std::to_string(i);
        EXPECT_TRUE(answered[i]) << id;
        EXPECT_EQ(received[i].requestId, id);
        EXPECT_EQ(received[i].httpStatus, 200 + i);
        EXPECT_EQ(received[i].body, "answer for " + id);
    }
}

TEST(CallbackProxyResponses, WaiterWakesForAnAnswerThatComesWhileItWaits) {
    DvCallbackProxy proxy(kHangGuard);
    proxy.EnqueueRequest(Request("slow"));
    CallbackResponse response;
    bool answered = false;
    std::thread waiter([&] { answered = proxy.WaitForResponse("slow", response); });

    // Answers for other ids wake the waiter without ending its wait.
    std::this_thread::sleep_for(50ms);
    proxy.SetResponse({"other", 200, "", ""});
    proxy.EnqueueRequest(Request("neighbour"));
    proxy.SetResponse({"neighbour", 200, "not yours", ""});
    std::this_thread::sleep_for(50ms);
    proxy.SetResponse({"slow", 202, "yours", ""});
    waiter.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(response.body, "yours");
}

TEST(CallbackProxyResponses, ProcessWideProxyIsOneObject) {
    EXPECT_EQ(&TheCallbackProxy(), &TheCallbackProxy());
}

}  // namespace
