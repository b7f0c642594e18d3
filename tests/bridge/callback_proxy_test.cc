// The callback proxy: each session's allow-list, the posting of requests to
// the page mailbox, and the hand-over of the page's answers to waiting pipe
// clients, only from the page a request was sent to.
#include "broker/bridge/callback_proxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "broker/bridge/page_mailbox.h"
#include "tests/support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Answer = DvCallbackProxy::Answer;

// Long enough never to run out while a test works; a wait that hangs still
// ends the test.
constexpr auto kHangGuard = 20s;
// A wait that should end at once ends well within this.
constexpr auto kPromptly = kHangGuard / 4;

// Relay opens sessions 1 and 2 and no other. The posting test counts on 3 being closed, and
// SessionsNeverWidenEachOther opens 3 itself, so a further session shared by all tests needs
// another number.
constexpr SessionId kPage = 1;
constexpr SessionId kOther = 2;

using dvtest::LoggedBy;
using dvtest::LogLine;

// Keeps the order and any repeats, so comparing the result with a whole vector also checks how
// many lines were logged and in what order. The function and source fields are lost; tests that
// care about them read the LogLine itself.
std::vector<std::string> Messages(const std::vector<LogLine>& lines) {
    std::vector<std::string> messages;
    for (const LogLine& line : lines) messages.push_back(line.message);
    return messages;
}

// Matches a whole message, not a part of one. It serves where lines from more than one call may be
// captured together and only the presence of one of them matters.
bool Contains(const std::vector<std::string>& messages, const std::string& message) {
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

CallbackRequest Request(const std::string& id) {
    return {id, "https://shop.example.com/api/" + id, "POST", "body of " + id, "application/json"};
}

// A proxy with its mailbox, serving the open sessions kPage and kOther.
struct Relay {
    // The default time-out equals the hang guard, so a test that expects an answer is not cut
    // short by the proxy. Tests that need a wait to run out pass a short one, such as 100ms.
    explicit Relay(std::chrono::milliseconds responseTimeout = kHangGuard) : proxy(mailbox, responseTimeout) {
        proxy.OpenSession(kPage);
        proxy.OpenSession(kOther);
    }
    // Must stay declared above the proxy: members are built in this order and destroyed in
    // reverse, and the proxy is constructed with this mailbox and posts into it.
    PageMailbox mailbox;
    DvCallbackProxy proxy;
};

// WaitForResponse on a thread of its own.
class Waiter {
public:
    // The launch policy forces a real thread; a deferred task would not start until Result and
    // wait_for would never report a time-out. The id and the callback are captured by value
    // because the arguments may be temporaries. The proxy is captured by reference and must
    // outlive the Waiter, and the captured this means that a Waiter must not be moved while its
    // thread runs.
    Waiter(DvCallbackProxy& proxy, const std::string& requestId, std::function<bool()> waiterGone = {})
        : result_(std::async(std::launch::async, [this, &proxy, requestId, waiterGone] {
              return proxy.WaitForResponse(requestId, response_, waiterGone);
          })) {}

    // True only if the wait is still running when the time is up; it returns early with false if
    // the wait ends sooner. A time of 0ms just asks for the present state.
    bool StillWaitingAfter(std::chrono::milliseconds time) {
        return result_.wait_for(time) == std::future_status::timeout;
    }
    // The result of the wait, and how long it took from the call.
    bool Result(std::chrono::steady_clock::duration* took = nullptr) {
        const auto start = std::chrono::steady_clock::now();
        // Joins up with the waiting thread and hands on its return value. A future gives its
        // result once, so Result may be called only once for each Waiter.
        const bool result = result_.get();
        // Measured from the call of Result, not from the start of the wait, so a test can first
        // let the waiter sleep and then time only how fast it reacts to the event under test.
        if (took != nullptr) *took = std::chrono::steady_clock::now() - start;
        return result;
    }
    // Read it only after Result has returned. Until then the waiting thread may be writing to the
    // same object, and nothing but the future orders the two threads.
    const CallbackResponse& response() const { return response_; }

private:
    // Declared before result_ so that it exists when the thread starts and outlives it. The
    // destructor of a future from std::async blocks until the task is done, and result_ is
    // destroyed first, so the thread cannot write to a dead response.
    CallbackResponse response_;
    std::future<bool> result_;
};

// ---------------------------------------------------------------- allow-list

struct UrlCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only characters
    // that GoogleTest accepts there, in effect letters, digits and underscores.
    const char* name;
    const char* origin;  // nullptr: never set
    // Added in this order. The order matters when several entries match, because the log names the
    // first one that does.
    std::vector<std::string> paths;
    // A std::string rather than a char pointer, so that the Nul case can carry a zero byte in the
    // middle of the URL.
    std::string url;
    bool allowed;
    // Empty only for URLs allowed because the session has an origin but no path entries; every
    // other outcome in the table leaves exactly one line.
    std::string logged;  // the one IsUrlAllowed message, or empty for none
};

const std::string kOrigin = "HTTPS://Shop.Example.COM///";

