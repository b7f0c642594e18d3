// See text_rules.h.
#include "prtcheck/text_rules.h"

namespace prtcheck {

// Copies, replaces and cuts text by bytes, so that results fit fixed areas and keep double-byte
// characters whole.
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
    // An empty search would be found at the same place forever, and the loop would never end.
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
    // The walk ends at limit or one past it: with limit 128 and a lead byte at 127 it reaches 129,
    // so 127 is returned.
    return at == limit ? limit : limit - 1;
}

}  // namespace prtcheck
