// NormalizeOrigin and DvCallbackProxy::IsUrlAllowed. The input is lines: the
// origin, then allowed paths, and the URL to check last.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "broker/bridge/callback_proxy.h"
#include "broker/session/origin.h"

namespace {

std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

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
        if (normal.size() > line.size() || normal != Lower(normal)) std::abort();
    }

    DvCallbackProxy proxy(std::chrono::milliseconds(0));
    proxy.SetAllowedOrigin(lines.front());
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) proxy.AddAllowedPath(lines[i]);
    const std::string& url = lines.back();
    if (proxy.IsUrlAllowed(url)) {
        // Whatever is allowed begins with the allowed origin, which is never empty.
        std::string origin = Lower(lines.front());
        while (!origin.empty() && origin.back() == '/') origin.pop_back();
        if (origin.empty() || !Lower(url).starts_with(origin)) std::abort();
    }
    return 0;
}
