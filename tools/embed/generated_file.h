// What the two host tools that generate embedded settings share: their
// failure type and the write of a generated source file.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace embed {

// A failure with the text the tool prints before it exits with an error.
struct Failure {
    std::string message;
};

// Replaces `path` with `content` unless it already holds exactly that, so an
// unchanged setting does not rebuild what depends on it; the new content
// goes to a sibling file first and is renamed over the old one.
inline void WriteIfChanged(const std::filesystem::path& path, const std::string& content) {
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            const std::string existing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (existing == content) return;
        }
    }
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.flush();
        if (!out) throw Failure{temporary.string() + ": cannot write"};
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::filesystem::remove(temporary, error);
        throw Failure{path.string() + ": cannot replace: " + error.message()};
    }
}

}  // namespace embed
