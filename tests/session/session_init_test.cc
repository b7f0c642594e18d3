// session_init against the real broker: the verifier's refusals, the origin
// binding, the allow-list it hands to the callback proxy, and messages whose
// members have the wrong JSON types.
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/pipe.h"
#include "tests/session/broker_fixture.h"
#include "tests/session/session_tokens.h"

namespace dvtest {
namespace {

constexpr const char* kPageOrigin = "https://app.example.test";
constexpr std::chrono::seconds kHangGuard{20};

std::string MismatchText(const std::string& tokenOrigin, const std::string& actual) {
    return "origin mismatch (token=" + tokenOrigin + ", actual=" + actual + ")";
}

// A file_start with a name the receiver refuses: a session that may upload
// answers with a file_result, any other connection with "-2002".
constexpr const char* kUploadProbe = R"({"type":"file_start","fileName":"a/b","fileSize":1})";
const std::string kUploadProbeAnswer = R"({"error":"Invalid filename: a/b","result":"error","type":"file_result"})";

class SessionInitTest : public BrokerTest {
protected:
    // Whether the pipe server `pipeName` lets a runtime's request for `url`
    // through to `page`: a refused request is answered on the pipe at once,
    // an allowed one reaches the page, which answers it.
    bool RelaysTo(WssClient& page, const std::string& pipeName, const std::string& url) {
        auto reply = std::async(std::launch::async, [&pipeName, url] {
            std::string text;
            EXPECT_EQ(platform::CallPipe(pipeName, nlohmann::json{{"url", url}}.dump(), text, kHangGuard),
                      platform::PipeStatus::Ok);
            return text;
        });
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        while (std::chrono::steady_clock::now() < deadline) {
            if (reply.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
                const std::string refusal = reply.get();
                EXPECT_NE(refusal.find(R"("error":"URL not allowed")"), std::string::npos) << refusal;
                return false;
            }
            if (const std::optional<std::string> text = page.ReadText(std::chrono::milliseconds(20))) {
                const nlohmann::json request = nlohmann::json::parse(*text, nullptr, false);
                EXPECT_EQ(request.value("url", ""), url) << *text;
                page.SendText(
                    nlohmann::json{{"type", "callback_response"}, {"requestId", request.value("requestId", "")}}.dump());
                EXPECT_NE(reply.get().find("requestId"), std::string::npos);
                return true;
            }
        }
        ADD_FAILURE() << "neither refused nor relayed: " << url;
        return false;
    }

