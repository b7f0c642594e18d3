// Uploads through a real client, for the broker tests: a whole verified
// upload (file_start, one binary frame, file_end).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/sha256_text.h"
#include "tests/support/wss_client.h"

namespace dvtest {

inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The file_result of a refused file_start or binary frame, and of a refused
// file_end of `name`.
inline std::string FileError(const std::string& error) {
    return nlohmann::json{{"type", "file_result"}, {"result", "error"}, {"error", error}}.dump();
}
inline std::string FileEndError(const std::string& name, const std::string& error) {
    return nlohmann::json{{"type", "file_result"}, {"result", "error"}, {"fileName", name}, {"error", error}}.dump();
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

// Every path below `root`, links not followed.
inline std::set<std::string> TreeOf(const std::filesystem::path& root) {
    std::set<std::string> paths;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(root, std::filesystem::directory_options::none, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        paths.insert(it->path().string());
    }
    return paths;
}

// The ways a page can vanish in the middle of a file: its socket closed
// between frames, a close frame, or its socket closed halfway through a binary
// frame of `frameBytes`.
struct PageVanishing {
    const char* label;
    std::function<void(WssClient&)> vanish;
};

inline std::vector<PageVanishing> WaysAPageVanishes(std::size_t frameBytes) {
    return {
        {"socket closed between frames", [](WssClient& client) { client.Close(); }},
        {"close frame",
         [](WssClient& client) {
             client.SendFrame(8, "\x03\xe8", true);
             client.Close();
         }},
        {"socket closed inside a frame",
         [frameBytes](WssClient& client) {
             const std::string payload(frameBytes, 'p');
             const unsigned char mask[4] = {1, 2, 3, 4};
             std::vector<unsigned char> frame;
             EncodeClientFrame(2, payload, true, mask, frame);
             client.SendRaw(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size() / 2));
             client.Close();
         }},
    };
}

}  // namespace dvtest
