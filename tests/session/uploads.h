// Uploads through a real client, for the broker tests: a whole verified
// upload (file_start, one binary frame, file_end).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tests/support/sha256_text.h"
#include "tests/support/wss_client.h"

namespace dvtest {

inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// A whole verified upload of `data` as `name`; returns the local path from
// file_result, "" with a test failure when it was not verified.
inline std::string UploadFile(WssClient& client, const std::string& name, const std::string& data) {
    using nlohmann::json;
    EXPECT_TRUE(client.SendText(json{{"type", "file_start"},
                                     {"fileName", name},
                                     {"fileSize", data.size()},
                                     {"expectedHash", Sha256Hex(data, true)}}
                                    .dump()));
    EXPECT_TRUE(client.SendBinary(data));
    EXPECT_TRUE(client.SendText(json{{"type", "file_end"}, {"fileName", name}, {"sha256", Sha256Hex(data, false)}}.dump()));
    const json reply = json::parse(client.ReadText().value_or(""), nullptr, false);
    EXPECT_EQ(reply.value("result", ""), "ok") << reply;
    return reply.value("localPath", "");
}

}  // namespace dvtest