// The rows also fix the order of the checks: a control character is reported even when no origin
// is set, and a dot segment is refused although /api/../admin begins with the listed /api/. After
// the origin, the URL must end or go on with a slash, question mark or hash, so
// shop.example.com.other and port 8080 fail despite the common beginning. Bytes 0x20 and 0x7f are
// refused while their neighbours 0x21, 0x7e and 0x80 pass.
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
    // A browser drops tabs and line breaks before it resolves a URL, so a
    // control character could hide a dot segment; the log shows each as \xNN,
    // so that no URL can break or forge a log line.
    {"TabHidesDotSegment", kOrigin.c_str(), {"/api/"}, "https://shop.example.com/api/.\t./admin", false,
     "DvCallbackProxy::IsUrlAllowed DENIED control character url=[https://shop.example.com/api/.\\x09./admin]"},
    {"LineBreakCannotForgeALogLine", kOrigin.c_str(), {"/api/"},
     "https://shop.example.com/api/x\r\n[DvZelBroker]::<Forged> line", false,
     "DvCallbackProxy::IsUrlAllowed DENIED control character "
     "url=[https://shop.example.com/api/x\\x0d\\x0a[dvzelbroker]::<forged>\\x20line]"},
    {"Blank", kOrigin.c_str(), {}, "https://shop.example.com/a b", false,
     "DvCallbackProxy::IsUrlAllowed DENIED control character url=[https://shop.example.com/a\\x20b]"},
    {"Nul", kOrigin.c_str(), {}, "https://shop.example.com/a\0b"s, false,
     "DvCallbackProxy::IsUrlAllowed DENIED control character url=[https://shop.example.com/a\\x00b]"},
    {"Del", kOrigin.c_str(), {}, "https://shop.example.com/a\x7f", false,
     "DvCallbackProxy::IsUrlAllowed DENIED control character url=[https://shop.example.com/a\\x7f]"},
    {"UnitSeparator", kOrigin.c_str(), {}, "https://shop.example.com/\x1f", false,
     "DvCallbackProxy::IsUrlAllowed DENIED control character url=[https://shop.example.com/\\x1f]"},
    {"ControlCharacterBeforeAnyOrigin", nullptr, {}, "\x01", false,
     "DvCallbackProxy::IsUrlAllowed DENIED control character url=[\\x01]"},
    {"NeighboursOfTheControlRangeAllowed", kOrigin.c_str(), {"/api/"}, "https://shop.example.com/api/!~\x80", true,
     "DvCallbackProxy::IsUrlAllowed ALLOWED path=[/api/]"},
};

// Carries no state. The test body builds its own Relay for each case, so an origin or path from
// one row cannot leak into the next.
class UrlAllowList : public testing::TestWithParam<UrlCase> {};

TEST_P(UrlAllowList, DecidesAndLogsWhy) {
    const UrlCase& c = GetParam();
    Relay relay;
    DvCallbackProxy& proxy = relay.proxy;
    // Leaving the call out and passing an empty origin are two different routes to the same
    // denial, and the table has a row for each.
    if (c.origin != nullptr) proxy.SetAllowedOrigin(kPage, c.origin);
    for (const std::string& path : c.paths) proxy.AddAllowedPath(kPage, path);

    // Starts as the opposite of the expected value, so the check below fails if the captured call
    // never assigns it.
    bool allowed = !c.allowed;
    const std::vector<LogLine> lines = LoggedBy([&] { allowed = proxy.IsUrlAllowed(kPage, c.url); });
    EXPECT_EQ(allowed, c.allowed);
    if (c.logged.empty()) {
        EXPECT_TRUE(lines.empty());
    } else {
        // An ASSERT, because the lines below index the vector and must not run when it is empty.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].function, "DvCallbackProxy::IsUrlAllowed");
        EXPECT_EQ(lines[0].message, c.logged);
        EXPECT_EQ(lines[0].source, "DvCallbackProxy");
    }
}

// The generator turns each row's name into the test's suffix, so a failure shows the case by name
// instead of by its index.
INSTANTIATE_TEST_SUITE_P(Cases, UrlAllowList, testing::ValuesIn(kUrlCases),
                         [](const testing::TestParamInfo<UrlCase>& info) { return std::string(info.param.name); });

// The normalised text can be seen only through the log here: the origin loses its case and all its
// trailing slashes, while a path loses its case but keeps its final slash. An empty path is logged
// as an entry too, not skipped; the EmptyPathMatchesAll row shows what it does.
TEST(CallbackProxyAllowList, StoresOriginAndPathsLowerCased) {
    Relay relay;
    const std::vector<LogLine> lines = LoggedBy([&] {
        relay.proxy.SetAllowedOrigin(kPage, "HTTPS://Shop.Example.COM///");
        relay.proxy.AddAllowedPath(kPage, "/API/Print/");
        relay.proxy.AddAllowedPath(kPage, "");
    });
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].function, "DvCallbackProxy::SetAllowedOrigin");
    EXPECT_EQ(lines[0].message, "DvCallbackProxy::SetAllowedOrigin [https://shop.example.com]");
    EXPECT_EQ(lines[1].function, "DvCallbackProxy::AddAllowedPath");
    EXPECT_EQ(lines[1].message, "DvCallbackProxy::AddAllowedPath [/api/print/]");
    EXPECT_EQ(lines[2].message, "DvCallbackProxy::AddAllowedPath []");
    for (const LogLine& line : lines) EXPECT_EQ(line.source, "DvCallbackProxy");
}

