// The server helpers of every language against the real broker: a token each
// makes with the build's signing key opens a session for its origin and is
// refused on a page of another origin, and a parameter each encrypts with the
// build's param.key is what the broker's own DecryptParam reads.
#include <array>
#include <string>
#include <vector>

#include "broker/embedded/cipher.h"
#include "tests/session/broker_fixture.h"
#include "tests/session/session_tokens.h"

namespace dvtest {
namespace {

constexpr const char* kPageOrigin = "https://app.example.test";

struct Helper {
    const char* name;
    std::vector<std::string> command;  // the program and its arguments before the subcommand
};

const Helper kHelpers[] = {
    {"node", {DVZEL_NODE_BINARY, DVZEL_SERVER_HELPERS_DIR "/node/cli.mjs"}},
    {"python", {DVZEL_SYSTEM_PYTHON3, "-B", DVZEL_SERVER_HELPERS_DIR "/python/dvzel_server.py"}},
    {"php", {DVZEL_PHP_BINARY, DVZEL_SERVER_HELPERS_DIR "/php/cli.php"}},
    {"go", {DVZEL_GO_HELPER_BINARY}},
};

// What the helper prints for `args`, without its line feed; "" with a test
// failure when it fails.
std::string RunHelper(const Helper& helper, const std::vector<std::string>& args) {
    std::vector<std::string> argv = helper.command;
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult result = RunProcess(argv);
    EXPECT_EQ(result.status, 0) << result.errors;
    if (result.status != 0 || result.out.empty() || result.out.back() != '\n') return {};
    return result.out.substr(0, result.out.size() - 1);
}

std::string HelperToken(const Helper& helper, const std::string& origin) {
    return RunHelper(helper, {"token", "--key", std::string(DVZEL_TEST_SECRETS_DIR) + "/token-signing.key", "--sid",
                              std::string("sid-") + helper.name, "--origin", origin});
}

class ServerHelpersTest : public BrokerTest {};

TEST_F(ServerHelpersTest, EachHelpersTokenOpensASessionOnlyForItsOrigin) {
    for (const Helper& helper : kHelpers) {
        SCOPED_TRACE(helper.name);
        {
            WssClient client;
            OpenClient(client, {.origin = kPageOrigin});
            ASSERT_TRUE(client.SendText(SessionInitText(HelperToken(helper, kPageOrigin))));
            const std::string ack = client.ReadText().value_or("(no reply)");
            EXPECT_TRUE(IsAcceptedSessionAck(ack)) << ack;
        }
        {
            WssClient client;
            OpenClient(client, {.origin = kPageOrigin});
            ASSERT_TRUE(client.SendText(SessionInitText(HelperToken(helper, "https://other.example.test"))));
            EXPECT_EQ(client.ReadText().value_or("(no reply)"),
                      nlohmann::json({{"type", "session_ack"},
                                      {"result", "error"},
                                      {"error", "origin mismatch (token=https://other.example.test, actual=" +
                                                    std::string(kPageOrigin) + ")"}})
                          .dump());
        }
    }
}

TEST_F(ServerHelpersTest, EachHelpersParameterIsWhatTheBrokerDecrypts) {
    const std::string texts[] = {"Dovrane\\dvzelrt", "ZelmoraRT.exe", "Dovrane\\문서\\보고서 2026.pdf",
                                 std::string(259, 'x')};
    for (const Helper& helper : kHelpers) {
        for (const std::string& text : texts) {
            SCOPED_TRACE(std::string(helper.name) + ": " + text.substr(0, 40));
            const std::string encrypted =
                RunHelper(helper, {"encrypt", "--key", std::string(DVZEL_TEST_SECRETS_DIR) + "/param.key", text});
            ASSERT_FALSE(encrypted.empty());
            std::array<char, 260> area{};
            ASSERT_EQ(DecryptParam(static_cast<int>(encrypted.size()), encrypted.c_str(), area.data()), 0);
            EXPECT_EQ(std::string(area.data()), text);
        }
    }
}

}  // namespace
}  // namespace dvtest
