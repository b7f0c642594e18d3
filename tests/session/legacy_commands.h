// Legacy commands for broker tests: the tagged envelope around a command,
// parameters encrypted with the build's param.key (as the web application
// prepares them), and a helper that sends one command and reads its reply.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "codec/base64.h"
#include "codec/encrypted_text.h"
#include "tests/support/wss_client.h"

namespace dvtest {

inline std::string Base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written =
        Base64Encode(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written - 1));
    return out;
}

// The envelope of a command text: marker, base64, end marker, type tag and,
// when given, "&callback=NAME".
inline std::string Envelope(const std::string& commandText, const std::string& callback = "") {
    std::string text = "[DVZEL]" + Base64(commandText) + "[DVZELEOF]Type=json";
    if (!callback.empty()) text += "&callback=" + callback;
    return text;
}

inline std::string Envelope(const nlohmann::json& command) { return Envelope(command.dump()); }

// `plain` encrypted with the secrets folder's param.key, any length.
inline std::string Encrypt(const std::string& plain) {
    std::ifstream in(std::string(DVZEL_TEST_SECRETS_DIR) + "/param.key");
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::optional<std::array<unsigned char, 16>> key = ParseHexKey(content);
    EXPECT_TRUE(key.has_value()) << "param.key";
    return key ? EncryptToText(plain, key->data()) : std::string();
}

// Sends `command` in an envelope and returns the reply text ("" when none
// came).
inline std::string RunCommand(WssClient& client, const nlohmann::json& command) {
    EXPECT_TRUE(client.SendText(Envelope(command)));
    return client.ReadText().value_or("");
}

}  // namespace dvtest
