// The words a page reads for each refusal of its token: the verifier tells
// why, the session says it, exactly as pages and their scripts read it.
#include "broker/session/token_refusal.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Rows pair a refusal and its detail with the full text expected. Detail shows up in three of
// them: after a colon for PayloadNotJson, and inside the sentence for the two member refusals, so
// MemberNotNumber with "exp" gives "payload member exp is not a number". None must give an empty
// text.
TEST(TokenRefusalText, EachRefusalInThePagesWords) {
    const struct {
        TokenRefusal refusal;
        std::string detail;
        std::string text;
    } cases[] = {
        {TokenRefusal::None, "", ""},
        {TokenRefusal::Empty, "", "empty token"},
        {TokenRefusal::Legacy, "", "legacy tokens not allowed"},
        {TokenRefusal::TooLong, "", "token too long"},
        {TokenRefusal::BadFormat, "", "invalid signed token format"},
        {TokenRefusal::BadBase64, "", "base64url decode failed"},
        {TokenRefusal::BadSignature, "", "RSA signature verification failed"},
        {TokenRefusal::PayloadNotJson, "parse error at byte 3", "payload JSON parse error: parse error at byte 3"},
        {TokenRefusal::PayloadNotAnObject, "", "payload is not a JSON object"},
        {TokenRefusal::MemberNotText, "origin", "payload member origin is not a string"},
        {TokenRefusal::MemberNotNumber, "exp", "payload member exp is not a number"},
        {TokenRefusal::MissingSid, "", "missing sid in payload"},
        {TokenRefusal::Expired, "", "token expired"},
        {TokenRefusal::IssuedInTheFuture, "", "token issued in the future"},
    };
    for (const auto& c : cases) {
        VerifyResult result;
        // The same type for every row, Legacy and None included, so only refusal and detail differ
        // between rows.
        result.type = TokenType::Signed;
        result.refusal = c.refusal;
        result.detail = c.detail;
        // Compares the whole text, so a change of one character fails; EXPECT lets the remaining
        // rows still run.
        EXPECT_EQ(TokenRefusalText(result), c.text);
    }
}

}  // namespace
