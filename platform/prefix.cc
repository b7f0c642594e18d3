// The prefix folder, the known folders in it, and the one place where a
// Windows sub-path from outside becomes a POSIX path below drive_c.
//
// Nothing here touches the file system except reading the environment and
// the password database; everything is safe from any thread.
#include "platform/prefix.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string LoginName() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr && found->pw_name[0] != '\0') {
        return found->pw_name;
    }
    const char* user = std::getenv("USER");
    if (user != nullptr && user[0] != '\0') return user;
    return "user";
}

std::string HomeFolder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return "/";
}

namespace {

// Splits the part of `path` below drive_c into its names, resolving "." and
// "..". False when `path` is not drive_c or below it, or when ".." would climb
// above drive_c. The views in `names` point into `path`.
bool SplitBelowDriveC(std::string_view path, std::vector<std::string_view>& names) {
    const std::string drive = DriveC();
    if (path.substr(0, drive.size()) != drive) return false;
    std::string_view rest = path.substr(drive.size());
    if (!rest.empty() && rest.front() != '/') return false;  // drive_cx is not drive_c
    names.clear();
    std::size_t pos = 0;
    while (pos <= rest.size()) {
        std::size_t end = rest.find('/', pos);
        if (end == std::string_view::npos) end = rest.size();
        const std::string_view name = rest.substr(pos, end - pos);
        pos = end + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (names.empty()) return false;
            names.pop_back();
            continue;
        }
        names.push_back(name);
    }
    return true;
}

// drive_c and `names` below it as a POSIX path...
std::string JoinPosix(const std::vector<std::string_view>& names) {
    std::string out = DriveC();
    for (std::string_view name : names) {
        out.push_back('/');
        out.append(name);
    }
    return out;
}

// ...and in its Windows form: "C:\" followed by the names joined by backslashes.
std::string JoinWindows(const std::vector<std::string_view>& names) {
    std::string out = "C:\\";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out.push_back('\\');
        out.append(names[i]);
    }
    return out;
}

}  // namespace

std::string PrefixRoot() {
    const char* configured = std::getenv(kPrefixVariable);
    std::string root = (configured != nullptr && configured[0] != '\0') ? std::string(configured)
                                                                          : HomeFolder() + "/.dvzel";
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

std::string DriveC() { return PrefixRoot() + "/drive_c"; }

std::optional<std::string> KnownFolder(int csidl) {
    switch (csidl) {
        case kCsidlAppData:
            return DriveC() + "/users/" + LoginName() + "/AppData/Roaming";
        case kCsidlLocalAppData:
            return DriveC() + "/users/" + LoginName() + "/AppData/Local";
        case kCsidlCommonAppData:
            return DriveC() + "/ProgramData";
        case kCsidlWindows:
            return DriveC() + "/windows";
        case kCsidlSystem:
            return SystemDirectory();
        case kCsidlProgramFiles:
        case kCsidlProgramFilesX86:
            return DriveC() + "/Program Files";
        default:
            return std::nullopt;
    }
}

std::string SystemDirectory() { return DriveC() + "/windows/system32"; }

std::string UserRegistryFile() { return PrefixRoot() + "/user.reg"; }

std::string SystemRegistryFile() { return PrefixRoot() + "/system.reg"; }

std::string PipeFolder() { return PrefixRoot() + "/pipe"; }

std::string TrustRootsFile() { return PrefixRoot() + "/trust/roots.pem"; }

std::optional<std::string> AppendPath(std::string_view base, std::string_view sub) {
    if (base.find('\0') != std::string_view::npos || sub.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // "\\host\share", "//host/share" and "\\?\..." name something other than
    // a path below the base.
    if (sub.size() >= 2 && IsSeparator(sub[0]) && IsSeparator(sub[1])) return std::nullopt;
    // "C:\x" and the drive-relative "c:x".
    if (sub.size() >= 2 && IsAsciiLetter(sub[0]) && sub[1] == ':') return std::nullopt;

    std::vector<std::string_view> names;
    if (!SplitBelowDriveC(base, names)) return std::nullopt;

    // The sub-path's names are resolved on top of the base's, so ".." may
    // climb into the base but never above drive_c.
    std::size_t pos = 0;
    while (pos <= sub.size()) {
        std::size_t end = pos;
        while (end < sub.size() && !IsSeparator(sub[end])) ++end;
        const std::string_view name = sub.substr(pos, end - pos);
        pos = end + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (names.empty()) return std::nullopt;
            names.pop_back();
            continue;
        }
        names.push_back(name);
    }

    if (JoinWindows(names).size() >= kMaxPath) return std::nullopt;
    return JoinPosix(names);
}

std::optional<std::string> ToWindowsPath(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> names;
    if (!SplitBelowDriveC(path, names)) return std::nullopt;
    return JoinWindows(names);
}

}  // namespace platform