// Setting an origin overwrites the one before, whereas paths pile up. So after the second round
// /one/ is valid under second.example, and first.example is refused even for the path that was
// added with it.
TEST(CallbackProxyAllowList, RepeatedInitReplacesOriginAndKeepsPaths) {
    Relay relay;
    DvCallbackProxy& proxy = relay.proxy;
    proxy.SetAllowedOrigin(kPage, "https://first.example");
    proxy.AddAllowedPath(kPage, "/one/");

    proxy.SetAllowedOrigin(kPage, "https://second.example");
    proxy.AddAllowedPath(kPage, "/two/");
    EXPECT_FALSE(proxy.IsUrlAllowed(kPage, "https://first.example/one/"));
    EXPECT_TRUE(proxy.IsUrlAllowed(kPage, "https://second.example/one/"));
    EXPECT_TRUE(proxy.IsUrlAllowed(kPage, "https://second.example/two/"));
    EXPECT_FALSE(proxy.IsUrlAllowed(kPage, "https://second.example/three/"));

    // An empty origin shuts the session's list altogether: a URL that was allowed a moment ago is
    // denied although its path entry was never removed.
    proxy.SetAllowedOrigin(kPage, "");
    EXPECT_FALSE(proxy.IsUrlAllowed(kPage, "https://second.example/one/"));
}

// The two sessions get different origins and different paths, so each cross combination tells
// whether an origin or a path has been looked up in the wrong session. A session with no origin
// and kNoSession must be refused even for URLs that another session allows.
TEST(CallbackProxyAllowList, SessionsNeverWidenEachOther) {
    Relay relay;
    DvCallbackProxy& proxy = relay.proxy;
    constexpr SessionId kBare = 3;  // open, but its page set no origin
    proxy.OpenSession(kBare);
    proxy.SetAllowedOrigin(kPage, "https://page.example");
    proxy.AddAllowedPath(kPage, "/one/");
    proxy.SetAllowedOrigin(kOther, "https://other.example");
    proxy.AddAllowedPath(kOther, "/two/");

    struct Case {
        SessionId session;
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {kPage, "https://page.example/one/x", true},
        {kPage, "https://page.example/two/x", false},    // the other page's path
        {kPage, "https://other.example/two/x", false},   // the other page's origin
        {kOther, "https://other.example/two/x", true},
        {kOther, "https://other.example/one/x", false},
        {kOther, "https://page.example/one/x", false},
        {kBare, "https://page.example/one/x", false},
        {kBare, "https://other.example/two/x", false},
        {kNoSession, "https://page.example/one/x", false},
    };
    for (const Case& c : cases) {
        // The session and URL are streamed into the failure text because all the rows share this
        // one line.
        EXPECT_EQ(proxy.IsUrlAllowed(c.session, c.url), c.allowed) << "session " << c.session << " " << c.url;
    }

    // An ended session's allow-list is gone; the other's stays as it was.
    proxy.EndSession(kOther);
    const std::vector<LogLine> lines =
        LoggedBy([&] { EXPECT_FALSE(proxy.IsUrlAllowed(kOther, "https://other.example/two/x")); });
    // The same message as for a session that never set an origin: ending it leaves nothing behind
    // that could be told apart from that state.
    EXPECT_EQ(Messages(lines), std::vector<std::string>{"DvCallbackProxy::IsUrlAllowed DENIED (no origin set)"});
    EXPECT_TRUE(proxy.IsUrlAllowed(kPage, "https://page.example/one/x"));
    EXPECT_FALSE(proxy.IsUrlAllowed(kPage, "https://page.example/two/x"));
}

// Distinct paths "<stem>0", "<stem>1", ...
std::vector<std::string> Paths(const std::string& stem, std::size_t count) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < count; ++i) paths.push_back(stem + std::to_string(i));
    return paths;
}

