// Parameter validation: the character classes, the three policies in use,
// and the log line that names the classes found.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "broker/foundation/log.h"
#include "broker/trust/char_policy.h"
#include "tests/support/log_capture.h"

namespace {

using char_policy::strValidationCheck;

struct CheckOutcome {
    int result = -1;
    std::string function;
    std::string message;
    std::string source;
};

// Runs the check with the process-wide log writing to standard error.
CheckOutcome CheckAndLog(const std::string& text, std::int32_t policy) {
    CheckOutcome outcome;
    const std::vector<dvtest::LogLine> lines =
        dvtest::LoggedBy([&] { outcome.result = strValidationCheck(text, policy); });
    if (lines.size() != 1) {
        ADD_FAILURE() << "not one log line but " << lines.size();
        return outcome;
    }
    outcome.function = lines[0].function;
    outcome.message = lines[0].message;
    outcome.source = lines[0].source;
    return outcome;
}

struct ValidationCase {
    std::string text;
    std::int32_t policy;
    const char* found;  // the classes found, as logged: 11 octal digits
    int result;
};

// The policies' masks as the log shows them.
const std::map<std::int32_t, std::string> kPolicyOctal = {
    {99, "00000000143"}, {137, "00000000211"}, {133, "00000000205"}, {0, "00000000000"}, {-1, "37777777777"}};

const ValidationCase kCases[] = {
    // Empty text: valid everywhere, nothing found.
    {"", 99, "00000000000", 0},
    {"", 137, "00000000000", 0},
    {"", 133, "00000000000", 0},
    {"", 0, "00000000000", 0},
    // Letters and digits: the parameter policy only.
    {"AbcXyz09", 99, "00000000003", 0},
    {"AbcXyz09", 137, "00000000003", 1},
    {"AbcXyz09", 133, "00000000003", 1},
    // Base64 with all three of its signs, and an e-mail-like text.
    {"QUJD+/9a==", 99, "00000000043", 0},
    {"user@host", 99, "00000000101", 0},
    {"a.b", 99, "00000000005", 1},
    {"a b", 99, "00000000021", 1},
    {"a_b", 99, "00000000201", 1},
    // Folders: letters, backslashes, underscores; no space, dot or digit.
    {"Dovrane\\Zel_Broker\\util", 137, "00000000211", 0},
    {"Dovrane\\Zel Broker", 137, "00000000031", 1},
    {"Dovrane\\ZelBroker.old", 137, "00000000015", 1},
    {"Dovrane\\Zel2", 137, "00000000013", 1},
    {"Dovrane/ZelBroker", 137, "00000000041", 1},
    // File names: letters, one or more dots, underscores.
    {"ZelmoraRT.exe", 133, "00000000005", 0},
    {"Dv_Prt.Check.dll", 133, "00000000205", 0},
    {"Zelmora RT.exe", 133, "00000000025", 1},
    {"..\\x", 133, "00000000015", 1},
    // Every other byte is class 256 and refused by all three policies.
    {"a-b", 99, "00000000401", 1},
    {"a-b", 137, "00000000401", 1},
    {"a-b", 133, "00000000401", 1},
    {"c:", 137, "00000000401", 1},
    {"50%", 99, "00000000402", 1},
    {"a&b", 99, "00000000401", 1},
    {"a?b", 133, "00000000401", 1},
    {"tab\there", 99, "00000000401", 1},
    {"\xC3\xA4", 99, "00000000400", 1},  // a UTF-8 letter
    {"\xC3\xA4", 137, "00000000400", 1},
    {"\xC3\xA4", 133, "00000000400", 1},
    {"\x7F", 99, "00000000400", 1},
    // Everything after the first NUL is ignored.
    {std::string("abc\0-+ .", 8), 137, "00000000001", 0},
    {std::string("\0-", 2), 0, "00000000000", 0},
    // The whole text is scanned: every class is reported, not only the first refused.
    {"-A 9.\\+@_", 99, "00000000777", 1},
    // The comparison is between signed values: a negative policy refuses nothing.
    {"-", -1, "00000000400", 0},
    {"a", 0, "00000000001", 1},
};

class ValidationPolicy : public testing::TestWithParam<ValidationCase> {};

TEST_P(ValidationPolicy, ResultAndClassesFound) {
    const ValidationCase& c = GetParam();
    const CheckOutcome outcome = CheckAndLog(c.text, c.policy);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.message, "strValidationPolic=[" + kPolicyOctal.at(c.policy) + "] / strValidationRet=[" +
                                   c.found + "] Result=[" + std::to_string(c.result) + "]");
}

INSTANTIATE_TEST_SUITE_P(Cases, ValidationPolicy, testing::ValuesIn(kCases));

TEST(ValidationLog, LineNamesFunctionSourceAndOctalMasks) {
    const CheckOutcome outcome = CheckAndLog("someone@example", 99);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.function, "strValidationCheck");
    EXPECT_EQ(outcome.source, "DvHtmlUtile");
    EXPECT_EQ(outcome.message, "strValidationPolic=[00000000143] / strValidationRet=[00000000101] Result=[0]");
}

TEST(ValidationLog, ChecksWithLoggingOff) {
    EXPECT_EQ(strValidationCheck("ZelmoraRT.exe", char_policy::kFileNamePolicy), 0);
    EXPECT_EQ(strValidationCheck("Zelmora RT.exe", char_policy::kFileNamePolicy), 1);
}

}  // namespace
