// See text_rules.h.
#include "prtcheck/text_rules.h"

namespace prtcheck {
namespace {

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
    }
    return true;
}

bool ContainsIgnoringCase(std::string_view text, std::string_view part) {
    if (part.size() > text.size()) return false;
    for (std::size_t at = 0; at + part.size() <= text.size(); ++at) {
        if (EqualsIgnoringCase(text.substr(at, part.size()), part)) return true;
    }
    return false;
}

void CopyCut(char* to, std::size_t size, const char* from) {
    if (size == 0) return;
    std::size_t n = 0;
    if (from != nullptr) {
        while (n + 1 < size && from[n] != '\0') {
            to[n] = from[n];
            ++n;
        }
    }
    to[n] = '\0';
}

std::string ReplaceAll(std::string_view text, std::string_view search, std::string_view replacement) {
    if (search.empty()) return std::string(text);
    std::string out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t found = text.find(search, at);
        if (found == std::string_view::npos) break;
        out.append(text.substr(at, found - at));
        out.append(replacement);
        at = found + search.size();
    }
    out.append(text.substr(at));
    return out;
}

std::size_t CutLength949(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    std::size_t at = 0;
    while (at < limit) at += IsLeadByte949(static_cast<unsigned char>(text[at])) ? 2 : 1;
    return at == limit ? limit : limit - 1;
}

}  // namespace prtcheck
