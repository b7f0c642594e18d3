// The words a page reads when its session token is refused.
#pragma once

#include <string>

#include "broker/trust/token_verifier.h"

// The refusal text of `result` for the session_ack's "error"; "" for an
// accepted token.
std::string TokenRefusalText(const VerifyResult& result);
