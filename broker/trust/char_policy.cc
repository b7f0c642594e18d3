// Parameter validation: the character policies for outside text.
#include "broker/trust/char_policy.h"

#include "broker/foundation/log.h"

namespace char_policy {

namespace {

std::int32_t ClassOf(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return kLetters;
    if (c >= '0' && c <= '9') return kDigits;
    if (c == '.') return kDot;
    if (c == '\\') return kBackslash;
    if (c == ' ') return kSpace;
    if (c == '=' || c == '+' || c == '/') return kBase64Signs;
    if (c == '@') return kAtSign;
    if (c == '_') return kUnderscore;
    return kOther;
}

}  // namespace

int strValidationCheck(std::string text, std::int32_t policy) {
    std::int32_t found = 0;
    for (char c : text) {
        if (c == '\0') break;
        found |= ClassOf(static_cast<unsigned char>(c));
    }
    // Signed comparison: for a non-negative policy, exactly "found has a class
    // the policy lacks".
    const int result = (found | policy) > policy ? 1 : 0;
    BrokerLog("strValidationCheck", "DvHtmlUtile", __LINE__,
              "strValidationPolic=[%.11o] / strValidationRet=[%.11o] Result=[%d]", static_cast<unsigned>(policy),
              static_cast<unsigned>(found), result);
    return result;
}

}  // namespace char_policy
