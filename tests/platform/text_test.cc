// UTF-8 <-> UTF-16, and ASCII case. The expected answers for invalid input
// are what Python's "utf-8" codec with errors="replace" gives (it replaces
// each maximal subpart, as the Unicode standard recommends).
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// One row of the decoding table. Valid rows are also encoded back, so there the two texts must be
// exact inverses. An invalid row runs one way only: its U+FFFD would encode as EF BF BD, not as
// the broken bytes.
struct Utf8Case {
    const char* what;
    // A std::string rather than a char pointer, so that the embedded NUL row keeps its full length
    // of 3.
    std::string utf8;
    std::u16string utf16;
    bool valid;
};

// A single UTF-16 unit, so Times(kR, n) expects exactly n replacements.
const std::u16string kR = u"\uFFFD";

std::u16string Times(const std::u16string& s, int n) {
    std::u16string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The number of replacements matters as much as their presence. E2 82 is a sound start of a longer
// sequence and gives one U+FFFD, but 80 may not follow E0, so E0 80 AF gives three. In the mixed
// row the subparts are E1 80, E2, F0 91 92 and F1 BF, hence four before the A.
TEST(TextUtf8ToUtf16, MatchesTableOfValidAndInvalidInput) {
    const Utf8Case cases[] = {
        {"empty", "", u"", true},
        {"ascii", "abc", u"abc", true},
        {"two bytes", "\xC3\xA9", u"\u00E9", true},
        {"three bytes", "\xE2\x82\xAC", u"\u20AC", true},
        {"last before surrogates", "\xED\x9F\xBF", u"\uD7FF", true},
        {"U+FFFF", "\xEF\xBF\xBF", u"\uFFFF", true},
        {"four bytes", "\xF0\x9F\x98\x80", u"\U0001F600", true},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", u"\U0010FFFF", true},
        {"embedded NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3), true},
        {"overlong two", "\xC0\xAF", Times(kR, 2), false},
        {"overlong three", "\xE0\x80\xAF", Times(kR, 3), false},
        {"overlong four", "\xF0\x80\x80\xAF", Times(kR, 4), false},
        {"surrogate", "\xED\xA0\x80", Times(kR, 3), false},
        {"truncated three", "\xE2\x82", kR, false},
        {"truncated three then ascii", "\xE2\x82" "A", kR + u"A", false},
        {"truncated four", "\xF0\x9F\x98", kR, false},
        {"lead at end", "\xC2", kR, false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", Times(kR, 4), false},
        {"F5 lead", "\xF5\x80\x80\x80", Times(kR, 4), false},
        {"five-byte form", "\xF8\x88\x80\x80\x80", Times(kR, 5), false},
        {"lone continuation", "\x80", kR, false},
        {"two continuations", "\xBF\xBF", Times(kR, 2), false},
        {"FF", "\xFF", kR, false},
        {"broken then valid four", "a\xE2\x82\xF0\x9F\x98\x80" "b", u"a\uFFFD\U0001F600b", false},
        {"mixed truncations", "\xE1\x80\xE2\xF0\x91\x92\xF1\xBF" "A", Times(kR, 4) + u"A", false},
        // The example of the Unicode standard's table 3-8.
        {"standard's example", "a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d",
         u"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd", false},
    };
    for (const Utf8Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(platform::Utf8ToUtf16(c.utf8), c.utf16);
        EXPECT_EQ(platform::IsValidUtf8(c.utf8), c.valid);
        if (c.valid) {
            EXPECT_EQ(platform::Utf16ToUtf8(c.utf16), c.utf8);  // round trip
        }
    }
}

// A high surrogate pairs only with a low one directly after it. In D83D D83D DE00 the first unit
// is therefore replaced, while the second still joins DE00 to give U+1F600.
TEST(TextUtf16ToUtf8, ReplacesUnpairedSurrogates) {
    const struct {
        const char* what;
        std::u16string utf16;
        std::string utf8;
    } cases[] = {
        {"pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
        {"lone high at end", std::u16string{u'x', char16_t(0xD83D)}, "x\xEF\xBF\xBD"},
        {"lone high before text", std::u16string{char16_t(0xD83D), u'y'}, "\xEF\xBF\xBDy"},
        {"lone low", std::u16string{char16_t(0xDE00)}, "\xEF\xBF\xBD"},
        {"reversed pair", std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"two highs then low", std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)},
         "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(platform::Utf16ToUtf8(c.utf16), c.utf8);
    }
}

TEST(TextUtf16LeBytes, LowByteFirst) {
    // U+20AC becomes AC 20, and U+1F600 is the pair D83D DE00, stored as 3D D8 00 DE. The expected
    // text needs its explicit length of 8 because it contains NUL bytes.
    EXPECT_EQ(platform::Utf16LeBytes(u"A\u20AC\U0001F600"),
              std::string("A\0\xAC\x20\x3D\xD8\x00\xDE", 8));
    EXPECT_EQ(platform::Utf16LeBytes(u""), "");
}

// Only A-Z and a-z change case: the neighbours of the letters ('@' '[' '`'
// '{', which differ from letters' cases by 0x20 too) and UTF-8 bytes stay.
TEST(TextAsciiCase, ChangesOnlyAsciiLetters) {
    // C3 89 and C3 A9 are the two cases of one accented letter, so a locale-aware conversion would
    // change them.
    EXPECT_EQ(platform::ToLowerAscii("AZaz@[`{09 \xC3\x89\x7F"), "azaz@[`{09 \xC3\x89\x7F");
    EXPECT_EQ(platform::ToUpperAscii("AZaz@[`{09 \xC3\xA9\x7F"), "AZAZ@[`{09 \xC3\xA9\x7F");
    // The view carries its length, so the B after the NUL must be converted too.
    EXPECT_EQ(platform::ToLowerAscii(std::string_view("A\0B", 3)), std::string("a\0b", 3));
}

// The last row needs a search that starts again one character on: at index 0 of "aab" the a
// matches but the b does not, and the match begins at index 1.
TEST(TextAsciiCase, ComparesLettersWithoutRegardToCase) {
    const struct {
        std::string_view text;
        std::string_view other;
        bool equals;
        bool startsWith;  // text starts with other
        bool contains;    // text contains other
    } cases[] = {
        {"HKEY_LOCAL_MACHINE", "hkey_Local_machine", true, true, true},
        {"dword:0000002a", "DWORD:", false, true, true},
        {"Microsoft XPS Document Writer", "xps", false, false, true},
        {"abc", "abcd", false, false, false},
        {"@[", "`{", false, false, false},
        {"\xC3\x89", "\xC3\xA9", false, false, false},  // not ASCII: no case
        {"abc", "", false, true, true},
        {"", "", true, true, true},
        {"ab", "b", false, false, true},
        {"aab", "ab", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " ~ " + std::string(c.other));
        EXPECT_EQ(platform::EqualsIgnoringCase(c.text, c.other), c.equals);
        // Equality must hold in both directions. The prefix and substring checks depend on the
        // order: "abc" starts with "", but not the reverse.
        EXPECT_EQ(platform::EqualsIgnoringCase(c.other, c.text), c.equals);
        EXPECT_EQ(platform::StartsWithIgnoringCase(c.text, c.other), c.startsWith);
        EXPECT_EQ(platform::ContainsIgnoringCase(c.text, c.other), c.contains);
    }
}

}  // namespace