// Takes the first list by value, so the caller's list is left alone and the copy can grow in
// place. Repeats are kept on purpose, as the cases below use them to check that they are counted
// once.
std::vector<std::string> Joined(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The question is how many distinct lower-cased paths the session would hold after the proposal,
// not how long the proposal is. With 1000 known paths, a proposal of those 1000 plus 24 new ones
// gives 1024 and fits; 25 new ones give 1025 and do not.
TEST(CallbackProxyAllowList, AllowedPathsFitCountsDistinctPathsAndBoundsTheirSize) {
    constexpr std::size_t kMax = DvCallbackProxy::kMaxAllowedPaths;
    constexpr std::size_t kBytes = DvCallbackProxy::kMaxAllowedPathBytes;
    // The cases contain the literals 1000 and 2000, which make sense only with these bounds. With
    // a bound below 1000, kMax - 1000 would wrap round to a huge unsigned count instead of going
    // negative.
    static_assert(kMax == 1024 && kBytes == 2048);
    struct Case {
        const char* name;
        // Put in one by one through AddAllowedPath before the question is asked, so repeats in
        // here show whether the list itself stores a path twice.
        std::vector<std::string> added;     // already in the session's list
        std::vector<std::string> proposed;  // given to AllowedPathsFit
        bool fits;
    };
    // The size rows sit on either side of the limit: a slash plus 2047 letters is 2048 bytes and
    // fits, a slash plus 2048 letters is 2049 and does not. One path that is too long refuses the
    // whole proposal, even beside a short one and even if the same path was added earlier.
    const Case cases[] = {
        {"none", {}, {}, true},
        {"all distinct, at the bound", {}, Paths("/p", kMax), true},
        {"all distinct, one beyond", {}, Paths("/p", kMax + 1), false},
        {"repeats counted once", {}, Joined(Paths("/p", kMax), {"/p0", "/p7", "/p0"}), true},
        {"repeats in other case counted once", {}, Joined(Paths("/p", kMax), {"/P0", "/P1"}), true},
        {"known paths counted once", Paths("/old", 1000), Joined(Paths("/old", 1000), Paths("/new", kMax - 1000)),
         true},
        {"known in other case counted once", {"/API/"}, Joined(Paths("/p", kMax - 1), {"/api/"}), true},
        {"known and new beyond the bound", Paths("/old", 1000), Paths("/new", kMax - 1000 + 1), false},
        {"adding a path twice stores it once", std::vector<std::string>(2000, "/same/"), Paths("/p", kMax - 1), true},
        {"full list takes no new path", Paths("/old", kMax), {"/new"}, false},
        {"full list takes its own paths", Paths("/old", kMax), {"/old0", "/OLD1"}, true},
        {"longest path", {}, {"/" + std::string(kBytes - 1, 'a')}, true},
        {"one byte too long", {}, {"/x", "/" + std::string(kBytes, 'a')}, false},
        {"too long even when known", {"/" + std::string(kBytes, 'a')}, {"/" + std::string(kBytes, 'a')}, false},
    };
    for (const Case& c : cases) {
        Relay relay;
        // A new Relay for each case keeps the lists apart, so the count starts from nothing but
        // this row's added paths.
        for (const std::string& path : c.added) relay.proxy.AddAllowedPath(kPage, path);
        // Another session's full list does not count against this one's.
        for (const std::string& path : Paths("/other", kMax)) relay.proxy.AddAllowedPath(kOther, path);
        EXPECT_EQ(relay.proxy.AllowedPathsFit(kPage, c.proposed), c.fits) << c.name;
    }
}

// The session's number is the same before and after, so this shows that EndSession drops the
// stored paths: the full list first refuses a single new path, then there is room for 1024 new
// ones.
TEST(CallbackProxyAllowList, EndedSessionStartsFromAnEmptyList) {
    Relay relay;
    for (const std::string& path : Paths("/old", DvCallbackProxy::kMaxAllowedPaths)) {
        relay.proxy.AddAllowedPath(kPage, path);
    }
    EXPECT_FALSE(relay.proxy.AllowedPathsFit(kPage, {"/new"}));
    relay.proxy.EndSession(kPage);
    EXPECT_TRUE(relay.proxy.AllowedPathsFit(kPage, Paths("/new", DvCallbackProxy::kMaxAllowedPaths)));
}

// ------------------------------------------------------------------- posting

TEST(CallbackProxyPosting, PostsRequestsAndNoticesToTheirSessionInOrder) {
    Relay relay;
    DvCallbackProxy& proxy = relay.proxy;
    // Opening the two sessions in Relay must post nothing, or the event count below would be off.
    EXPECT_TRUE(relay.mailbox.TakeAll().empty());

    EXPECT_TRUE(proxy.EnqueueRequest(kPage, Request("a")));
    // A closing notice, as the pipe server posts it, between the requests.
    relay.mailbox.Post(PageEvent{PageEvent::Kind::ClosingNotice, kPage, {}});
    EXPECT_TRUE(proxy.EnqueueRequest(kOther, Request("b")));
    EXPECT_TRUE(proxy.EnqueueRequest(kPage, Request("c")));
    // A session that is not open owns no requests: nothing is posted.
    EXPECT_FALSE(proxy.EnqueueRequest(3, Request("not open")));
    // Neither refused request may leave an event, which is why four events are expected below from
    // six attempts to post.
    EXPECT_FALSE(proxy.EnqueueRequest(kNoSession, Request("nobody's")));

    // One mailbox serves both sessions, and the events come out in the order they were posted, not
    // grouped by session: a, the notice, b, c.
    const std::vector<PageEvent> events = relay.mailbox.TakeAll();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].kind, PageEvent::Kind::CallbackRequest);
    EXPECT_EQ(events[0].session, kPage);
    EXPECT_EQ(events[0].request.requestId, "a");
    EXPECT_EQ(events[0].request.url, "https://shop.example.com/api/a");
    EXPECT_EQ(events[0].request.method, "POST");
    EXPECT_EQ(events[0].request.body, "body of a");
    EXPECT_EQ(events[0].request.contentType, "application/json");
    EXPECT_EQ(events[1].kind, PageEvent::Kind::ClosingNotice);
    EXPECT_EQ(events[1].session, kPage);
    EXPECT_EQ(events[2].kind, PageEvent::Kind::CallbackRequest);
    EXPECT_EQ(events[2].session, kOther);
    EXPECT_EQ(events[2].request.requestId, "b");
    EXPECT_EQ(events[3].session, kPage);
    EXPECT_EQ(events[3].request.requestId, "c");
    // Taking the events empties the mailbox, so an event is handed out once.
    EXPECT_TRUE(relay.mailbox.TakeAll().empty());

    // Each is taken for sending only by the session it was posted to.
    EXPECT_FALSE(proxy.DequeueRequest(kOther, "a"));
    // The mailbox is already empty here, so the proxy answers from its own record of requests.
    // That makes DequeueRequest the last check before sending: a true result means that the
    // request is still wanted and belongs to this session.
    EXPECT_TRUE(proxy.DequeueRequest(kPage, "a"));
    // The refusal must not use the request up, since its own session takes it on the next line.
    EXPECT_FALSE(proxy.DequeueRequest(kPage, "b"));
    EXPECT_TRUE(proxy.DequeueRequest(kOther, "b"));
    EXPECT_FALSE(proxy.DequeueRequest(kPage, "not open"));
}

