// DvTokenVerifier against real RSA-2048 signatures: every answer of Verify,
// the time edges on a fixed clock, hostile token shapes, the key load, the
// log lines, and tokens made by `dvzel-dev token` run as a real process.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "broker/foundation/log.h"
#include "broker/trust/token_verifier.h"
#include "platform/clock.h"
#include "platform/openssl_ptr.h"
#include "tests/support/run_process.h"


namespace {

using Key = EvpPkeyPtr;

// Binary mode keeps the bytes as they are on disk, which matters because callers pass on and log
// the exact size. A file that cannot be opened throws, so a missing secret shows up as its path
// and not later as an empty key.
std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string SecretPath(std::string_view name) {
    return std::string(DVZEL_TEST_SECRETS_DIR) + "/" + std::string(name);
}

// The memory BIO reads straight from `pem` without copying it, so the string has to outlive the
// BIO; both end within this call. The returned Key owns the EVP_PKEY.
Key ReadPrivateKey(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) throw std::runtime_error("BIO_new_mem_buf");
    Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) throw std::runtime_error("not a private key");
    return key;
}

std::string PublicPem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) throw std::runtime_error("PEM_write_bio_PUBKEY");
    char* data = nullptr;
    // The pointer set here belongs to the BIO's own buffer and is not NUL-terminated, hence the
    // explicit length. The string copies the bytes before `bio` is freed on return.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// Standard base64 with padding, by OpenSSL's block encoder.
std::string Base64(std::string_view bytes) {
    // EVP_EncodeBlock writes four characters for every started group of three bytes and then a
    // NUL, which the + 1 makes room for. Four bytes give 4 * ((4 + 2) / 3) + 1 = 9: eight
    // characters and the NUL. The returned length leaves the NUL out.
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    const int length = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(length));
}

// Base64url without padding, as the web application writes it.
std::string Base64Url(std::string_view bytes) {
    std::string text = Base64(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    // Two characters differ between the standard and the url alphabet, so swapping them turns one
    // encoding into the other. "~~~" comes from Base64 as "fn5+" and leaves here as "fn5-".
    for (char& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return text;
}

// RSASSA-PKCS1-v1_5 with SHA-256 (or the key's own scheme) over `text`.
std::string Sign(EVP_PKEY* key, std::string_view text) {
    EvpMdCtxPtr context(EVP_MD_CTX_new());
    std::size_t length = 0;
    // The last call has no output buffer and just asks for the largest signature size. The second
    // EVP_DigestSignFinal below then writes the signature into a string of that size.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSignUpdate(context.get(), text.data(), text.size()) != 1 ||
        EVP_DigestSignFinal(context.get(), nullptr, &length) != 1) {
        throw std::runtime_error("sign");
    }
    std::string signature(length, '\0');
    if (EVP_DigestSignFinal(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length) != 1) {
        throw std::runtime_error("sign");
    }
    // The first length was an upper bound and the second call stores the real one. An RSA
    // signature fills the buffer, but other schemes can come out shorter and would leave zero
    // bytes at the end.
    signature.resize(length);
    return signature;
}

// "P.S" with P = base64url(payload) and S the signature over the text P.
std::string SignedToken(EVP_PKEY* key, std::string_view payload) {
    // `part` is both sent and signed, so the signature depends on the encoded spelling and not
    // just on the JSON behind it. PaddingAndAlphabetOfThePayloadPart relies on this difference.
    const std::string part = Base64Url(payload);
    return part + "." + Base64Url(Sign(key, part));
}

using ProcessOutput = dvtest::ProcessResult;


// A whole second, so that the verifier's "now" is exactly this.
constexpr std::int64_t kNow = 1700000000000;

// Adds just the braces: the caller supplies the commas, and an empty string gives "{}". Nothing is
// checked, so the tests can build odd payloads with it.
std::string Payload(const std::string& members) { return "{" + members + "}"; }
std::string Num(std::int64_t value) { return std::to_string(value); }

// Gives each test its own verifier, loaded with the build's public key, and a clock fixed at kNow.
// The two private keys are shared by the whole suite: signingKey_ matches the loaded public key,
// foreignKey_ does not. Tests may unload or replace the verifier's key freely, since the next test
// starts with a new one.
class TokenVerifierTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // release() hands the key from its smart pointer to the raw static, so TearDownTestSuite
        // has to free it. The keys are made once per suite because generating an RSA key is slow.
        signingKey_ = ReadPrivateKey(ReadWholeFile(SecretPath("token-signing.key"))).release();
        // A new key on each run, of the same type and size as the real one, so that a refusal of
        // its signatures comes from the key and not from a different signature length.
        foreignKey_ = EVP_RSA_gen(2048);
        ASSERT_NE(foreignKey_, nullptr);
    }
    static void TearDownTestSuite() {
        EVP_PKEY_free(signingKey_);
        EVP_PKEY_free(foreignKey_);
    }
    void SetUp() override {
        const std::string pem = ReadWholeFile(SecretPath("token-signing.pub"));
        ASSERT_TRUE(verifier_.LoadPublicKeyFromString(pem.data(), pem.size()));
        // The clock setting outlives the test object, which is why TearDown clears it again;
        // otherwise later tests in the process would keep running at kNow.
        platform::SetClockForTesting(kNow);
    }
    void TearDown() override { platform::SetClockForTesting(std::nullopt); }

    // Needs signingKey_, so it works between SetUpTestSuite and TearDownTestSuite and not in a
    // static initialiser.
    static std::string Token(std::string_view payload) { return SignedToken(signingKey_, payload); }

    DvTokenVerifier verifier_;
    static EVP_PKEY* signingKey_;
    static EVP_PKEY* foreignKey_;
};
EVP_PKEY* TokenVerifierTest::signingKey_ = nullptr;
EVP_PKEY* TokenVerifierTest::foreignKey_ = nullptr;

