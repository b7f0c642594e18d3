/*
 * Splits the runtime's command line into its parts by searching for "^" from both ends, then cuts
 * the middle at "|" and decodes the pipe name. The result is returned only when there is at least
 * one document and a pipe name; the additional parameter and the host may be empty.
 */
#include "tools/zelmora-rt/runtime_param.h"

#include <vector>

#include "codec/base64.h"

namespace zelmora {
namespace {

constexpr std::string_view kScheme = "dvpagorix://?localfile";

}  // namespace

std::optional<RuntimeParam> ParseCommandLine(std::string_view commandLine, std::string& error) {
    // The parameter is not quoted, so everything from the scheme on is the
    // parameter, spaces in paths included.
    const std::size_t start = commandLine.find(kScheme);
    if (start == std::string_view::npos) {
        error = "no dvpagorix://?localfile parameter";
        return std::nullopt;
    }
    const std::string_view param = commandLine.substr(start + kScheme.size());
    // The additional parameter and the host hold no "^"; the paths are what
    // lies between the first "^" and the second-to-last.
    const std::size_t first = param.find('^');
    const std::size_t last = param.rfind('^');
    // Tests for zero because last - 1 would wrap around.
    const std::size_t secondLast = last == std::string_view::npos || last == 0 ? std::string_view::npos
                                                                               : param.rfind('^', last - 1);
    // Two separators are too few, as the second-to-last is then also the first. After the scheme,
    // "^/a b|/c^cDE=^" passes: no additional parameter, two documents, pipe "p1", empty host.
    if (first == std::string_view::npos || secondLast == std::string_view::npos || secondLast <= first) {
        error = "the parameter does not have four parts separated by ^";
        return std::nullopt;
    }
    RuntimeParam result;
    result.addParam = std::string(param.substr(0, first));
    const std::string_view paths = param.substr(first + 1, secondLast - first - 1);
    // Copied into a string because the decoder is given a zero-terminated pointer, which a view
    // into the command line cannot offer.
    const std::string encodedPipe(param.substr(secondLast + 1, last - secondLast - 1));
    result.host = std::string(param.substr(last + 1));

    for (std::size_t from = 0; from <= paths.size();) {
        const std::size_t bar = paths.find('|', from);
        const std::size_t end = bar == std::string_view::npos ? paths.size() : bar;
        // Empty pieces are skipped, so "a||b|" gives just "a" and "b".
        if (end > from) result.documents.emplace_back(paths.substr(from, end - from));
        if (bar == std::string_view::npos) break;
        from = bar + 1;
    }
    if (result.documents.empty()) {
        error = "no documents";
        return std::nullopt;
    }

    // Three bytes per full group of four characters, and three more for an incomplete group: 8
    // characters get 9 bytes.
    std::vector<unsigned char> decoded(encodedPipe.size() / 4 * 3 + 3);
    const int length = Base64Decode(decoded.data(), encodedPipe.c_str());
    result.pipeName.assign(reinterpret_cast<const char*>(decoded.data()), static_cast<std::size_t>(length));
    if (result.pipeName.empty()) {
        error = "no pipe name";
        return std::nullopt;
    }
    return result;
}

}  // namespace zelmora
