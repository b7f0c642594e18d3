// Member reads of incoming session messages and legacy commands, by both
// protocols' rules: every JSON type, NUL characters in texts, and numbers at
// and beyond the 32-bit bounds (UBSan checks the conversions).
#include "codec/json_members.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using nlohmann::json;

// Runs tables of JSON texts through Int32Member and TextMember, each row once per value of the
// last argument, so that the session and legacy results stand side by side. A missing member, a
// member of the wrong type and a root that is not an object all give 0 or empty text. The two
// modes differ only for true read as a number and for texts that contain a NUL.
TEST(JsonMembers, Int32MemberWrapsIntegersAndTruncatesFloatsInRange) {
    struct Case {
        std::string message;
        std::int32_t session;  // BooleanAsNumber::Zero
        std::int32_t legacy;   // BooleanAsNumber::OneOrZero
    };
    // Integers keep their low 32 bits: 4294967496 - 4294967296 = 200. Floats lose their fraction
    // before the range counts, so 2147483647.9 gives 2147483647 but 2147483648.0 gives 0. The
    // minimum is written -2147483647 - 1 because 2147483648 does not fit an int.
    const Case cases[] = {
        {R"({})", 0, 0},
        {R"({"v":200})", 200, 200},
        {R"({"v":-5})", -5, -5},
        {R"({"v":2147483647})", 2147483647, 2147483647},
        {R"({"v":2147483648})", -2147483647 - 1, -2147483647 - 1},
        {R"({"v":-2147483649})", 2147483647, 2147483647},
        {R"({"v":4294967496})", 200, 200},
        {R"({"v":18446744073709551615})", -1, -1},
        {R"({"v":-9223372036854775808})", 0, 0},
        {R"({"v":200.9})", 200, 200},
        {R"({"v":-200.9})", -200, -200},
        {R"({"v":2147483647.9})", 2147483647, 2147483647},
        {R"({"v":-2147483648.9})", -2147483647 - 1, -2147483647 - 1},
        {R"({"v":2147483648.0})", 0, 0},
        {R"({"v":-2147483649.0})", 0, 0},
        {R"({"v":1e300})", 0, 0},
        {R"({"v":-1e300})", 0, 0},
        {R"({"v":"200"})", 0, 0},
        {R"({"v":true})", 0, 1},
        {R"({"v":false})", 0, 0},
        {R"({"v":null})", 0, 0},
        {R"({"v":[200]})", 0, 0},
        {R"({"v":{"a":200}})", 0, 0},
        {R"([200])", 0, 0},
        {R"(true)", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Int32Member(json::parse(c.message), "v", BooleanAsNumber::Zero), c.session) << c.message;
        EXPECT_EQ(Int32Member(json::parse(c.message), "v", BooleanAsNumber::OneOrZero), c.legacy) << c.message;
    }
    // Values that JSON text cannot carry but a json value can.
    for (double odd : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}) {
        for (const BooleanAsNumber booleans : {BooleanAsNumber::Zero, BooleanAsNumber::OneOrZero}) {
            // The inner braces form a name and value pair, so this builds the object with member
            // "v", not an array.
            EXPECT_EQ(Int32Member(json{{"v", odd}}, "v", booleans), 0) << odd;
        }
    }
}

TEST(JsonMembers, TextMemberReadsOnlyStrings) {
    struct Case {
        std::string message;
        std::string session;  // NulInText::Kept
        std::string legacy;   // NulInText::EndsText
    };
    // Expected texts with a NUL need an explicit length, since the constructor from a bare literal
    // would stop at it.
    const Case cases[] = {
        {R"({"v":"text"})", "text", "text"},
        {R"({"v":"a\u0000b"})", std::string("a\0b", 3), "a"},
        {R"({"v":"\u0000b"})", std::string("\0b", 2), ""},
        {R"({"v":"a\u0000"})", std::string("a\0", 2), "a"},
        {R"({"v":""})", "", ""},
        {R"({})", "", ""},
        {R"({"v":5})", "", ""},
        {R"({"v":null})", "", ""},
        {R"({"v":false})", "", ""},
        {R"({"v":["text"]})", "", ""},
        {R"({"v":{"text":"text"}})", "", ""},
        {R"(["v"])", "", ""},
        {R"("v")", "", ""},
    };
    for (const Case& c : cases) {
        // std::string equality covers the full length, so a text cut at its NUL would fail here.
        EXPECT_EQ(TextMember(json::parse(c.message), "v", NulInText::Kept), c.session) << c.message;
        EXPECT_EQ(TextMember(json::parse(c.message), "v", NulInText::EndsText), c.legacy) << c.message;
    }
}

}  // namespace