    std::string Exchange(WssClient& client, const std::string& text) {
        EXPECT_TRUE(client.SendText(text));
        return client.ReadText().value_or("(no reply)");
    }
};

TEST_F(SessionInitTest, VerifierRefusalsReachThePageWithTheirOwnText) {
    const std::string good = TokenFor("sid-a", kPageOrigin);
    const std::string other = TokenFor("sid-b", kPageOrigin);
    // The payload of one token with the signature of another.
    const std::string swapped = good.substr(0, good.find('.')) + other.substr(other.find('.'));
    struct Case {
        std::string token;
        std::string error;
    };
    const Case cases[] = {
        {"", "empty token"},
        {"legacy-token-without-a-dot", "legacy tokens not allowed"},
        {swapped, "RSA signature verification failed"},
        {MakeToken({"--sid", "sid-old", "--origin", kPageOrigin, "--ts", "1000", "--exp", "2000"}), "token expired"},
        {"." + good, "invalid signed token format"},
    };
    WssClient client;
    OpenClient(client, {.origin = kPageOrigin});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(Exchange(client, SessionInitText(c.token, kPageOrigin)), RefusedSessionAck(c.error));
    }
    // None of them opened the session.
    EXPECT_EQ(Exchange(client, kUploadProbe), "-2002");
}

TEST_F(SessionInitTest, OriginsAreComparedInNormalForm) {
    struct Case {
        std::string header;
        std::string tokenOrigin;
        bool accepted;
    };
    const Case cases[] = {
        {"https://App.Example.Test/", "https://app.example.test", true},
        {"https://app.example.test:443", "HTTPS://app.example.test//", true},
        {"http://app.example.test:80", "http://APP.example.test", true},
        {"https://app.example.test", "https://app.example.test:443", true},
        {"https://app.example.test:8443", "https://app.example.test", false},
        {"https://app.example.test:80", "https://app.example.test", false},
        {"http://app.example.test", "https://app.example.test", false},
        {"https://other.example.test", "https://app.example.test", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header + " / " + c.tokenOrigin);
        WssClient client;
        OpenClient(client, {.origin = c.header});
        const std::string ack = Exchange(client, SessionInitText(TokenFor("sid", c.tokenOrigin)));
        if (c.accepted) {
            EXPECT_TRUE(IsAcceptedSessionAck(ack)) << ack;
        } else {
            // Both origins are quoted as they came, not in their compared form.
            EXPECT_EQ(ack, RefusedSessionAck(MismatchText(c.tokenOrigin, c.header)));
        }
    }
}

TEST_F(SessionInitTest, TheOriginHeaderWinsOverTheMessageOrigin) {
    // The message claims the token's origin; the page's header says otherwise.
    WssClient client;
    OpenClient(client, {.origin = "https://evil.example.test"});
    EXPECT_EQ(Exchange(client, SessionInitText(TokenFor("sid", kPageOrigin), kPageOrigin)),
              RefusedSessionAck(MismatchText(kPageOrigin, "https://evil.example.test")));
    EXPECT_EQ(Exchange(client, kUploadProbe), "-2002");
}

TEST_F(SessionInitTest, ATokenWithoutOriginIsAcceptedFromAnyPage) {
    const std::string token = TokenFor("sid-free", "");
    const std::optional<std::string> headers[] = {std::string("https://anything.example"), std::nullopt};
    for (const auto& header : headers) {
        SCOPED_TRACE(header.value_or("no Origin header"));
        WssClient client;
        OpenClient(client, {.origin = header});
        const std::string ack = Exchange(client, SessionInitText(token));
        EXPECT_TRUE(IsAcceptedSessionAck(ack)) << ack;
        EXPECT_EQ(Exchange(client, kUploadProbe), kUploadProbeAnswer);
    }
}

TEST_F(SessionInitTest, AConnectionWithoutOriginHeaderIsBoundByTheMessage) {
    const std::string declared = "HTTPS://App.Example.Test/";
    WssClient client;
    OpenClient(client, {.origin = std::nullopt});
    // Without a declared origin the actual origin is "(unknown)".
    EXPECT_EQ(Exchange(client, SessionInitText(TokenFor("sid", kPageOrigin))),
              RefusedSessionAck(MismatchText(kPageOrigin, "(unknown)")));
    EXPECT_TRUE(IsAcceptedSessionAck(Exchange(client, SessionInitText(TokenFor("sid", kPageOrigin), declared))));
    // From now on the declared origin is the connection's, in its original
    // form, and a later message cannot replace it.
    const std::string other = "https://other.example.test";
    EXPECT_EQ(Exchange(client, SessionInitText(TokenFor("sid", other), other)),
              RefusedSessionAck(MismatchText(other, declared)));
    // The refusal left the earlier authentication in place.
    EXPECT_EQ(Exchange(client, kUploadProbe), kUploadProbeAnswer);

    // A declared origin is cut to the record's 255 characters: a later
    // mismatch quotes what the connection holds.
    const std::string longOrigin = "https://" + std::string(300, 'l') + ".test";
    WssClient second;
    OpenClient(second, {.origin = std::nullopt});
    EXPECT_TRUE(IsAcceptedSessionAck(Exchange(second, SessionInitText(TokenFor("sid", ""), longOrigin))));
    EXPECT_EQ(Exchange(second, SessionInitText(TokenFor("sid", other), other)),
              RefusedSessionAck(MismatchText(other, longOrigin.substr(0, 255))));
}

TEST_F(SessionInitTest, AcceptedSessionInitHandsOriginAndPathsToTheProxy) {
    // Each session_init replaces the allowed origin (lower-cased, without its
    // trailing "/") and adds its paths (lower-cased) to those of the ones
    // before; what the runtime may ask for shows both.
    struct Probe {
        std::string url;
        bool allowed;
    };
    struct Case {
        std::string label;
        nlohmann::json origin;
        nlohmann::json allowedPaths;
        std::vector<Probe> probes;
    };
    const std::string app = kPageOrigin;
    const Case cases[] = {
        {"no origin: nothing is allowed",
         nullptr,
         nlohmann::json::array({"/API/Print", "/b", "/API/Print"}),
         {{app + "/api/print", false}, {app + "/b", false}}},
        {"an object's values, the origin in normal form",
         "https://App.Example.Test/",
         {{"z", "/zeta"}, {"a", "/alpha"}, {"m", "/mu"}},
         {{app + "/alpha", true},
          {app + "/mu/x", true},
          {app + "/zeta", true},
          {app + "/API/PRINT?x=1", true},
          {app + "/b", true},
          {app + "/c", false},
          {"https://other.example.test/alpha", false}}},
        {"a single text", app, "/single", {{app + "/single", true}, {app + "/alpha", true}}},
        {"an empty array adds nothing", app, nlohmann::json::array(), {{app + "/single", true}, {app + "/c", false}}},
    };
    WssClient client;
    OpenClient(client, {.origin = kPageOrigin});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string ack = Exchange(client, SessionInitText(TokenFor("sid", kPageOrigin), c.origin, c.allowedPaths));
        ASSERT_TRUE(IsAcceptedSessionAck(ack)) << ack;
        const std::string pipeName = nlohmann::json::parse(ack).value("pipeName", "");
        for (const Probe& probe : c.probes) {
            EXPECT_EQ(RelaysTo(client, pipeName, probe.url), probe.allowed) << probe.url;
        }
    }
}

