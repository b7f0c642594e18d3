// A file opened for reading and writing by descriptor, for a caller that
// changes the very file it has checked (pread/pwrite at offsets, truncation).
// The open neither follows a FIFO into a wait (O_NONBLOCK) nor takes a
// terminal. Owns its descriptor; closes it when it goes. Not shared between
// threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace platform {

class ReadWriteFile {
public:
    // Opens the existing file `path`; the error's code is the open's errno.
    static Result<ReadWriteFile> Open(const std::string& path);

    // For a library that reads the file by descriptor; the file keeps it.
    int fd() const { return fd_.get(); }

    // True when the file is a regular file; false for a folder, FIFO,
    // device or socket.
    bool IsRegular() const;

    // The file's size now.
    Result<std::uint64_t> Size() const;

    // Reads up to `size` bytes at `offset`, going on after an interrupted
    // call: the count read, less than `size` only at the end of the file.
    Result<std::size_t> ReadAt(void* buffer, std::size_t size, std::uint64_t offset) const;

    // Writes all `size` bytes at `offset`; a write that makes no progress is
    // ENOSPC.
    Result<void> WriteAllAt(const void* data, std::size_t size, std::uint64_t offset);

    // Cuts the file to `size` bytes.
    Result<void> Truncate(std::uint64_t size);

private:
    explicit ReadWriteFile(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace platform
