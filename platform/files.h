// Files and folders. All paths are POSIX paths (see prefix.h for how Windows
// paths map to them). Failures are reported as false; `errno` tells why.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace platform {

inline constexpr mode_t kOwnerOnlyFolder = 0700;
inline constexpr mode_t kOwnerOnlyFile = 0600;
inline constexpr mode_t kEveryoneFolder = 0777;
inline constexpr mode_t kEveryoneFile = 0666;
inline constexpr mode_t kDefaultFolder = 0755;

// Creates one folder with exactly `mode` (umask not applied). An existing
// folder is success and keeps its mode.
bool CreateFolder(const std::string& path, mode_t mode);

// Creates every missing level of `path` with `mode`, like mkdir -p.
bool CreateFolders(const std::string& path, mode_t mode);

bool PathExists(const std::string& path);
bool IsFolder(const std::string& path);

// Appends `data` at the end of the file, creating it (with `mode`, umask
// applied) when missing; the file is opened, written in full and closed.
bool AppendToFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// Reads a whole regular file of at most `maxBytes`; false when missing,
// unreadable, not a regular file or larger.
bool ReadFile(const std::string& path, std::string& out, std::size_t maxBytes);

// Writes a whole file (created or truncated) with `mode`, not through a
// symbolic link at the last component.
bool WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Removes a folder and everything in it, never following symbolic links.
// A missing folder is success.
bool RemoveTree(const std::string& path);

// errno as text (strerror), the one place errno becomes words.
std::string ErrorText(int error);

}  // namespace platform