TEST_F(SessionInitTest, WrongTypedMembersAreAnsweredAndNeverEndTheBroker) {
    const std::string token = TokenFor("sid", kPageOrigin);
    const std::string invalidPaths = RefusedSessionAck("invalid allowedPaths");
    struct Case {
        std::string label;
        std::string text;
        std::string reply;  // "" for an accepted session_ack
    };
    const Case cases[] = {
        {"numeric token", SessionInitText(5), RefusedSessionAck("empty token")},
        {"object token", SessionInitText(nlohmann::json::object()), RefusedSessionAck("empty token")},
        {"array origin", SessionInitText(token, nlohmann::json::array()), ""},
        {"numeric paths", SessionInitText(token, kPageOrigin, 7), invalidPaths},
        {"boolean paths", SessionInitText(token, kPageOrigin, true), invalidPaths},
        {"array of a number", SessionInitText(token, kPageOrigin, nlohmann::json::array({1})), invalidPaths},
        {"object of a number", SessionInitText(token, kPageOrigin, {{"a", 2}}), invalidPaths},
        {"a text, then a number", SessionInitText(token, kPageOrigin, nlohmann::json::array({"/kept", 1})),
         invalidPaths},
        // null reads as an absent member.
        {"null paths", R"({"type":"session_init","sessionToken":")" + token + R"(","allowedPaths":null})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        WssClient client;
        OpenClient(client, {.origin = kPageOrigin});
        const std::string ack = Exchange(client, c.text);
        if (c.reply.empty()) {
            EXPECT_TRUE(IsAcceptedSessionAck(ack)) << ack;
        } else {
            EXPECT_EQ(ack, c.reply);
            // A refused session_init opens nothing.
            EXPECT_EQ(Exchange(client, kUploadProbe), "-2002");
        }
    }

    // On an open session, a malformed allow-list changes nothing: the session
    // stays open (what the proxy allows is checked in-process, in
    // routing_in_process_test.cc).
    WssClient client;
    OpenSession(client, kPageOrigin);
    EXPECT_EQ(Exchange(client, SessionInitText(token, "https://else.example.test", 7)), invalidPaths);
    EXPECT_EQ(Exchange(client, kUploadProbe), kUploadProbeAnswer);
    ExpectStillServing();
}

TEST_F(SessionInitTest, AMismatchQuotingInvalidUtf8IsSentWithReplacementCharacters) {
    WssClient client;
    OpenClient(client, {.origin = std::string("https://b\xff.example.test")});
    const std::string ack = Exchange(client, SessionInitText(TokenFor("sid", kPageOrigin)));
    EXPECT_EQ(ack, RefusedSessionAck(MismatchText(kPageOrigin, "https://b\xEF\xBF\xBD.example.test")));
    ExpectStillServing();
}

}  // namespace
}  // namespace dvtest
