// dvzel-dev token --sid SID [--origin ORIGIN] [--ts MS] [--exp MS]
//
// Prints a signed session token, as the web application's server issues
// them: the base64url (unpadded) compact JSON payload, ".", and the base64url
// RSA SHA-256 (PKCS #1 v1.5) signature over that payload text, made with the
// secrets folder's token-signing.key. ts defaults to now, exp to an hour
// after ts; --origin is left out of the payload when not given.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "tools/dvzel-dev/command.h"
#include "tools/token/session_token.h"

namespace dvzeldev {
namespace {

constexpr std::string_view kUsage = "usage: dvzel-dev token --sid SID [--origin ORIGIN] [--ts MS] [--exp MS]";

struct TokenRequest {
    std::string sid;
    std::optional<std::string> origin;
    std::optional<std::int64_t> ts;
    std::optional<std::int64_t> exp;
};

std::optional<std::int64_t> ParseMillis(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<TokenRequest> ParseArgs(const CommandArgs& args) {
    TokenRequest request;
    bool haveSid = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        if (name != "--sid" && name != "--origin" && name != "--ts" && name != "--exp") {
            Fail("unexpected argument \"" + name + "\"");
            return std::nullopt;
        }
        if (i + 1 >= args.size()) {
            Fail(name + " needs a value");
            return std::nullopt;
        }
        const std::string& value = args[++i];
        if (name == "--sid") {
            request.sid = value;
            haveSid = true;
        } else if (name == "--origin") {
            request.origin = value;
        } else {
            const std::optional<std::int64_t> millis = ParseMillis(value);
            if (!millis) {
                Fail(name + " needs a whole number of milliseconds since 1970");
                return std::nullopt;
            }
            (name == "--ts" ? request.ts : request.exp) = millis;
        }
    }
    if (!haveSid || request.sid.empty()) {
        Fail(kUsage);
        return std::nullopt;
    }
    return request;
}

}  // namespace

int RunToken(const GlobalOptions& options, const CommandArgs& args) {
    const std::optional<TokenRequest> request = ParseArgs(args);
    if (!request) return kExitUsage;

    const std::string keyPath = options.secretsDir + "/token-signing.key";
    const auto key = dvtoken::ReadSigningKey(keyPath);
    if (!key) {
        Fail("cannot read an RSA private key from " + keyPath);
        return kExitFailure;
    }

    dvtoken::TokenClaims claims;
    claims.sid = request->sid;
    claims.origin = request->origin;
    claims.ts = request->ts.value_or(platform::NowUnixMillis());
    claims.exp = request->exp.value_or(claims.ts + dvtoken::kDefaultLifetimeMillis);
    const dvtoken::SignedToken signedToken = dvtoken::SignToken(key.get(), claims);
    if (signedToken.failure == dvtoken::TokenFailure::kNotUtf8) {
        Fail("--sid and --origin must be UTF-8 text");
        return kExitUsage;
    }
    if (signedToken.token.empty()) {
        Fail("signing the token failed");
        return kExitFailure;
    }
    std::printf("%s\n", signedToken.token.c_str());
    return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

}  // namespace dvzeldev
