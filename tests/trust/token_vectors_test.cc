// DvTokenVerifier against the shared vectors that the server helpers of every
// language reproduce: each vector's token is accepted with the TEST public
// key and yields the vector's claims, at its issue time and to its expiry,
// and is refused one second after it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "broker/trust/token_verifier.h"
#include "platform/clock.h"
#include "tests/support/server_vectors.h"

namespace {

class TokenVectorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        vectors_ = dvtest::ServerVectors();
        const std::string pem = dvtest::ReadVectorsFile(vectors_["keys"].value("tokenVerifyKey", ""));
        ASSERT_TRUE(verifier_.LoadPublicKeyFromString(pem.data(), pem.size()));
        ASSERT_FALSE(vectors_.value("tokens", nlohmann::json::array()).empty());
    }
    void TearDown() override { platform::SetClockForTesting(std::nullopt); }

    nlohmann::json vectors_;
    DvTokenVerifier verifier_;
};

TEST_F(TokenVectorsTest, EveryVectorTokenIsAcceptedWithItsClaimsUntilItExpires) {
    for (const nlohmann::json& v : vectors_["tokens"]) {
        SCOPED_TRACE(v["name"].get<std::string>());
        const std::string token = v["token"];
        EXPECT_EQ(token, v["signedPart"].get<std::string>() + "." + v["signature"].get<std::string>());
        const std::int64_t ts = v["ts"];
        const std::int64_t exp = v["exp"];
        for (const std::int64_t now : {ts, exp}) {
            platform::SetClockForTesting(now);
            const VerifyResult result = verifier_.Verify(token);
            EXPECT_TRUE(result.valid) << static_cast<int>(result.refusal) << " " << result.detail;
            EXPECT_EQ(result.type, TokenType::Signed);
            EXPECT_EQ(result.sid, v["sid"].get<std::string>());
            EXPECT_EQ(result.origin, v["origin"].get<std::string>());
            EXPECT_EQ(result.ts, ts);
            EXPECT_EQ(result.exp, exp);
        }
        platform::SetClockForTesting(exp + 1000);
        EXPECT_EQ(verifier_.Verify(token).refusal, TokenRefusal::Expired);
    }
}

// The payload a vector shows is the JSON whose base64url text was signed: a
// helper that serialises differently makes a different token.
TEST_F(TokenVectorsTest, EachPayloadIsTheCompactJsonOfItsClaims) {
    for (const nlohmann::json& v : vectors_["tokens"]) {
        SCOPED_TRACE(v["name"].get<std::string>());
        const nlohmann::json claims = {{"exp", v["exp"]}, {"origin", v["origin"]}, {"sid", v["sid"]}, {"ts", v["ts"]}};
        EXPECT_EQ(claims.dump(), v["payload"].get<std::string>());
    }
}

}  // namespace
