// The shared test vectors of the web application's server side (session
// tokens and legacy parameters made with TEST keys), which the server helpers
// of every language check themselves against too. Read once per call; a
// missing or unreadable file fails the calling test.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

namespace dvtest {

// The text of a file of the vectors folder, named relative to it (as the
// vectors' "keys" name the TEST keys); "" with a test failure when unreadable.
inline std::string ReadVectorsFile(const std::string& name) {
    std::ifstream in(std::string(DVZEL_SERVER_VECTORS_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << name;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The parsed vectors; an empty object with a test failure when they do not parse.
inline nlohmann::json ServerVectors() {
    nlohmann::json vectors = nlohmann::json::parse(ReadVectorsFile("vectors.json"), nullptr, false);
    EXPECT_TRUE(vectors.is_object()) << "vectors.json is not a JSON object";
    return vectors.is_object() ? vectors : nlohmann::json::object();
}

}  // namespace dvtest
