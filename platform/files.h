// Files and folders. All paths are POSIX paths (see prefix.h for how Windows
// paths map to them). Failures are reported as false; `errno` tells why.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

#include "platform/unique_fd.h"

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

// ---------------------------------------------------------------------------
// Owner-only output files written through a held descriptor.

namespace platform {

// A regular file open for writing. It owns its descriptor: Close() or the
// destructor closes it. Move-only.
class OutputFile {
public:
    OutputFile() = default;

    bool is_open() const { return fd_.is_open(); }

    // Writes all `size` bytes, going on after partial writes. False with
    // errno set when the file is not open or a write fails; a write that
    // makes no progress is reported as ENOSPC. On failure an unknown part of
    // the bytes may have reached the file.
    bool Write(const void* data, std::size_t size);

    // Closes the file; false (errno set) when the close reported an error,
    // the descriptor is released either way. Closing a closed file is true.
    bool Close();

private:
    friend bool CreateNewFile(const std::string& path, mode_t mode, OutputFile& out);
    friend bool OpenOwnFileForAppend(const std::string& path, mode_t mode, OutputFile& out, std::uint64_t& size);
    explicit OutputFile(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// Creates `path` as a new, empty regular file with exactly `mode` (umask not
// applied) and opens it for writing into `out` (which is closed first). An
// entry already at `path` is removed first: a file is replaced, a symbolic
// link is removed itself and never followed. The creation is exclusive, so a
// folder at `path`, or anything that appears there between the removal and
// the creation, makes it fail (errno EEXIST) without touching it.
bool CreateNewFile(const std::string& path, mode_t mode, OutputFile& out);

// Opens `path` for appending into `out` (which is closed first), for a file
// that must be this user's own: the open never follows a symbolic link at the
// last component and never waits on a FIFO, and it refuses, without writing
// to it, anything but a regular file owned by the effective user with exactly
// one link (errno ELOOP for a link, EISDIR for a folder, EINVAL for a FIFO,
// device or socket, EPERM for another owner's file, EMLINK for a file with
// more names). A missing file is created with exactly `mode` (umask not
// applied); an existing file keeps its mode. `size` is the file's size once
// open. Every write through `out` lands at the end of the file.
bool OpenOwnFileForAppend(const std::string& path, mode_t mode, OutputFile& out, std::uint64_t& size);

// Removes one directory entry (a file or a symbolic link, never what a link
// points to). A missing entry is success.
bool RemoveFile(const std::string& path);

// Sets exactly `mode` on an existing folder. Fails (ELOOP or ENOTDIR) when
// `path` is a symbolic link or not a folder; a link is never followed.
bool SetFolderMode(const std::string& path, mode_t mode);

// A file opened for reading only, for callers that read it by descriptor
// (pread, or a check that must see the very file it goes on to use). The
// open neither follows a FIFO into a wait (O_NONBLOCK) nor takes a terminal.
// Owns its descriptor; closes it when it goes.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::string& path);

    bool is_open() const { return fd_.is_open(); }
    int fd() const { return fd_.get(); }
    // errno of a failed open; 0 when open.
    int error() const { return error_; }

    // True when the open file is a regular file; false for a folder, FIFO,
    // device or socket, and when the file is not open.
    bool IsRegular() const;

    // Reads up to `size` bytes at the file's offset into `buffer`, going on
    // after an interrupted call: the count read, 0 at the end of the file,
    // -1 (errno set) on a failure or when the file is not open.
    ssize_t Read(void* buffer, std::size_t size);

private:
    UniqueFd fd_;
    int error_;
};

}  // namespace platform
