// Files and folders. All paths are POSIX paths (see prefix.h for how Windows
// paths map to them). What can fail returns a Result whose error carries the
// errno of what failed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace platform {

inline constexpr mode_t kOwnerOnlyFolder = 0700;
inline constexpr mode_t kOwnerOnlyFile = 0600;
inline constexpr mode_t kEveryoneFolder = 0777;
inline constexpr mode_t kEveryoneFile = 0666;
inline constexpr mode_t kDefaultFolder = 0755;

// Creates one folder with exactly `mode` (umask not applied). An existing
// folder is success and keeps its mode.
Result<void> CreateFolder(const std::string& path, mode_t mode);

// Creates every missing level of `path` with `mode`, like mkdir -p.
Result<void> CreateFolders(const std::string& path, mode_t mode);

bool PathExists(const std::string& path);
bool IsFolder(const std::string& path);

// Appends `data` at the end of the file, creating it (with `mode`, umask
// applied) when missing; the file is opened, written in full and closed.
Result<void> AppendToFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// Reads a whole regular file of at most `maxBytes`; an error when missing,
// unreadable, not a regular file (EISDIR, EINVAL) or larger (EFBIG).
Result<std::string> ReadFile(const std::string& path, std::size_t maxBytes);

// Writes a whole file (created or truncated) with `mode`, not through a
// symbolic link at the last component.
Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Removes a folder and everything in it, never following symbolic links.
// A missing folder is success.
Result<void> RemoveTree(const std::string& path);

}  // namespace platform

// ---------------------------------------------------------------------------
// Owner-only output files written through a held descriptor.

namespace platform {

struct OwnFileForAppend;

// A regular file open for writing. It owns its descriptor: Close() or the
// destructor closes it. Move-only.
class OutputFile {
public:
    OutputFile() = default;

    bool is_open() const { return fd_.is_open(); }

    // Writes all `size` bytes, going on after partial writes. An error when
    // the file is not open (EBADF) or a write fails; a write that makes no
    // progress is reported as ENOSPC. On failure an unknown part of the bytes
    // may have reached the file.
    Result<void> Write(const void* data, std::size_t size);

    // Closes the file; an error when the close reported one, the descriptor
    // is released either way. Closing a closed file succeeds.
    Result<void> Close();

private:
    friend Result<OutputFile> CreateNewFile(const std::string& path, mode_t mode);
    friend Result<OwnFileForAppend> OpenOwnFileForAppend(const std::string& path, mode_t mode);
    explicit OutputFile(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// Creates `path` as a new, empty regular file with exactly `mode` (umask not
// applied) and opens it for writing. An
// entry already at `path` is removed first: a file is replaced, a symbolic
// link is removed itself and never followed. The creation is exclusive, so a
// folder at `path`, or anything that appears there between the removal and
// the creation, makes it fail (errno EEXIST) without touching it.
Result<OutputFile> CreateNewFile(const std::string& path, mode_t mode);

// A file opened by OpenOwnFileForAppend, and its size once open.
struct OwnFileForAppend {
    OutputFile file;
    std::uint64_t size = 0;
};

// Opens `path` for appending, for a file
// that must be this user's own: the open never follows a symbolic link at the
// last component and never waits on a FIFO, and it refuses, without writing
// to it, anything but a regular file owned by the effective user with exactly
// one link (errno ELOOP for a link, EISDIR for a folder, EINVAL for a FIFO,
// device or socket, EPERM for another owner's file, EMLINK for a file with
// more names). A missing file is created with exactly `mode` (umask not
// applied); an existing file keeps its mode. Every write through the file
// lands at the end of it.
Result<OwnFileForAppend> OpenOwnFileForAppend(const std::string& path, mode_t mode);

// Removes one directory entry (a file or a symbolic link, never what a link
// points to). A missing entry is success.
Result<void> RemoveFile(const std::string& path);

// Sets exactly `mode` on an existing folder. Fails (ELOOP or ENOTDIR) when
// `path` is a symbolic link or not a folder; a link is never followed.
Result<void> SetFolderMode(const std::string& path, mode_t mode);

// A file opened for reading only, for callers that read it by descriptor
// (pread, or a check that must see the very file it goes on to use). The
// open neither follows a FIFO into a wait (O_NONBLOCK) nor takes a terminal.
// Owns its descriptor; closes it when it goes.
class ReadOnlyFile {
public:
    // Opens `path`; the error says why it cannot be opened (its code is the
    // open's errno).
    static Result<ReadOnlyFile> Open(const std::string& path);

    // Opens `path`, for a caller that needs only to know whether it opened
    // (is_open()), not why not.
    explicit ReadOnlyFile(const std::string& path);

    bool is_open() const { return fd_.is_open(); }
    int fd() const { return fd_.get(); }

    // True when the open file is a regular file; false for a folder, FIFO,
    // device or socket, and when the file is not open.
    bool IsRegular() const;

    // Reads up to `size` bytes at the file's offset into `buffer`, going on
    // after an interrupted call: the count read, 0 at the end of the file;
    // an error on a failure or when the file is not open (EBADF).
    Result<std::size_t> Read(void* buffer, std::size_t size);

private:
    explicit ReadOnlyFile(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace platform