// ----------------------------------------------------------------- responses

TEST(CallbackProxyResponses, LogsEachStepOfARequestsCourse) {
    Relay relay;
    DvCallbackProxy& proxy = relay.proxy;
    CallbackResponse response;
    bool answered = false;
    // The whole course runs on one thread. That works because the answer is stored before
    // WaitForResponse is called, so the wait finds it and returns without sleeping.
    const std::vector<LogLine> lines = LoggedBy([&] {
        proxy.EnqueueRequest(kPage, Request("r1"));
        relay.mailbox.TakeAll();  // logs nothing
        proxy.DequeueRequest(kPage, "r1");
        proxy.DequeueRequest(kPage, "unknown");
        // A 404 with an error text is still an answer from the page, so the wait reports true;
        // false is kept for requests that got no answer.
        proxy.SetResponse(kPage, {"r1", 404, "not found", "gone"});
        answered = proxy.WaitForResponse("r1", response);
    });
    EXPECT_TRUE(answered);
    // Comparing the full sequence also proves that no step logs a second line and that TakeAll
    // adds none.
    EXPECT_EQ(Messages(lines),
              (std::vector<std::string>{
                  "DvCallbackProxy::EnqueueRequest id=[r1] url=[https://shop.example.com/api/r1]",
                  "DvCallbackProxy::DequeueRequest id=[r1]",
                  "DvCallbackProxy::DequeueRequest id=[unknown] withdrawn: nobody waits for it",
                  "DvCallbackProxy::SetResponse id=[r1] status=[404]",
                  "DvCallbackProxy::WaitForResponse id=[r1] OK",
              }));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].function, "DvCallbackProxy::EnqueueRequest");
    EXPECT_EQ(lines[1].function, "DvCallbackProxy::DequeueRequest");
    EXPECT_EQ(lines[3].function, "DvCallbackProxy::SetResponse");
    EXPECT_EQ(lines[4].function, "DvCallbackProxy::WaitForResponse");
}

// Until a waiter collects it, an answer may be replaced, and the last one counts: the wait gets
// status 200 and "second", with the error "e1" of the first answer gone too. Collecting it ends
// the request, so later answers to the same id find nobody.
TEST(CallbackProxyResponses, AnswerStoredBeforeTheWaitIsDeliveredOnce) {
    // A short time-out: the second wait must run out.
    Relay relay(100ms);
    DvCallbackProxy& proxy = relay.proxy;
    proxy.EnqueueRequest(kPage, Request("r1"));
    proxy.DequeueRequest(kPage, "r1");
    EXPECT_EQ(proxy.SetResponse(kPage, {"r1", 500, "first", "e1"}), Answer::Stored);
    EXPECT_EQ(proxy.SetResponse(kPage, {"r1", 200, "second", ""}), Answer::Stored);

    CallbackResponse response;
    ASSERT_TRUE(proxy.WaitForResponse("r1", response));
    EXPECT_EQ(response.requestId, "r1");
    EXPECT_EQ(response.httpStatus, 200);
    EXPECT_EQ(response.body, "second");
    EXPECT_EQ(response.error, "");

    // Filled with marker values to show that a wait without an answer leaves the caller's response
    // as it was.
    CallbackResponse untouched{"keep", 1, "b", "e"};
    EXPECT_FALSE(proxy.WaitForResponse("r1", untouched));
    EXPECT_EQ(untouched.requestId, "keep");
    EXPECT_EQ(untouched.httpStatus, 1);
    EXPECT_EQ(proxy.SetResponse(kPage, {"r1", 200, "third", ""}), Answer::NobodyWaits);
}

