// Base64 coding with the broker's edge rules; see base64.h for the contract.
#include "codec/base64.h"

#include <array>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each byte in the alphabet, or -1 for a byte outside it.
constexpr std::array<signed char, 256> MakeValueTable() {
    // The element type must be signed: plain char is unsigned on some platforms, where -1 would
    // read as 255 and the scan in Base64Decode would not stop.
    std::array<signed char, 256> table{};
    for (auto& value : table) value = -1;
    // Exactly 64 entries, which leaves out the literal's terminating NUL. NUL therefore keeps -1
    // and ends the decoder's scan.
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    return table;
}

constexpr std::array<signed char, 256> kValue = MakeValueTable();

}  // namespace

int Base64Encode(char* out, const unsigned char* data, int length) {
    int written = 0;
    int i = 0;
    // Three bytes form a 24-bit group that is cut into four 6-bit indexes: 4D 61 6E gives 19, 22,
    // 5, 46, which is "TWFu".
    for (; i + 3 <= length; i += 3) {
        const unsigned group = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8) | data[i + 2];
        out[written++] = kAlphabet[(group >> 18) & 0x3f];
        out[written++] = kAlphabet[(group >> 12) & 0x3f];
        out[written++] = kAlphabet[(group >> 6) & 0x3f];
        out[written++] = kAlphabet[group & 0x3f];
    }
    // The missing low bits are zero and '=' fills the group to four characters: 4D alone gives
    // "TQ==", 4D 61 gives "TWE=". A negative length makes rest negative too, so neither branch
    // runs and only the NUL is written.
    const int rest = length - i;
    if (rest == 1) {
        const unsigned group = unsigned{data[i]} << 16;
        out[written++] = kAlphabet[(group >> 18) & 0x3f];
        out[written++] = kAlphabet[(group >> 12) & 0x3f];
        out[written++] = '=';
        out[written++] = '=';
    } else if (rest == 2) {
        const unsigned group = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8);
        out[written++] = kAlphabet[(group >> 18) & 0x3f];
        out[written++] = kAlphabet[(group >> 12) & 0x3f];
        out[written++] = kAlphabet[(group >> 6) & 0x3f];
        out[written++] = '=';
    }
    // Counted in the result, so callers that want the text length subtract one.
    out[written++] = '\0';
    return written;
}

int Base64EncodeTo(const unsigned char* data, int length, char* out, int* count) {
    *count = Base64Encode(out, data, length);
    return 0;
}

// First measures the run of alphabet characters, then decodes only that run. Every table value
// used below is therefore 0 to 63, and the shifts never see a -1.
int Base64Decode(unsigned char* out, const char* text) {
    int n = 0;
    while (kValue[static_cast<unsigned char>(text[n])] >= 0) ++n;

    int written = 0;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const unsigned group = (unsigned(kValue[static_cast<unsigned char>(text[i])]) << 18) |
                               (unsigned(kValue[static_cast<unsigned char>(text[i + 1])]) << 12) |
                               (unsigned(kValue[static_cast<unsigned char>(text[i + 2])]) << 6) |
                               unsigned(kValue[static_cast<unsigned char>(text[i + 3])]);
        out[written++] = static_cast<unsigned char>(group >> 16);
        out[written++] = static_cast<unsigned char>(group >> 8);
        out[written++] = static_cast<unsigned char>(group);
    }
    // A final group of 2 or 3 characters gives 1 or 2 bytes; leftover bits
    // are dropped unchecked. A lone final character gives nothing.
    const int rest = n - i;
    // "TWE=" has a run of 3: the group is 4D6100 in hex and yields 4D 61. "TQ==" has a run of 2
    // and yields 4D.
    if (rest >= 2) {
        unsigned group = (unsigned(kValue[static_cast<unsigned char>(text[i])]) << 18) |
                         (unsigned(kValue[static_cast<unsigned char>(text[i + 1])]) << 12);
        if (rest == 3) group |= unsigned(kValue[static_cast<unsigned char>(text[i + 2])]) << 6;
        out[written++] = static_cast<unsigned char>(group >> 16);
        if (rest == 3) out[written++] = static_cast<unsigned char>(group >> 8);
    }
    return written;
}
