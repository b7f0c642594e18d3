// The refusal texts of session tokens; see token_refusal.h.
#include "broker/session/token_refusal.h"

// Only PayloadNotJson, MemberNotText and MemberNotNumber add the verifier's detail; the other
// cases are fixed texts. HandleSessionInit asks for this text when the result is not valid and
// takes an empty string as no refusal, so an invalid result must carry a code other than None, or
// the session would be bound.
std::string TokenRefusalText(const VerifyResult& result) {
    switch (result.refusal) {
        case TokenRefusal::None:
            return {};
        case TokenRefusal::Empty:
            return "empty token";
        case TokenRefusal::Legacy:
            return "legacy tokens not allowed";
        case TokenRefusal::TooLong:
            return "token too long";
        case TokenRefusal::BadFormat:
            return "invalid signed token format";
        case TokenRefusal::BadBase64:
            return "base64url decode failed";
        case TokenRefusal::BadSignature:
            return "RSA signature verification failed";
        case TokenRefusal::PayloadNotJson:
            return "payload JSON parse error: " + result.detail;
        case TokenRefusal::PayloadNotAnObject:
            return "payload is not a JSON object";
        case TokenRefusal::MemberNotText:
            return "payload member " + result.detail + " is not a string";
        case TokenRefusal::MemberNotNumber:
            return "payload member " + result.detail + " is not a number";
        case TokenRefusal::MissingSid:
            return "missing sid in payload";
        case TokenRefusal::Expired:
            return "token expired";
        case TokenRefusal::IssuedInTheFuture:
            return "token issued in the future";
    }
    // Reached only by a value outside the cases above. The text is not empty, so the session is
    // still refused.
    return "token refused";
}