// Why a token was refused, as these tests spell it: the refusal's name, then
// what it names; "" for an accepted token. (The words a page reads are made
// by the session and tested there.)
std::string Why(const VerifyResult& result) {
    const char* name = "";
    // A new TokenRefusal value needs a case here. Without one the name stays "", which the tests
    // read as an accepted token.
    switch (result.refusal) {
        case TokenRefusal::None: name = ""; break;
        case TokenRefusal::Empty: name = "Empty"; break;
        case TokenRefusal::Legacy: name = "Legacy"; break;
        case TokenRefusal::TooLong: name = "TooLong"; break;
        case TokenRefusal::BadFormat: name = "BadFormat"; break;
        case TokenRefusal::BadBase64: name = "BadBase64"; break;
        case TokenRefusal::BadSignature: name = "BadSignature"; break;
        case TokenRefusal::PayloadNotJson: name = "PayloadNotJson"; break;
        case TokenRefusal::PayloadNotAnObject: name = "PayloadNotAnObject"; break;
        case TokenRefusal::MemberNotText: name = "MemberNotText"; break;
        case TokenRefusal::MemberNotNumber: name = "MemberNotNumber"; break;
        case TokenRefusal::MissingSid: name = "MissingSid"; break;
        case TokenRefusal::Expired: name = "Expired"; break;
        case TokenRefusal::IssuedInTheFuture: name = "IssuedInTheFuture"; break;
    }
    // The detail follows after one space: a `ts` of the wrong type becomes "MemberNotNumber ts".
    // Expected texts in the tables below must match this form exactly.
    return result.detail.empty() ? name : std::string(name) + " " + result.detail;
}

// One row of the table in EveryAnswerOfVerify. `error` is the text Why gives, and it also decides
// whether `valid` must be true.
struct Outcome {
    std::string name;
    std::string token;
    TokenType type;
    std::string error;  // "" for an accepted token
    // Set for rows where the detail is the JSON parser's own message: just the start is compared,
    // so the parser's wording can change without breaking the test.
    bool errorIsPrefix = false;
};

void ExpectOutcome(const Outcome& expected, const VerifyResult& result) {
    SCOPED_TRACE(expected.name);
    EXPECT_EQ(result.type, expected.type);
    EXPECT_EQ(result.valid, expected.error.empty());
    if (expected.errorIsPrefix) {
        // rfind with position 0 can match nowhere but at the start, which makes this a "starts
        // with" check. The next check demands at least one more character, so "PayloadNotJson "
        // with nothing after it fails.
        EXPECT_EQ(Why(result).rfind(expected.error, 0), 0u) << Why(result);
        EXPECT_GT(Why(result).size(), expected.error.size()) << "the parser's message is missing";
    } else {
        EXPECT_EQ(Why(result), expected.error);
    }
}

