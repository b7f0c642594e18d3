// NormalizeOrigin and DvCallbackProxy::IsUrlAllowed. The input is lines: the
// origin, then allowed paths, and the URL to check last. The allow-list is
// one session's; a second session, open but without one, must allow nothing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "broker/bridge/callback_proxy.h"
#include "broker/bridge/page_mailbox.h"
#include "broker/session/origin.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = input.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(input.substr(start, end - start));
    }
    lines.push_back(input.substr(start));

    // The normal form never grows and has no upper-case letter.
    for (const std::string& line : lines) {
        const std::string normal = NormalizeOrigin(line);
        if (normal.size() > line.size() || normal != platform::ToLowerAscii(normal)) std::abort();
    }

    constexpr SessionId kSession = 1;
    constexpr SessionId kOtherSession = 2;
    PageMailbox mailbox;
    DvCallbackProxy proxy(mailbox, std::chrono::milliseconds(0));
    proxy.OpenSession(kSession);
    proxy.OpenSession(kOtherSession);
    proxy.SetAllowedOrigin(kSession, lines.front());
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) proxy.AddAllowedPath(kSession, lines[i]);
    const std::string& url = lines.back();
    if (proxy.IsUrlAllowed(kOtherSession, url) || proxy.IsUrlAllowed(kNoSession, url)) std::abort();
    if (proxy.IsUrlAllowed(kSession, url)) {
        // Whatever is allowed begins with the allowed origin, which is never
        // empty, and holds no control character, blank or DEL.
        std::string origin = platform::ToLowerAscii(lines.front());
        while (!origin.empty() && origin.back() == '/') origin.pop_back();
        if (origin.empty() || !platform::ToLowerAscii(url).starts_with(origin)) std::abort();
        for (const char c : url) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x21 || byte == 0x7f) std::abort();
        }
    }
    proxy.EndSession(kSession);
    if (proxy.IsUrlAllowed(kSession, url)) std::abort();
    return 0;
}
