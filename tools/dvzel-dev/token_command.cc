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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "broker/foundation/base64.h"
#include "platform/clock.h"
#include "platform/openssl_ptr.h"
#include "tools/dvzel-dev/command.h"

namespace dvzeldev {
namespace {

constexpr std::string_view kUsage = "usage: dvzel-dev token --sid SID [--origin ORIGIN] [--ts MS] [--exp MS]";
constexpr std::int64_t kDefaultLifetimeMillis = 60 * 60 * 1000;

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

std::string Base64Url(const unsigned char* data, std::size_t length) {
    std::vector<char> encoded(4 * ((length + 2) / 3) + 1);
    Base64Encode(encoded.data(), data, static_cast<int>(length));
    std::string text(encoded.data());
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return text;
}

EvpPkeyPtr ReadPrivateKey(const std::string& path) {
    BioPtr file(BIO_new_file(path.c_str(), "rb"));
    if (!file) return nullptr;
    return EvpPkeyPtr(PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr));
}

std::optional<std::vector<unsigned char>> Sign(EVP_PKEY* key, std::string_view text) {
    EvpMdCtxPtr context(EVP_MD_CTX_new());
    std::size_t length = 0;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSignUpdate(context.get(), text.data(), text.size()) != 1 ||
        EVP_DigestSignFinal(context.get(), nullptr, &length) != 1) {
        return std::nullopt;
    }
    std::vector<unsigned char> signature(length);
    if (EVP_DigestSignFinal(context.get(), signature.data(), &length) != 1) return std::nullopt;
    signature.resize(length);
    return signature;
}

}  // namespace

int RunToken(const GlobalOptions& options, const CommandArgs& args) {
    const std::optional<TokenRequest> request = ParseArgs(args);
    if (!request) return kExitUsage;

    const std::string keyPath = options.secretsDir + "/token-signing.key";
    const auto key = ReadPrivateKey(keyPath);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        Fail("cannot read an RSA private key from " + keyPath);
        return kExitFailure;
    }

    const std::int64_t ts = request->ts.value_or(platform::NowUnixMillis());
    const std::int64_t exp = request->exp.value_or(ts + kDefaultLifetimeMillis);
    nlohmann::json payload = {{"sid", request->sid}, {"ts", ts}, {"exp", exp}};
    if (request->origin) payload["origin"] = *request->origin;

    std::string payloadText;
    try {
        payloadText = payload.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        Fail("--sid and --origin must be UTF-8 text");
        return kExitUsage;
    }

    const std::string signedPart =
        Base64Url(reinterpret_cast<const unsigned char*>(payloadText.data()), payloadText.size());
    const auto signature = Sign(key.get(), signedPart);
    if (!signature) {
        Fail("signing the token failed");
        return kExitFailure;
    }
    const std::string token = signedPart + "." + Base64Url(signature->data(), signature->size());
    std::printf("%s\n", token.c_str());
    return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

}  // namespace dvzeldev