// The time-out removes the proxy's record but does not pull the event out of the mailbox. The
// sender therefore has to ask DequeueRequest for each event it takes, or it would send a request
// whose client has already been told that it failed.
TEST(CallbackProxyResponses, TimeOutWithdrawsTheRequestAndDropsTheLateAnswer) {
    Relay relay(100ms);
    DvCallbackProxy& proxy = relay.proxy;
    proxy.EnqueueRequest(kPage, Request("r1"));

    CallbackResponse response;
    std::vector<LogLine> lines = LoggedBy([&] { EXPECT_FALSE(proxy.WaitForResponse("r1", response)); });
    EXPECT_EQ(Messages(lines), std::vector<std::string>{"DvCallbackProxy::WaitForResponse id=[r1] TIMEOUT"});

    // Posted before the time-out, but nobody waits for it now: not to be sent...
    EXPECT_EQ(relay.mailbox.TakeAll().size(), 1u);
    EXPECT_FALSE(proxy.DequeueRequest(kPage, "r1"));

    // ...and an answer, should one come, is not kept.
    lines = LoggedBy([&] { EXPECT_EQ(proxy.SetResponse(kPage, {"r1", 200, "late", ""}), Answer::NobodyWaits); });
    EXPECT_EQ(Messages(lines), std::vector<std::string>{
                                   "DvCallbackProxy::SetResponse id=[r1] status=[200] dropped: no request waits for it"});
    // Waits on the same id once more to prove that the late answer was not put aside for a later
    // caller.
    EXPECT_FALSE(proxy.WaitForResponse("r1", response));
}

TEST(CallbackProxyResponses, AnswersToUnknownIdsAreNotKept) {
    Relay relay(100ms);
    DvCallbackProxy& proxy = relay.proxy;
    // Answers for ids nobody queued (made up, or the closing notice's)...
    EXPECT_EQ(proxy.SetResponse(kPage, {"exe_closing", 200, "", ""}), Answer::NobodyWaits);
    // Many different ids, so that storing such answers would fill memory with entries that no wait
    // ever collects.
    for (int i = 0; i < 10000; ++i) proxy.SetResponse(kPage, {"made-up-" + std::to_string(i), 200, "x", ""});
    EXPECT_EQ(proxy.SetResponse(kPage, {"future", 200, "early", ""}), Answer::NobodyWaits);

    // ...are not there when a request with such an id comes later...
    proxy.EnqueueRequest(kPage, Request("future"));
    // Takes the request for sending so that the missing answer is the only reason left for the
    // wait to fail. Had the early answer been kept, the wait would now return it.
    proxy.DequeueRequest(kPage, "future");
    CallbackResponse response;
    EXPECT_FALSE(proxy.WaitForResponse("future", response));
    EXPECT_FALSE(proxy.WaitForResponse("exe_closing", response));

    // ...and do not stand in the way of real answers.
    proxy.EnqueueRequest(kPage, Request("real"));
    proxy.DequeueRequest(kPage, "real");
    for (int i = 0; i < 1000; ++i) proxy.SetResponse(kPage, {"made-up-" + std::to_string(i), 200, "x", ""});
    // Stored although a thousand answers to other ids arrived between sending and this one; they
    // must neither displace the request nor use up room that its answer needs.
    EXPECT_EQ(proxy.SetResponse(kPage, {"real", 201, "real body", ""}), Answer::Stored);
    ASSERT_TRUE(proxy.WaitForResponse("real", response));
    EXPECT_EQ(response.body, "real body");
}

