// The print server's queues through libcups; see print_server.h.
#include "platform/print_server.h"

#include <cups/cups.h>
#include <dlfcn.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/debug_output.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Far more queues than any office lists; the rest are left out.
constexpr std::size_t kMaxQueues = 4096;
// Longer texts are cut; the printer list cuts its fields far shorter.
constexpr std::size_t kMaxText = 1024;
// How often a wait for the server looks at the deadline, in seconds.
constexpr double kPollSeconds = 0.05;
// The most of an answer that is read; a larger one is not a list of queues
// worth waiting for.
constexpr std::size_t kMaxAnswerBytes = 8 * 1024 * 1024;

struct CloseHttp {
    void operator()(http_t* http) const { httpClose(http); }
};
struct DeleteIpp {
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};

// Ends the connection's traffic at the deadline, whatever step it is in.
// libcups checks the deadline only when the server has been silent for a
// while, so a server that sends a byte now and then would hold a read for as
// long as it likes; at the deadline this shuts the socket down from a thread
// of its own, and the read that waits returns at once. Destroyed (and its
// thread joined) before the connection is closed, so the descriptor it shuts
// down is still the connection's.
class DeadlineCut {
public:
    DeadlineCut(int fd, Clock::time_point deadline)
        : thread_([this, fd, deadline] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!wake_.wait_until(lock, deadline, [this] { return done_; })) ::shutdown(fd, SHUT_RDWR);
          }) {}
    ~DeadlineCut() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    DeadlineCut(const DeadlineCut&) = delete;
    DeadlineCut& operator=(const DeadlineCut&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;  // under mutex_
    std::thread thread_;  // last: it starts once the rest is there
};

// libcups asks this whether to go on waiting for the server.
int BeforeDeadline(http_t* /*http*/, void* deadline) {
    return Clock::now() < *static_cast<const Clock::time_point*>(deadline) ? 1 : 0;
}

// A server that asks for a password gets none: a listing must never wait on
// a prompt.
const char* NoPassword(const char* /*prompt*/, http_t* /*http*/, const char* /*method*/, const char* /*resource*/,
                       void* /*data*/) {
    return nullptr;
}

std::string Text(ipp_attribute_t* attribute) {
    const char* text = ippGetString(attribute, 0, nullptr);
    if (text == nullptr) return "";
    const std::string_view view(text);
    return std::string(view.substr(0, kMaxText));
}

bool IsTextTag(ipp_tag_t tag) {
    tag = static_cast<ipp_tag_t>(tag & IPP_TAG_CUPS_MASK);
    return tag == IPP_TAG_NAME || tag == IPP_TAG_TEXT || tag == IPP_TAG_NAMELANG || tag == IPP_TAG_TEXTLANG ||
           tag == IPP_TAG_URI;
}

// The printers of a CUPS-Get-Printers response, one attribute group each.
std::vector<PrintServerQueue> QueuesOf(ipp_t* response) {
    std::vector<PrintServerQueue> queues;
    PrintServerQueue current;
    int type = 0;
    const auto finish = [&] {
        if (!current.name.empty() && (type & CUPS_PRINTER_CLASS) == 0 && queues.size() < kMaxQueues) {
            current.remote = (type & CUPS_PRINTER_REMOTE) != 0;
            queues.push_back(std::move(current));
        }
        current = {};
        type = 0;
    };
    for (ipp_attribute_t* attribute = ippFirstAttribute(response); attribute != nullptr;
         attribute = ippNextAttribute(response)) {
        const char* name = ippGetName(attribute);
        if (ippGetGroupTag(attribute) != IPP_TAG_PRINTER || name == nullptr) {
            finish();
            continue;
        }
        const std::string_view attributeName(name);
        const ipp_tag_t tag = ippGetValueTag(attribute);
        if (attributeName == "printer-type" && (tag == IPP_TAG_ENUM || tag == IPP_TAG_INTEGER)) {
            type = ippGetInteger(attribute, 0);
        } else if (!IsTextTag(tag)) {
            continue;
        } else if (attributeName == "printer-name") {
            current.name = Text(attribute);
        } else if (attributeName == "printer-make-and-model") {
            current.makeAndModel = Text(attribute);
        } else if (attributeName == "device-uri") {
            current.deviceUri = Text(attribute);
        }
    }
    finish();
    return queues;
}

struct Exchange {
    std::unique_ptr<ipp_t, DeleteIpp> response;  // null when there is none
    std::string failure;                         // why, when there is none
    bool late = false;                           // none came before the deadline
};

// Reads the body of the answer into `body`, no more than kMaxAnswerBytes:
// the reads are large and the parse comes after, so the bound is met fast.
// "" when the body was read to its end, else why not.
std::string ReadBody(http_t* http, std::string& body) {
    char chunk[64 * 1024];
    for (;;) {
        const std::size_t room = kMaxAnswerBytes + 1 - body.size();
        const ssize_t got = httpRead2(http, chunk, std::min(sizeof chunk, room));
        if (got < 0) return "the answer broke off";
        if (got == 0) return "";
        body.append(chunk, static_cast<std::size_t>(got));
        if (body.size() > kMaxAnswerBytes) {
            return "an answer of more than " + std::to_string(kMaxAnswerBytes / (1024 * 1024)) + " MiB";
        }
    }
}

// The read body as ippReadIO's source, which must fill each request whole.
struct BodyReader {
    const std::string& body;
    std::size_t at = 0;
};

