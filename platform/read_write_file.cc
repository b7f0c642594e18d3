/*
 * Does positioned I/O on one owned descriptor: each read or write names its offset, so none
 * depends on a shared file position. Failures come back as a Result built from errno. Open accepts
 * more than regular files, so a caller that needs one asks IsRegular first.
 */
#include "platform/read_write_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

Result<ReadWriteFile> ReadWriteFile::Open(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.is_open()) return Error::LastErrno("cannot open " + path);
    return ReadWriteFile(std::move(fd));
}

bool ReadWriteFile::IsRegular() const {
    struct stat st {};
    // A failed fstat also gives false. The descriptor is asked, not the path, so a rename cannot
    // change which file is judged.
    return ::fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::uint64_t> ReadWriteFile::Size() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return Error::LastErrno("cannot read the size");
    return static_cast<std::uint64_t>(st.st_size);
}

Result<std::size_t> ReadWriteFile::ReadAt(void* buffer, std::size_t size, std::uint64_t offset) const {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd_.get(), static_cast<char*>(buffer) + done, size - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::LastErrno("cannot read");
        if (n == 0) break;
        // With 100 bytes wanted and 60 read, the next round asks for 40 at offset + 60.
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// After an error, bytes written by earlier rounds stay in the file.
Result<void> ReadWriteFile::WriteAllAt(const void* data, std::size_t size, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd_.get(), static_cast<const char*>(data) + done, size - done,
                                   static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::LastErrno("cannot write");
        // A zero return sets no errno, and retrying could loop forever.
        if (n == 0) return Error::FromErrno(ENOSPC, "cannot write");
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> ReadWriteFile::Truncate(std::uint64_t size) {
    // A size past the end extends the file with zeros.
    if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) return Error::LastErrno("cannot truncate");
    return {};
}

}  // namespace platform