// Each thread posts a request and sleeps on its own id while the test thread plays the page. It
// checks that an answer reaches the thread waiting for that id and that no wake-up is lost among
// eight sleepers.
TEST(CallbackProxyResponses, ConcurrentWaitersEachGetTheirOwnAnswer) {
    constexpr int kWaiters = 8;
    Relay relay;
    DvCallbackProxy& proxy = relay.proxy;

    // Sized before the threads start and never resized, so each thread can write to its own
    // element without a lock.
    std::vector<CallbackResponse> received(kWaiters);
    // Holds char rather than bool because vector<bool> packs its elements into shared words, and
    // threads writing neighbouring flags would then race.
    std::vector<char> answered(kWaiters, 0);
    std::atomic<int> finished{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        // The index is captured by value, since the loop goes on changing its own copy while the
        // threads run.
        waiters.emplace_back([&, i] {
            const std::string id = "id-" + std::to_string(i);
            proxy.EnqueueRequest(kPage, Request(id));
            answered[i] = proxy.WaitForResponse(id, received[i]);
            // Counted only after the wait has returned, so the test thread can see progress
            // without joining a thread that may still be asleep.
            ++finished;
        });
    }

    // The service thread's part: take every posted request for sending,
    // then answer them in the reverse order, each waking all waiters.
    std::vector<std::string> ids;
    const auto giveUp = std::chrono::steady_clock::now() + kHangGuard;
    // Requests arrive whenever the threads get to run, so one look at the mailbox may find only
    // some of them. The deadline turns a lost request into a failure instead of an endless loop.
    while (ids.size() < kWaiters && std::chrono::steady_clock::now() < giveUp) {
        const std::vector<PageEvent> events = relay.mailbox.TakeAll();
        for (const PageEvent& event : events) {
            EXPECT_EQ(event.session, kPage);
            // This step is needed and not only bookkeeping: an answer is refused until the request
            // has been taken by its own session.
            if (proxy.DequeueRequest(kPage, event.request.requestId)) ids.push_back(event.request.requestId);
        }
        if (events.empty()) std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kWaiters));
    // Let the waiters get into their wait, so that each answer has to wake
    // the right one among them.
    std::this_thread::sleep_for(100ms);
    for (auto id = ids.rbegin(); id != ids.rend(); ++id) {
        // Skips the three characters "id-" and adds the number to 200, so "id-5" is answered with
        // 205. The final loop expects 200 + i, so a mix-up between waiters shows in the status as
        // well as in the body.
        proxy.SetResponse(kPage, {*id, 200 + std::stoi(id->substr(3)), "answer for " + *id, ""});
    }
    // A waiter that sleeps through its answer would still find it at its
    // deadline; every waiter must be done long before that.
    const auto wakeGuard = std::chrono::steady_clock::now() + kHangGuard / 2;
    while (finished.load() < kWaiters && std::chrono::steady_clock::now() < wakeGuard) {
        std::this_thread::sleep_for(1ms);
    }
    // An EXPECT rather than an ASSERT, so that the threads are still joined below when it fails;
    // destroying a joinable std::thread would end the whole program.
    EXPECT_EQ(finished.load(), kWaiters) << "waiters still asleep although their answers were stored";
    // The results are read only after the join, which makes the threads' plain writes to received
    // and answered visible here.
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
    Relay relay;
    DvCallbackProxy& proxy = relay.proxy;
    proxy.EnqueueRequest(kPage, Request("slow"));
    proxy.DequeueRequest(kPage, "slow");
    Waiter waiter(proxy, "slow");

    // Answers for other ids wake the waiter without ending its wait.
    std::this_thread::sleep_for(50ms);
    // This id was never queued, so its answer is dropped. The neighbour's answer below is really
    // stored, which is the harder case: the waiter must look for its own id and not merely for
    // some new answer.
    proxy.SetResponse(kPage, {"other", 200, "", ""});
    proxy.EnqueueRequest(kPage, Request("neighbour"));
    proxy.DequeueRequest(kPage, "neighbour");
    proxy.SetResponse(kPage, {"neighbour", 200, "not yours", ""});
    EXPECT_TRUE(waiter.StillWaitingAfter(50ms));
    proxy.SetResponse(kPage, {"slow", 202, "yours", ""});
    std::chrono::steady_clock::duration took{};
    EXPECT_TRUE(waiter.Result(&took));
    // The bound is 5s against a time-out of 20s, so a waiter that missed its wake-up and found the
    // answer only at its deadline would fail here.
    EXPECT_LT(took, kPromptly);
    EXPECT_EQ(waiter.response().body, "yours");
}

// An answer counts only from the page its request was sent to: a page that
// learnt or guessed another's request id cannot answer in its place, nor
// answer before the request has left.
TEST(CallbackProxyResponses, AnswerFromAnotherPageOrBeforeSendingIsRefused) {
    struct Case {
        const char* name;
        SessionId takenBy;  // which session's writeable turn takes the request first; kNoSession: none
        // The session whose answer must be refused. The request itself belongs to kPage in every
        // case.
        SessionId answeredBy;
    };
    const Case cases[] = {
        {"other page, after sending", kPage, kOther},
        {"same page, before sending", kNoSession, kPage},
        {"other page, before sending", kNoSession, kOther},
        {"other page tried to take it", kOther, kOther},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Relay relay;
        DvCallbackProxy& proxy = relay.proxy;
        ASSERT_TRUE(proxy.EnqueueRequest(kPage, Request("r")));
        Waiter waiter(proxy, "r");
        if (c.takenBy != kNoSession) {
            // Taking works only for the owner, so a failed attempt by kOther must leave the
            // request counted as not sent.
            EXPECT_EQ(proxy.DequeueRequest(c.takenBy, "r"), c.takenBy == kPage);
        }

        // The status 299 and the body "forged" occur nowhere else in the test, so they would be
        // recognised at once if they reached the waiter.
        EXPECT_EQ(proxy.SetResponse(c.answeredBy, {"r", 299, "forged", ""}), Answer::NotSentToThisPage);
        // A refused answer must not end the wait either: the request stays open for the right
        // page.
        EXPECT_TRUE(waiter.StillWaitingAfter(50ms));

        // In the first case kPage has already taken the request, so this also shows that its owner
        // may take it again while it is open. In the others this is the step that makes the next
        // answer acceptable.
        ASSERT_TRUE(proxy.DequeueRequest(kPage, "r"));
        EXPECT_EQ(proxy.SetResponse(kPage, {"r", 200, "right", ""}), Answer::Stored);
        ASSERT_TRUE(waiter.Result());
        EXPECT_EQ(waiter.response().httpStatus, 200);
        EXPECT_EQ(waiter.response().body, "right");
    }
}

// ------------------------------------------------------------ withdrawal