ssize_t ReadFromBody(void* context, ipp_uchar_t* buffer, std::size_t bytes) {
    BodyReader& reader = *static_cast<BodyReader*>(context);
    const std::size_t count = std::min(bytes, reader.body.size() - reader.at);
    std::memcpy(buffer, reader.body.data() + reader.at, count);
    reader.at += count;
    return static_cast<ssize_t>(count);
}

// Posts `request` and reads the answer, waiting for its first byte no longer
// than `deadline`. (cupsDoRequest would first wait a second for "100
// Continue" from a server that says nothing.) Later waits end at the same
// deadline: the connection's timeout callback ends a silence, the caller's
// DeadlineCut a trickle.
Exchange Ask(http_t* http, ipp_t* request, Clock::time_point deadline) {
    Exchange out;
    httpClearFields(http);
    httpSetField(http, HTTP_FIELD_CONTENT_TYPE, "application/ipp");
    httpSetLength(http, ippLength(request));
    if (httpPost(http, "/") != 0) {
        out.failure = "the request could not be sent";
        return out;
    }
    for (ipp_state_t state = IPP_STATE_IDLE; state != IPP_STATE_DATA;) {
        state = ippWrite(http, request);
        if (state == IPP_STATE_ERROR) {
            out.failure = "the request could not be sent";
            return out;
        }
    }
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            out.late = true;
            return out;
        }
        if (httpWait(http, static_cast<int>(left.count())) != 0) break;
    }
    http_status_t status = HTTP_STATUS_CONTINUE;
    while (status == HTTP_STATUS_CONTINUE) status = httpUpdate(http);
    // The body of a refusal is not read: the connection is closed next.
    if (status != HTTP_STATUS_OK) {
        out.failure = status == HTTP_STATUS_ERROR ? "the connection broke off" : "HTTP " + std::to_string(status);
        return out;
    }
    std::string body;
    out.failure = ReadBody(http, body);
    if (!out.failure.empty()) return out;
    std::unique_ptr<ipp_t, DeleteIpp> response(ippNew());
    BodyReader reader{body};
    for (ipp_state_t state = IPP_STATE_IDLE; state != IPP_STATE_DATA;) {
        state = ippReadIO(&reader, ReadFromBody, 1, nullptr, response.get());
        if (state == IPP_STATE_ERROR) {
            out.failure = "the answer broke off";
            return out;
        }
    }
    out.response = std::move(response);
    return out;
}

// libcups keeps per-thread state whose destructor runs when a thread that
// used it ends. Loaded with a library that is unloaded again (the
// printer-check library is, after each command), it would be gone by then;
// once asked, it stays loaded for the life of the process.
void KeepLibcupsLoaded() {
    static std::once_flag once;
    std::call_once(once, [] {
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(&cupsServer), &info) == 0 || info.dli_fname == nullptr) return;
        // Adds a reference that is never dropped, and marks the library as never to be unloaded.
        ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    });
}

void ReportAbsent(std::string_view server, std::string_view why) {
    DebugOutput("print server " + std::string(server) + " " + std::string(why) + "; only the registry's printers are listed");
}

}  // namespace

std::optional<std::vector<PrintServerQueue>> ListPrintServerQueues(std::chrono::milliseconds bound) {
    const Clock::time_point deadline = Clock::now() + bound;
    KeepLibcupsLoaded();
    cupsSetPasswordCB2(NoPassword, nullptr);
    // libcups keeps the server it found per thread; forgetting it makes each
    // listing follow the current CUPS_SERVER and client.conf.
    cupsSetServer(nullptr);
    const char* serverName = cupsServer();
    const std::string server = serverName != nullptr ? serverName : "";
    // A missing socket or a refused connection fails at once; only a server
    // that does not even accept within the bound is worth a line.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    std::unique_ptr<http_t, CloseHttp> http(httpConnect2(server.c_str(), ippPort(), nullptr, AF_UNSPEC,
                                                         cupsEncryption(), 1,
                                                         static_cast<int>(std::max<long long>(left.count(), 1)),
                                                         nullptr));
    if (http == nullptr) {
        if (Clock::now() >= deadline) ReportAbsent(server, "did not accept within " + std::to_string(bound.count()) + " ms");
        return std::nullopt;
    }
    httpSetTimeout(http.get(), kPollSeconds, BeforeDeadline, const_cast<Clock::time_point*>(&deadline));
    const DeadlineCut cut(httpGetFd(http.get()), deadline);

    static const char* const kAttributes[] = {"printer-name", "printer-make-and-model", "device-uri", "printer-type"};
    const std::unique_ptr<ipp_t, DeleteIpp> request(ippNewRequest(IPP_OP_CUPS_GET_PRINTERS));
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kAttributes)), nullptr, kAttributes);
    Exchange exchange = Ask(http.get(), request.get(), deadline);
    if (!exchange.response) {
        ReportAbsent(server, exchange.late || Clock::now() >= deadline
                                 ? "did not answer within " + std::to_string(bound.count()) + " ms"
                                 : "did not list its printers (" + exchange.failure + ")");
        return std::nullopt;
    }
    const ipp_status_t status = ippGetStatusCode(exchange.response.get());
    // A server without printers answers "not found".
    if (status == IPP_STATUS_ERROR_NOT_FOUND) return std::vector<PrintServerQueue>();
    if (status > IPP_STATUS_OK_CONFLICTING) {
        ReportAbsent(server, "did not list its printers (" + std::string(ippErrorString(status)) + ")");
        return std::nullopt;
    }
    const std::unique_ptr<ipp_t, DeleteIpp>& response = exchange.response;
    return QueuesOf(response.get());
}

}  // namespace platform
