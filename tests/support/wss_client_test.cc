// The test client's frame encoder: header, key and masked payload for every
// length form and for lengths around the 8-byte masking step, checked by a
// byte-by-byte decoder written here independently.
#include "tests/support/wss_client.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dvtest {
namespace {

// One client frame taken apart. A frame too short for its first two bytes leaves the defaults,
// with `complete` false.
struct Decoded {
    bool fin = false;
    int opcode = 0;
    bool masked = false;
    std::uint64_t length = 0;
    unsigned char mask[4] = {};
    std::string payload;
    bool complete = false;  // the frame holds exactly header + key + payload
};

// Reads the length and key with at(), so a frame cut off inside its header throws and fails the
// test instead of reading past the end.
Decoded Decode(const std::vector<unsigned char>& frame) {
    Decoded d;
    std::size_t at = 0;
    if (frame.size() < 2) return d;
    d.fin = (frame[0] & 0x80) != 0;
    d.opcode = frame[0] & 0x0f;
    d.masked = (frame[1] & 0x80) != 0;
    d.length = frame[1] & 0x7f;
    at = 2;
    int extra = d.length == 126 ? 2 : d.length == 127 ? 8 : 0;
    if (extra > 0) {
        d.length = 0;
        for (int i = 0; i < extra; ++i) d.length = (d.length << 8) | frame.at(at++);
    }
    for (unsigned char& byte : d.mask) byte = frame.at(at++);
    // Takes everything behind the key, not just `length` bytes, so that missing and surplus bytes
    // both show up in `complete`.
    for (std::uint64_t i = 0; at < frame.size(); ++i, ++at) {
        d.payload.push_back(static_cast<char>(frame[at] ^ d.mask[i % 4]));
    }
    d.complete = d.payload.size() == d.length;
    return d;
}

std::string Pattern(std::size_t length) {
    std::string text(length, '\0');
    // 131 is odd, so the values repeat only after 256 bytes, starting 7, 138, 13. A byte that is
    // shifted, swapped or masked with the wrong part of the key therefore changes the text.
    for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return text;
}

struct Case {
    std::size_t length;
    std::size_t headLength;  // header + key
};

TEST(EncodeClientFrame, EveryLengthFormRoundTrips) {
    // Header lengths are 2 + 4, 2 + 2 + 4 and 2 + 8 + 4. The pairs 125/126 and 65535/65536 sit on
    // either side of a change of form, and lengths such as 9, 15 or 49155 (6144 words and 3 bytes)
    // leave a tail behind the 8-byte steps.
    const Case cases[] = {
        {0, 6},      {1, 6},      {3, 6},      {7, 6},      {8, 6},         {9, 6},        {15, 6},
        {17, 6},     {125, 6},    {126, 8},    {127, 8},    {49152, 8},     {49155, 8},    {65535, 8},
        {65536, 14}, {65537, 14}, {70001, 14},
    };
    const unsigned char masks[][4] = {{0x00, 0x00, 0x00, 0x00}, {0x12, 0x34, 0x56, 0x78}, {0xff, 0x01, 0x80, 0x7f}};
    std::vector<unsigned char> frame;  // reused, as the client does
    for (const Case& c : cases) {
        for (const auto& mask : masks) {
            const std::string payload = Pattern(c.length);
            EncodeClientFrame(2, payload, true, mask, frame);
            SCOPED_TRACE("length " + std::to_string(c.length) + " mask " + std::to_string(mask[0]));
            // Stops the test on a wrong size, before the frame is decoded.
            ASSERT_EQ(frame.size(), c.headLength + c.length);
            const Decoded d = Decode(frame);
            EXPECT_TRUE(d.fin);
            EXPECT_EQ(d.opcode, 2);
            EXPECT_TRUE(d.masked);
            EXPECT_EQ(d.length, c.length);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.mask), 4),
                      std::string(reinterpret_cast<const char*>(mask), 4));
            EXPECT_TRUE(d.complete);
            EXPECT_EQ(d.payload, payload);
        }
    }
}

TEST(EncodeClientFrame, FinAndOpcodeBits) {
    const unsigned char mask[4] = {1, 2, 3, 4};
    std::vector<unsigned char> frame;
    // The last case has an opcode wider than four bits: 0x1a is cut to 0x0a, and with fin the byte
    // is 0x8a, so the excess cannot reach the reserved bits.
    const struct {
        int opcode;
        bool fin;
        unsigned char first;
    } cases[] = {{1, true, 0x81}, {2, false, 0x02}, {0, true, 0x80}, {8, true, 0x88}, {0x1a, true, 0x8a}};
    for (const auto& c : cases) {
        EncodeClientFrame(c.opcode, "abc", c.fin, mask, frame);
        ASSERT_FALSE(frame.empty());
        EXPECT_EQ(frame[0], c.first) << "opcode " << c.opcode;
    }
}

// A long frame followed by a short one in the same buffer leaves nothing of
// the first behind.
TEST(EncodeClientFrame, ReusedBufferHoldsOnlyTheNewFrame) {
    const unsigned char mask[4] = {9, 8, 7, 6};
    std::vector<unsigned char> frame;
    EncodeClientFrame(2, Pattern(70000), true, mask, frame);
    EncodeClientFrame(1, "hi", true, mask, frame);
    // 2 bytes of header, 4 of key and 2 of text, after a frame of 70014 bytes.
    ASSERT_EQ(frame.size(), 8u);
    EXPECT_EQ(Decode(frame).payload, "hi");
}

}  // namespace
}  // namespace dvtest
