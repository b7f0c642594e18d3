// Base64 coding: the edge rules the broker's callers depend on, checked
// against OpenSSL's EVP_EncodeBlock as an independent encoder.
#include "codec/base64.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace {

// Drives the decoder and the encoder through caller-owned buffers larger than the result needs, so
// that both the returned count and the bytes behind it can be checked. The decode tests share
// DecodeIntoMarkedArea, which fills the buffer with this marker first; the encode table uses 'x'
// the same way. Tables pin single edge cases, loops sweep the nonzero byte values and short run
// lengths, and the last test joins both directions with generated data.
constexpr unsigned char kUnwritten = 0xa5;

struct DecodeCase {
    const char* text;
    int expectedCount;
    std::string expectedBytes;
};

// Decodes `text` into an area prefilled with a marker, so that a write past
// the returned count shows.
std::vector<unsigned char> DecodeIntoMarkedArea(const std::string& text, int* count) {
    // Decoded data is no longer than its text, so this size leaves at least eight marked bytes
    // behind any correct result, even for empty text.
    std::vector<unsigned char> area(text.size() + 8, kUnwritten);
    *count = Base64Decode(area.data(), text.c_str());
    return area;
}

TEST(Base64Decode, StopsAtFirstNonAlphabetCharAndWritesExactlyTheCount) {
    // For "TR==", T is 19 and R is 17, in bits 010011 010001. The first eight give 0x4d, 'M', and
    // the last 0001 is dropped, where the usual Q would leave 0000.
    const DecodeCase cases[] = {
        {"TWFu", 3, "Man"},
        {"TQ==", 1, "M"},
        {"TWE=", 2, "Ma"},
        {"TWF", 2, "Ma"},
        {"T", 0, ""},             // a lone character gives nothing
        {"TWFuT", 3, "Man"},      // ... also after whole groups
        {"TWFu\nTWFu", 3, "Man"}, // line breaks are not skipped
        {"TWFu TWFu", 3, "Man"},
        {"TWFu=TWFu", 3, "Man"},
        {"-TWFu", 0, ""},
        {"_TWFu", 0, ""},
        {"", 0, ""},
        {"TR==", 1, "M"},         // leftover bits are dropped unchecked
        {"TWG=", 2, "Ma"},
        {"+/+/", 3, "\xfb\xff\xbf"},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.text);
        int count = -1;
        const auto area = DecodeIntoMarkedArea(c.text, &count);
        // This has to stop the test on a mismatch, because count is used below as an iterator
        // offset and as the start index.
        ASSERT_EQ(count, c.expectedCount);
        EXPECT_EQ(std::string(area.begin(), area.begin() + count), c.expectedBytes);
        for (std::size_t i = static_cast<std::size_t>(count); i < area.size(); ++i) {
            ASSERT_EQ(area[i], kUnwritten) << "byte " << i << " written";
        }
    }
}

TEST(Base64Decode, EveryByteOutsideTheAlphabetEndsTheInput) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Zero is left out because it is the terminator that ends the text anyway.
    for (int c = 1; c < 256; ++c) {
        const bool inAlphabet = alphabet.find(static_cast<char>(c)) != std::string::npos;
        // The group behind the tested byte separates the two outcomes: nine alphabet characters
        // hold 54 bits, so six whole bytes, while a stop after the first group leaves three.
        const std::string text = std::string("TWFu") + static_cast<char>(c) + "TWFu";
        int count = -1;
        DecodeIntoMarkedArea(text, &count);
        EXPECT_EQ(count, inAlphabet ? 6 : 3) << "byte " << c;
    }
}

TEST(Base64Decode, CountIsFloorOfThreeQuartersOfTheRun) {
    for (int n = 0; n <= 17; ++n) {
        const std::string text(static_cast<std::size_t>(n), 'Q');
        int count = -1;
        DecodeIntoMarkedArea(text, &count);
        // Six bits per character, rounded down to whole bytes: 5 characters give 15 / 4 = 3, 6
        // give 4 and 7 give 5.
        EXPECT_EQ(count, 3 * n / 4) << n << " characters";
    }
}

struct EncodeCase {
    std::string data;
    std::string expectedText;
};

TEST(Base64Encode, PadsAndCountsTheTerminator) {
    const EncodeCase cases[] = {
        {"", ""},
        {"M", "TQ=="},
        {"Ma", "TWE="},
        {"Man", "TWFu"},
        {"Mano", "TWFubw=="},
        {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.expectedText);
        std::vector<char> out(c.expectedText.size() + 8, 'x');
        const int count = Base64Encode(out.data(), reinterpret_cast<const unsigned char*>(c.data.data()),
                                       static_cast<int>(c.data.size()));
        // The count includes the NUL, so "" gives 1 and "Man" gives 5.
        EXPECT_EQ(count, static_cast<int>(c.expectedText.size()) + 1);
        EXPECT_EQ(std::string(out.data(), c.expectedText.size()), c.expectedText);
        EXPECT_EQ(out[c.expectedText.size()], '\0');
        EXPECT_EQ(out[c.expectedText.size() + 1], 'x') << "written past the terminator";

        std::vector<char> viaTo(out.size(), 'x');
        int countTo = -1;
        EXPECT_EQ(Base64EncodeTo(reinterpret_cast<const unsigned char*>(c.data.data()),
                                 static_cast<int>(c.data.size()), viaTo.data(), &countTo),
                  0);
        EXPECT_EQ(countTo, count);
        EXPECT_EQ(std::string(viaTo.data()), c.expectedText);
    }
}

TEST(Base64Encode, MatchesOpenSslAndRoundTripsForEveryTailLength) {
    // The fixed seed makes each run test the same bytes, so a failing length can be reproduced.
    std::mt19937 random(1234);
    for (int length = 0; length <= 200; ++length) {
        std::vector<unsigned char> data(static_cast<std::size_t>(length));
        for (auto& byte : data) byte = static_cast<unsigned char>(random());

        // Padded text size plus the NUL and one spare byte: length 4 gives 6 / 3 * 4 + 2 = 10.
        const std::size_t reserved = static_cast<std::size_t>((length + 2) / 3 * 4 + 2);
        std::vector<char> ours(reserved, '\0');
        const int count = Base64Encode(ours.data(), data.data(), length);

        std::vector<unsigned char> theirs(reserved, 0);
        const int theirLength = EVP_EncodeBlock(theirs.data(), data.data(), length);
        // EVP_EncodeBlock writes a NUL but does not count it, hence the one added here.
        ASSERT_EQ(count, theirLength + 1) << length;
        ASSERT_EQ(std::string(ours.data()), std::string(reinterpret_cast<char*>(theirs.data()))) << length;

        std::vector<unsigned char> back(reserved, 0);
        ASSERT_EQ(Base64Decode(back.data(), ours.data()), length);
        ASSERT_TRUE(std::equal(data.begin(), data.end(), back.begin())) << length;
    }
}

}  // namespace
