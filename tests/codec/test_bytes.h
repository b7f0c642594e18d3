// Small helpers shared by the codec tests: hex fixtures and reading the
// build's secrets folder.
#pragma once

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace codectest {

using Bytes = std::vector<unsigned char>;

// Trailing line ends are dropped, so a key file can be passed as read; other whitespace throws.
// "0aFF\n" gives the bytes 10 and 255, and empty text gives no bytes.
inline Bytes FromHex(std::string_view hex) {
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("not a hex digit");
    };
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.remove_suffix(1);
    // Checked after the trimming; an even length keeps hex[i + 1] within the text.
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
    Bytes out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        // The first digit is the high half: "a7" gives 10 * 16 + 7 = 167.
        out.push_back(static_cast<unsigned char>(digit(hex[i]) << 4 | digit(hex[i + 1])));
    }
    return out;
}

inline std::string ReadWholeFile(const std::string& path) {
    // Binary mode keeps CRLF and null bytes as they are on disk.
    std::ifstream in(path, std::ios::binary);
    // Throws, so a missing file can't pass for an empty one.
    if (!in) throw std::runtime_error("cannot open " + path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string SecretPath(std::string_view name) {
    return std::string(DVZEL_TEST_SECRETS_DIR) + "/" + std::string(name);
}

inline Bytes SecretKey(std::string_view name) { return FromHex(ReadWholeFile(SecretPath(name))); }

// The pointer borrows the string's storage: keep the string alive and unchanged while using it,
// and don't store the result for a temporary.
inline const unsigned char* U8(const std::string& text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace codectest