TEST_F(TokenVerifierTest, EveryAnswerOfVerify) {
    const std::string good = Payload(R"("sid":"s-1","origin":"https://a.example","ts":)" + Num(kNow) +
                                     R"(,"exp":)" + Num(kNow + 60000));
    const std::string goodPart = Base64Url(good);
    const std::string otherPart = Base64Url(Payload(R"("sid":"s-2","origin":"https://a.example")"));
    // Signs the text exactly as given, without encoding it first. That lets a row carry a correct
    // signature over a malformed part such as "!!!!", so that decoding is the one thing left to
    // refuse.
    const auto sig = [&](std::string_view text) { return Base64Url(Sign(signingKey_, text)); };
    // `rest` has to bring its own leading comma; an empty `rest` gives a payload with just a sid.
    const auto sid = [](const std::string& rest) { return Payload(R"("sid":"s-1")" + rest); };

    // Time rows sit in pairs on both sides of an edge: exp = kNow is accepted and kNow - 1
    // refused, ts = kNow + 30000 is accepted and kNow + 30001 refused. An exp of zero or below
    // means no expiry, which is why -1e300 is accepted. Rounding instead of cutting would turn
    // kNow - 1 + 0.9 into kNow and accept it. Wrapping 18446744073709551615 to a signed number
    // would give -1, a time in the past, and let that ts through.
    const std::vector<Outcome> cases = {
        {"accepted", Token(good), TokenType::Signed, ""},
        {"empty", "", TokenType::None, "Empty"},
        {"no dot", "abcdef", TokenType::Legacy, "Legacy"},
        {"dot first", "." + goodPart, TokenType::Signed, "BadFormat"},
        {"dot last", goodPart + ".", TokenType::Signed, "BadFormat"},
        {"dot alone", ".", TokenType::Signed, "BadFormat"},
        {"P decodes to nothing", "!!!!." + sig("!!!!"), TokenType::Signed, "BadBase64"},
        {"S decodes to nothing", goodPart + ".!!!!", TokenType::Signed, "BadBase64"},
        {"signed by a foreign key", goodPart + "." + Base64Url(Sign(foreignKey_, goodPart)), TokenType::Signed,
         "BadSignature"},
        {"signed over the decoded payload", goodPart + "." + sig(good), TokenType::Signed,
         "BadSignature"},
        {"signature of another payload", goodPart + "." + sig(otherPart), TokenType::Signed,
         "BadSignature"},
        {"signature cut short", goodPart + "." + sig(goodPart).substr(0, 300), TokenType::Signed,
         "BadSignature"},
        {"payload not JSON", Token("sid=s-1"), TokenType::Signed, "PayloadNotJson ", true},
        {"payload with a comment", Token(R"({/*c*/"sid":"s-1"})"), TokenType::Signed,
         "PayloadNotJson ", true},
        {"payload truncated", Token(R"({"sid":"s-1")"), TokenType::Signed, "PayloadNotJson ", true},
        {"sid absent", Token(Payload(R"("origin":"https://a.example")")), TokenType::Signed,
         "MissingSid"},
        {"sid empty", Token(Payload(R"("sid":"")")), TokenType::Signed, "MissingSid"},
        {"expired one ms ago", Token(sid(",\"exp\":" + Num(kNow - 1))), TokenType::Signed, "Expired"},
        {"exp equal to now", Token(sid(",\"exp\":" + Num(kNow))), TokenType::Signed, ""},
        {"exp zero", Token(sid(",\"exp\":0")), TokenType::Signed, ""},
        {"exp negative", Token(sid(",\"exp\":-5")), TokenType::Signed, ""},
        {"exp absent, ts absent", Token(sid("")), TokenType::Signed, ""},
        {"ts at the allowed skew", Token(sid(",\"ts\":" + Num(kNow + 30000))), TokenType::Signed, ""},
        {"ts one ms beyond it", Token(sid(",\"ts\":" + Num(kNow + 30001))), TokenType::Signed,
         "IssuedInTheFuture"},
        {"ts zero", Token(sid(",\"ts\":0")), TokenType::Signed, ""},
        // Floating times are cut toward zero, not rounded.
        {"floating exp 0.1 ms ago", Token(sid(",\"exp\":" + Num(kNow - 1) + ".9")), TokenType::Signed,
         "Expired"},
        {"floating ts 30000.9 ms ahead", Token(sid(",\"ts\":" + Num(kNow + 30000) + ".9")), TokenType::Signed, ""},
        // Out-of-range numbers are held at the ends of the 64-bit range, never wrapped.
        {"ts beyond 64 bits", Token(sid(",\"ts\":18446744073709551615")), TokenType::Signed,
         "IssuedInTheFuture"},
        {"floating ts far ahead", Token(sid(",\"ts\":1e300")), TokenType::Signed, "IssuedInTheFuture"},
        {"floating exp far back", Token(sid(",\"exp\":-1e300")), TokenType::Signed, ""},
    };
    for (const Outcome& expected : cases) ExpectOutcome(expected, verifier_.Verify(expected.token));
}

TEST_F(TokenVerifierTest, AcceptedTokenCarriesItsPayload) {
    // The fraction in ts is cut off, so 1699999990000.7 is reported as 1699999990000. The unknown
    // member "extra", nested values included, does not stop the token from being accepted.
    const VerifyResult result = verifier_.Verify(
        Token(R"({"sid":"abc","origin":"https://a.example:8443","ts":1699999990000.7,"extra":[1,{}]})"));
    EXPECT_EQ(result.type, TokenType::Signed);
    EXPECT_TRUE(result.valid);
    EXPECT_EQ(result.sid, "abc");
    EXPECT_EQ(result.origin, "https://a.example:8443");
    EXPECT_EQ(result.ts, 1699999990000);
    // An absent exp is reported as 0, the same value that means no expiry when a token states it.
    EXPECT_EQ(result.exp, 0);
    EXPECT_EQ(Why(result), "");
}

// A refusal that comes after the payload was read (expired, issued in the
// future, a member of the wrong type) hands out none of its claims: nothing
// of a refused token can be taken for a session's.
TEST_F(TokenVerifierTest, RefusedTokenCarriesNoClaims) {
    // Left open after "exp": on purpose; the row that uses it adds the number and the closing
    // brace.
    const std::string claims = R"({"sid":"abc","origin":"o","ts":)" + Num(kNow - 2000) + R"(,"exp":)";
    // All three tokens are correctly signed and have a usable sid and origin, so the refusal comes
    // from the times alone. In the last row sid and origin are good and ts is not, which would
    // show a result that was filled member by member and then returned half full.
    const struct {
        std::string token;
        std::string error;
    } cases[] = {
        {Token(claims + Num(kNow - 1000) + "}"), "Expired"},
        {Token(R"({"sid":"abc","origin":"o","ts":)" + Num(kNow + 600000) + "}"), "IssuedInTheFuture"},
        {Token(R"({"sid":"abc","origin":"o","ts":"soon"})"), "MemberNotNumber ts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const VerifyResult result = verifier_.Verify(c.token);
        EXPECT_EQ(Why(result), c.error);
        EXPECT_FALSE(result.valid);
        EXPECT_EQ(result.type, TokenType::Signed);
        EXPECT_EQ(result.sid, "");
        EXPECT_EQ(result.origin, "");
        EXPECT_EQ(result.ts, 0);
        EXPECT_EQ(result.exp, 0);
    }
}

TEST_F(TokenVerifierTest, NowIsWholeSecondsOfTheClock) {
    // At kNow + 999 ms the verifier's time is still kNow.
    platform::SetClockForTesting(kNow + 999);
    // The clock's milliseconds are dropped before the comparison: kNow + 999 counts as kNow, so a
    // token with exp = kNow is still accepted. One millisecond later the time becomes kNow + 1000
    // and the token has expired. A token can thus outlive its exp by up to 999 ms.
    EXPECT_TRUE(verifier_.Verify(Token(R"({"sid":"a","exp":)" + Num(kNow) + "}")).valid);
    platform::SetClockForTesting(kNow + 1000);
    EXPECT_EQ(Why(verifier_.Verify(Token(R"({"sid":"a","exp":)" + Num(kNow) + "}"))), "Expired");
}

TEST_F(TokenVerifierTest, PaddingAndAlphabetOfThePayloadPart) {
    // "~~~" encodes as "fn5-" and "???" as "Pz8_": the payload part holds
    // both url-alphabet characters.
    const std::string questions(3, '?');
    const std::string payload = R"({"sid":"~~~~~~","origin":")" + questions + "\"}";
    const std::string urlPart = Base64Url(payload);
    // The third byte of a base64 group gives its low six bits as one whole character: 62 for '~'
    // (0x7E), written '-', and 63 for '?' (0x3F), written '_'. Of three equal bytes in a row one
    // is bound to fall third, so both characters appear however the JSON around them is aligned.
    ASSERT_NE(urlPart.find('-'), std::string::npos);
    ASSERT_NE(urlPart.find('_'), std::string::npos);
    const std::string paddedPart = Base64(payload);
    // The payload is 31 bytes, ten groups of three and one byte over, so the standard text ends in
    // "==". Two bytes more would need no padding, and the padded and plain spellings below would
    // become the same test.
    ASSERT_NE(paddedPart.back(), urlPart.back()) << "the payload must need padding";
    std::string plainPart = paddedPart;
    while (plainPart.back() == '=') plainPart.pop_back();

    // Url alphabet without padding, standard alphabet with padding, and standard alphabet without
    // it. Each is signed in its own spelling, so the loop tests decoding and not the signature.
    for (const std::string& part : {urlPart, paddedPart, plainPart}) {
        SCOPED_TRACE(part);
        const VerifyResult result =
            verifier_.Verify(part + "." + Base64Url(Sign(signingKey_, part)));
        EXPECT_TRUE(result.valid) << Why(result);
        EXPECT_EQ(result.sid, "~~~~~~");
        EXPECT_EQ(result.origin, questions);
    }
    // The signature covers P as sent: the same payload in another spelling fails.
    EXPECT_EQ(Why(verifier_.Verify(plainPart + "." + Base64Url(Sign(signingKey_, urlPart)))),
              "BadSignature");
}

TEST_F(TokenVerifierTest, LongPayloadDecodesWhole) {
    // Makes a payload part of roughly 6,700 characters, enough to show a decoder that stops at a
    // small fixed buffer, yet within kMaxSignedTokenLength. Comparing the whole origin would
    // reveal a cut or a damaged stretch in the middle.
    const std::string origin = "https://" + std::string(5000, 'a') + ".example";
    const VerifyResult result = verifier_.Verify(Token(R"({"sid":"s","origin":")" + origin + "\"}"));
    EXPECT_TRUE(result.valid) << Why(result);
    EXPECT_EQ(result.origin, origin);
}

// Payloads that are JSON but not of the expected shape: refused, never thrown.
TEST_F(TokenVerifierTest, WrongPayloadShapesAreRefused) {
    // Each payload is valid JSON with a correct signature, so its shape is the one reason to
    // refuse it. Types are not converted: digits inside quotes are no number. A member that is
    // present must have the right type even when it may be absent, so an origin of null is refused
    // although a token without origin is accepted.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[1,2]", "PayloadNotAnObject"},
        {R"("sid")", "PayloadNotAnObject"},
        {"42", "PayloadNotAnObject"},
        {"null", "PayloadNotAnObject"},
        {R"({"sid":5})", "MemberNotText sid"},
        {R"({"sid":["a"]})", "MemberNotText sid"},
        {R"({"sid":"a","origin":null})", "MemberNotText origin"},
        {R"({"sid":"a","ts":"1700000000000"})", "MemberNotNumber ts"},
        {R"({"sid":"a","exp":true})", "MemberNotNumber exp"},
        {R"({"sid":"a","exp":{"v":1}})", "MemberNotNumber exp"},
    };
    for (const auto& [payload, error] : cases) {
        SCOPED_TRACE(payload);
        const VerifyResult result = verifier_.Verify(Token(payload));
        EXPECT_EQ(result.type, TokenType::Signed);
        EXPECT_FALSE(result.valid);
        EXPECT_EQ(Why(result), error);
    }
}

// Tokens of any shape from outside: a clear refusal, no crash.
TEST_F(TokenVerifierTest, HostileShapesAreRefused) {
    const std::string goodPart = Base64Url(R"({"sid":"s"})");
    const std::string goodSig = Base64Url(Sign(signingKey_, goodPart));
    // One character over the limit by itself, so the token is too long whichever side of the dot
    // it stands on.
    const std::string huge(DvTokenVerifier::kMaxSignedTokenLength + 1, 'A');
    // Tokens are split at the first dot: "a..b" has the signature part ".b", which does not
    // decode, while ".." has an empty first part and fails on its format. The string of zero bytes
    // needs its explicit length 5, as a plain literal would end at the first NUL and test the
    // empty token. "e30" is the encoding of "{}".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"..", "BadFormat"},
        {"....", "BadFormat"},
        {"a..b", "BadBase64"},
        {std::string("\0\0.\0\0", 5), "BadBase64"},
        // Refused, either at decoding or at the signature: OpenSSL's filter
        // reads a lone "=" group or a single character as a zero byte.
        {"=.=", ""},
        {"====.====", ""},
        {"A." + goodSig, ""},
        {goodPart + "." + goodSig + "." + goodSig, ""},  // S holding further dots
        {"e30." + huge, "TooLong"},
        {huge + "." + huge, "TooLong"},
        {goodPart + "x." + goodSig, "BadSignature"},
        {goodPart + ".QQ", "BadSignature"},
    };
    for (const auto& [token, error] : cases) {
        // Cut to 60 characters because the longest rows would otherwise flood a failure report.
        SCOPED_TRACE(token.substr(0, 60));
        const VerifyResult result = verifier_.Verify(token);
        EXPECT_EQ(result.type, TokenType::Signed);
        EXPECT_FALSE(result.valid);
        // An empty text here means that the exact refusal is left open, unlike in Outcome, where
        // it means accepted. `valid` has been checked as false for those rows too.
        if (!error.empty()) {
            EXPECT_EQ(Why(result), error);
        }
    }
    // Long tokens without a dot are legacy tokens, whatever their size.
    EXPECT_EQ(Why(verifier_.Verify(std::string(1 << 20, 'A'))), "Legacy");
}

TEST_F(TokenVerifierTest, WithoutKeyEveryTokenIsLegacy) {
    const std::string token = Token(R"({"sid":"s"})");
    // Shows first that the token is good, so that the different answer below can come from nothing
    // but the unloading.
    ASSERT_TRUE(verifier_.Verify(token).valid);
    verifier_.UnloadPublicKey();
    EXPECT_FALSE(verifier_.HasPublicKey());
    const VerifyResult result = verifier_.Verify(token);
    EXPECT_EQ(result.type, TokenType::Legacy);
    EXPECT_FALSE(result.valid);
    EXPECT_EQ(Why(result), "Legacy");
    // Called directly, the signed check fails closed without a key.
    EXPECT_EQ(Why(verifier_.VerifySigned(token)), "BadSignature");
}

TEST_F(TokenVerifierTest, KeyLoadTakesOnlyAnRsaPublicKey) {
    Key ecKey(EVP_EC_gen("P-256"));
    ASSERT_TRUE(ecKey);
    const std::string rsaPem = ReadWholeFile(SecretPath("token-signing.pub"));
    // The inputs fail at different stages: some are not complete PEM, while the private key and
    // the EC key are well-formed but of the wrong kind. The EC public key uses the same PEM label
    // as an RSA one, so the key type itself has to be checked.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"empty", ""},
        {"garbage", "not a key"},
        {"private key PEM", ReadWholeFile(SecretPath("token-signing.key"))},
        {"cut PEM", rsaPem.substr(0, rsaPem.size() / 2)},
        {"EC public key", PublicPem(ecKey.get())},
    };
    const std::string token = Token(R"({"sid":"s"})");
    for (const auto& [name, pem] : refused) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(verifier_.LoadPublicKeyFromString(pem.data(), pem.size()));
        // The key loaded before stays in use.
        EXPECT_TRUE(verifier_.Verify(token).valid);
    }
    // A null pointer with a non-zero length must be refused before anything is read from it.
    EXPECT_FALSE(verifier_.LoadPublicKeyFromString(nullptr, 10));

    // Loading the foreign key replaces the build's key.
    const std::string foreignPem = PublicPem(foreignKey_);
    ASSERT_TRUE(verifier_.LoadPublicKeyFromString(foreignPem.data(), foreignPem.size()));
    // One key is in use at a time: after the replacement, the token accepted throughout the loop
    // fails, and a token signed with the new key passes.
    EXPECT_EQ(Why(verifier_.Verify(token)), "BadSignature");
    EXPECT_TRUE(verifier_.Verify(SignedToken(foreignKey_, R"({"sid":"s"})")).valid);
}

// The log lines, through the console destination.
TEST_F(TokenVerifierTest, LogLines) {
    LogSettings console;
    console.destination = LogDestination::Console;
    // Logging goes to the console before the capture begins. The key load in SetUp has already
    // happened by then, so its line is not in the captured text and the first expected line
    // belongs to the load below.
    TheLog().Start(console);
    testing::internal::CaptureStdout();
    const std::string pem = ReadWholeFile(SecretPath("token-signing.pub"));
    verifier_.LoadPublicKeyFromString(pem.data(), pem.size());
    verifier_.LoadPublicKeyFromString("x", 1);
    verifier_.LoadPublicKeyFromString(nullptr, 0);
    // The sid has ten characters and the expected log line shows the first eight followed by dots,
    // so the full session id stays out of the log.
    verifier_.Verify(Token(R"({"sid":"0123456789","origin":"https://a.example"})"));
    verifier_.Verify(Token(R"({"sid":"s","exp":)" + Num(kNow - 1) + "}"));
    // "{}" has no sid either, but the expected line is about the signature: the claims are not
    // looked at until the signature has been verified.
    verifier_.Verify(Base64Url("{}") + "." + Base64Url(Sign(foreignKey_, Base64Url("{}"))));
    verifier_.UnloadPublicKey();
    verifier_.Verify("a.b");
    const std::string out = testing::internal::GetCapturedStdout();
    // Ends console logging after the captured text has been taken, so that later tests do not
    // print log lines.
    TheLog().Start(LogSettings{});

    const std::string load = "[DvZelBroker]::<DvTokenVerifier::LoadPublicKeyFromString> ";
    const std::string check = "[DvZelBroker]::<DvTokenVerifier::VerifySigned> ";
    // One entry per logging call above, in the same order. Each is a piece of a line that stops
    // before the parts that may vary between runs, so a change to the fixed wording or the spacing
    // has to be repeated here.
    const std::vector<std::string> lines = {
        load + "DvTokenVerifier::LoadPublicKeyFromString OK (" + std::to_string(pem.size()) + " bytes)     [DvTokenVerifier (",
        load + "DvTokenVerifier::LoadPublicKeyFromString: PEM parse failed     [DvTokenVerifier (",
        load + "DvTokenVerifier::LoadPublicKeyFromString: BIO_new failed     [DvTokenVerifier (",
        check + "DvTokenVerifier::VerifySigned OK sid=[01234567...] origin=[https://a.example]     [DvTokenVerifier (",
        check + "DvTokenVerifier::VerifySigned: expired (now=" + Num(kNow) + ", exp=" + Num(kNow - 1) + ")     [",
        check + "DvTokenVerifier::VerifySigned: signature INVALID     [",
        "[DvZelBroker]::<DvTokenVerifier::Verify> DvTokenVerifier::Verify: public key not loaded, falling back to legacy",
    };
    std::size_t at = 0;
    for (const std::string& line : lines) {
        // Searching on from the end of the previous match is what enforces the order: a line that
        // exists but was logged too early is not found.
        const std::size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\nin:\n" << out;
        at = found + line.size();
    }
}

// `dvzel-dev token`, run as a real process, makes tokens that Verify accepts.
ProcessOutput RunTokenCommand(const std::vector<std::string>& args, const std::string& secrets = DVZEL_TEST_SECRETS_DIR) {
    // The secrets option belongs to the tool itself and stands before the `token` command;
    // everything in `args` follows the command.
    std::vector<std::string> argv = {DVZEL_DEV_BINARY, "--secrets", secrets, "token"};
    argv.insert(argv.end(), args.begin(), args.end());
    return dvtest::RunProcess(argv);
}

std::string OneLine(const ProcessOutput& output) {
    // These checks do not stop the test, so the caller still receives the text and reports what
    // Verify made of it. The fourth one demands exactly one line: in "abc\n" the first newline is
    // at 3, which is the size 4 minus 1.
    EXPECT_EQ(output.status, 0);
    EXPECT_FALSE(output.out.empty());
    EXPECT_EQ(output.out.back(), '\n');
    EXPECT_EQ(output.out.find('\n'), output.out.size() - 1);
    return output.out.substr(0, output.out.find('\n'));
}

TEST_F(TokenVerifierTest, DevToolTokenRoundTrip) {
    // Both times are passed explicitly because the tool is another process, which the clock fixed
    // in this one does not reach.
    const std::string token = OneLine(RunTokenCommand(
        {"--sid", "sid-42", "--origin", "https://app.example", "--ts", Num(kNow - 5000), "--exp", Num(kNow)}));
    EXPECT_EQ(token.find_first_of("+/="), std::string::npos) << token;
    const VerifyResult result = verifier_.Verify(token);
    EXPECT_TRUE(result.valid) << Why(result);
    EXPECT_EQ(result.sid, "sid-42");
    EXPECT_EQ(result.origin, "https://app.example");
    EXPECT_EQ(result.ts, kNow - 5000);
    EXPECT_EQ(result.exp, kNow);

    platform::SetClockForTesting(kNow + 1000);
    EXPECT_EQ(Why(verifier_.Verify(token)), "Expired");
}

TEST_F(TokenVerifierTest, DevToolTokenDefaultsToNowAndAnHour) {
    // The tool takes its default ts from the real clock, so this test has to leave the fixed time
    // too; at kNow the token would be refused as issued in the future.
    platform::SetClockForTesting(std::nullopt);
    // The clock is read before and after the run, which brackets the tool's own reading without a
    // guess at how long the process takes. Verify cuts its time to whole seconds and may be up to
    // 999 ms behind ts, well inside the allowed 30000 ms.
    const std::int64_t before = platform::NowUnixMillis();
    const std::string token = OneLine(RunTokenCommand({"--sid", "s"}));
    const std::int64_t after = platform::NowUnixMillis();
    const VerifyResult result = verifier_.Verify(token);
    EXPECT_TRUE(result.valid) << Why(result);
    EXPECT_EQ(result.origin, "");
    EXPECT_GE(result.ts, before);
    EXPECT_LE(result.ts, after);
    EXPECT_EQ(result.exp, result.ts + 3600000);
}

TEST_F(TokenVerifierTest, DevToolTokenRefusesBadArguments) {
    // Status 2 stands for bad arguments: no sid, an option without its value, an empty sid, digits
    // followed by a letter, a number beyond 64 bits, an unknown option, and a byte that is not
    // valid UTF-8 and so cannot go into JSON.
    const std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {{}, 2},
        {{"--sid"}, 2},
        {{"--sid", ""}, 2},
        {{"--sid", "s", "--ts", "12x"}, 2},
        {{"--sid", "s", "--exp", "99999999999999999999"}, 2},
        {{"--sid", "s", "--color", "red"}, 2},
        {{"--sid", "\xff"}, 2},
    };
    for (const auto& [args, status] : cases) {
        const ProcessOutput output = RunTokenCommand(args);
        EXPECT_EQ(output.status, status) << testing::PrintToString(args);
        // Standard output stays empty on failure, so a script that captures it cannot take an
        // error message for a token.
        EXPECT_EQ(output.out, "");
    }
    // The arguments are good and just the directory is missing, which has its own status, 1, apart
    // from the 2 for wrong usage.
    const ProcessOutput noSecrets = RunTokenCommand({"--sid", "s"}, "/nonexistent-secrets");
    EXPECT_EQ(noSecrets.status, 1);
    EXPECT_EQ(noSecrets.out, "");
}

}  // namespace