TEST(CallbackProxyWithdrawal, EndSessionWithdrawsItsRequestsAndWakesTheirWaitersAtOnce) {
    Relay relay;
    DvCallbackProxy& proxy = relay.proxy;
    // Three requests cover the states that matter when kPage ends: one sent with a thread waiting,
    // one posted but not yet taken, and one of another session that must live on.
    ASSERT_TRUE(proxy.EnqueueRequest(kPage, Request("sent")));
    ASSERT_TRUE(proxy.EnqueueRequest(kPage, Request("unsent")));
    ASSERT_TRUE(proxy.EnqueueRequest(kOther, Request("neighbour")));
    ASSERT_TRUE(proxy.DequeueRequest(kPage, "sent"));
    ASSERT_TRUE(proxy.DequeueRequest(kOther, "neighbour"));
    Waiter sent(proxy, "sent");
    Waiter neighbour(proxy, "neighbour");
    EXPECT_TRUE(sent.StillWaitingAfter(50ms));

    std::chrono::steady_clock::duration took{};
    bool answered = true;
    // Result is called inside the capture because the WITHDRAWN line is written by the waiting
    // thread; a capture around EndSession alone could close before that line appears.
    const std::vector<LogLine> lines = LoggedBy([&] {
        proxy.EndSession(kPage);
        answered = sent.Result(&took);
    });
    EXPECT_FALSE(answered);
    EXPECT_LT(took, kPromptly);
    // Looks for one message among the captured lines instead of comparing them all, since ending
    // the session may log lines of its own.
    EXPECT_TRUE(Contains(Messages(lines), "DvCallbackProxy::WaitForResponse id=[sent] WITHDRAWN: its page has gone"));

    // What was posted but not sent yet is not to be sent, and its wait, when
    // it begins only now, ends at once.
    EXPECT_FALSE(proxy.DequeueRequest(kPage, "unsent"));
    CallbackResponse untouched{"keep", 1, "", ""};
    const auto start = std::chrono::steady_clock::now();
    // The withdrawal has to be remembered for a request whose wait has not begun yet. Otherwise
    // its client would sit out the full 20s for a page that is gone.
    EXPECT_FALSE(proxy.WaitForResponse("unsent", untouched));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptly);
    EXPECT_EQ(untouched.requestId, "keep");

    // The ended page's answers are dropped, and it owns no new requests.
    EXPECT_EQ(proxy.SetResponse(kPage, {"sent", 200, "late", ""}), Answer::NobodyWaits);
    // Throws away the events posted earlier in the test, so that the emptiness check below speaks
    // only for the refused request.
    relay.mailbox.TakeAll();
    EXPECT_FALSE(proxy.EnqueueRequest(kPage, Request("after the end")));
    EXPECT_TRUE(relay.mailbox.TakeAll().empty());

    // The other session's request is still served.
    EXPECT_TRUE(neighbour.StillWaitingAfter(0ms));
    // Stored shows that ending kPage neither withdrew the neighbour's request nor forgot that it
    // had been sent.
    EXPECT_EQ(proxy.SetResponse(kOther, {"neighbour", 200, "still served", ""}), Answer::Stored);
    ASSERT_TRUE(neighbour.Result());
    EXPECT_EQ(neighbour.response().body, "still served");
}

// A client that leaves is noticed by asking the callback during the wait, since nothing else wakes
// the waiter. Both rounds must end alike, because the withdrawal has to work before and after the
// page has taken the request.
TEST(CallbackProxyWithdrawal, WaiterThatGoesAwayWithdrawsItsRequest) {
    for (const bool sentFirst : {false, true}) {
        SCOPED_TRACE(sentFirst ? "sent before the waiter went" : "not sent yet");
        Relay relay;
        DvCallbackProxy& proxy = relay.proxy;
        ASSERT_TRUE(proxy.EnqueueRequest(kPage, Request("r")));
        if (sentFirst) {
            ASSERT_TRUE(proxy.DequeueRequest(kPage, "r"));
        }
        // Atomic because the callback runs on the waiter's thread while the test thread sets and
        // reads these values. They are declared before the Waiter, whose callback refers to them,
        // so they are still alive when its destructor waits for the thread.
        std::atomic<bool> gone{false};
        std::atomic<int> asked{0};
        Waiter waiter(proxy, "r", [&] {
            ++asked;
            return gone.load();
        });
        EXPECT_TRUE(waiter.StillWaitingAfter(50ms));
        gone = true;

        std::chrono::steady_clock::duration took{};
        bool answered = true;
        const std::vector<LogLine> lines = LoggedBy([&] { answered = waiter.Result(&took); });
        EXPECT_FALSE(answered);
        // Asked again while waiting, not only when the wait began.
        EXPECT_GE(asked.load(), 2);
        // The waiter may have asked just before the flag was set, so up to one full check interval
        // can pass before it asks again; kPromptly is the allowance on top of that.
        EXPECT_LT(took, DvCallbackProxy::kWaiterCheckInterval + kPromptly);
        EXPECT_EQ(Messages(lines),
                  std::vector<std::string>{"DvCallbackProxy::WaitForResponse id=[r] WITHDRAWN: the client went away"});

        // Neither sent afterwards nor answered.
        EXPECT_FALSE(proxy.DequeueRequest(kPage, "r"));
        // The same result as after a time-out or an ended page: once the request is withdrawn, an
        // answer has nowhere to go, whichever way the wait ended.
        EXPECT_EQ(proxy.SetResponse(kPage, {"r", 200, "late", ""}), Answer::NobodyWaits);
    }
}

}  // namespace
