/*
 * Gives a test its own root folder by pointing the DVZEL_PREFIX variable at a fresh directory, and
 * puts the environment back before deleting the tree. The file helpers resolve relative names
 * against that root. The variable belongs to the whole process, so objects whose lifetimes overlap
 * must end in reverse order.
 */
#include "tests/support/temp_prefix.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace dvtest {

TempPrefix::TempPrefix() {
    char pattern[] = "/tmp/dvz.XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    if (const char* old = std::getenv("DVZEL_PREFIX")) {
        previous_ = old;
        // Kept apart from the text so that a variable set to "" is restored as empty, not unset.
        hadPrevious_ = true;
    }
    setenv("DVZEL_PREFIX", root_.c_str(), 1);
}

TempPrefix::~TempPrefix() {
    if (hadPrevious_) {
        setenv("DVZEL_PREFIX", previous_.c_str(), 1);
    } else {
        unsetenv("DVZEL_PREFIX");
    }
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

void TempPrefix::WriteFile(std::string_view relative, std::string_view content) const {
    std::filesystem::path path = Path(relative);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string TempPrefix::ReadFile(std::string_view relative) const {
    std::ifstream in(Path(relative), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void TempPrefix::SetDbgLog(unsigned level) const {
    char line[64];
    // Eight hex digits, padded with zeros: level 255 gives dword:000000ff.
    std::snprintf(line, sizeof line, "\"DbgLog\"=dword:%08x\r\n", level);
    // Replaces the whole user.reg, so other values written there before are lost.
    WriteFile("user.reg", std::string("Windows Registry Editor Version 5.00\r\n\r\n"
                                      "[HKEY_CURRENT_USER\\SOFTWARE\\Dovrane\\DvZelBroker\\Debug]\r\n") +
                              line);
}

}  // namespace dvtest
