// Files and folders on POSIX calls. Every descriptor is opened close-on-exec
// (children must not inherit them) and closed before returning. Safe from any
// thread; callers that race on the same path see what the kernel gives.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {
namespace {

// Deeper trees than this are refused rather than risking running out of
// descriptors or stack.
constexpr int kMaxTreeDepth = 256;

bool WriteAll(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Removes everything inside the open folder `dirFd` (which stays open).
bool RemoveContents(int dirFd, int depth) {
    if (depth > kMaxTreeDepth) {
        errno = ELOOP;
        return false;
    }
    // Names are collected first and removed afterwards: removing entries
    // while readdir() walks the same folder may skip some.
    std::vector<std::string> names;
    {
        UniqueFd listFd(::dup(dirFd));
        if (!listFd.is_open()) return false;
        DIR* dir = ::fdopendir(listFd.get());
        if (dir == nullptr) return false;
        (void)listFd.release();  // closedir closes it
        ::rewinddir(dir);
        errno = 0;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name(entry->d_name);
            if (name != "." && name != "..") names.emplace_back(name);
            errno = 0;
        }
        const int readError = errno;
        ::closedir(dir);
        if (readError != 0) {
            errno = readError;
            return false;
        }
    }
    for (const std::string& name : names) {
        if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR && errno != EPERM) return false;
        // A folder: O_NOFOLLOW makes sure a symbolic link is never entered
        // (a link was already removed by unlinkat above).
        const UniqueFd child(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child.is_open() || !RemoveContents(child.get(), depth + 1)) return false;
        if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return false;
    }
    return true;
}

bool MakeFolder(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0) {
        if (errno != EEXIST) return false;
        if (IsFolder(path)) return true;
        errno = EEXIST;
        return false;
    }
    // mkdir applied the umask; set the exact mode on what we just created,
    // through a descriptor so that a swapped-in link is not followed.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return fd.is_open() && ::fchmod(fd.get(), mode) == 0;
}

bool MakeFolders(const std::string& path, mode_t mode) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    if (IsFolder(path)) return true;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        const std::string level = path.substr(0, pos);
        if (level.empty() || level.back() == '/') continue;  // "//" inside the path
        if (!MakeFolder(level, mode)) return false;
    }
    return true;
}

}  // namespace

bool PathExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool IsFolder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

bool AppendTo(const std::string& path, std::string_view data, mode_t mode) {
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode));
    return fd.is_open() && WriteAll(fd.get(), data);
}

// Fills `st` for the open `fd`; true when it is a regular file, otherwise
// false with the reason in errno (EISDIR for a folder, EINVAL for a FIFO,
// device or socket).
bool IsRegularFile(int fd, struct stat& st) {
    if (::fstat(fd, &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    return true;
}

bool ReadWhole(const std::string& path, std::string& out, std::size_t maxBytes) {
    out.clear();
    // O_NONBLOCK: opening a FIFO must not hang; it is refused below anyway.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.is_open()) return false;
    struct stat st;
    if (!IsRegularFile(fd.get(), st)) return false;
    if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
        errno = EFBIG;
        return false;
    }
    std::string content;
    content.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        // The file may have grown since fstat.
        if (content.size() + static_cast<std::size_t>(n) > maxBytes) {
            errno = EFBIG;
            return false;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    out = std::move(content);
    return true;
}

bool WriteWhole(const std::string& path, std::string_view data, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (!fd.is_open()) return false;
    struct stat st;
    if (!IsRegularFile(fd.get(), st)) return false;
    // The umask applied to a new file, and an existing file keeps its old
    // mode: set the one asked for.
    if ((st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) return false;
    if (!WriteAll(fd.get(), data)) return false;
    return fd.Close();
}

bool RemoveWholeTree(const std::string& path) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    {
        const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.is_open()) {
            if (errno == ENOENT) return true;
            // A symbolic link or a file at `path` itself: remove that entry only.
            if (errno == ELOOP || errno == ENOTDIR) {
                return ::unlink(path.c_str()) == 0 || errno == ENOENT;
            }
            return false;
        }
        if (!RemoveContents(fd.get(), 0)) return false;
    }
    return ::rmdir(path.c_str()) == 0 || errno == ENOENT;
}

bool WriteAllOf(const UniqueFd& fd, const void* data, std::size_t size) {
    if (!fd.is_open()) {
        errno = EBADF;
        return false;
    }
    const char* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd.get(), bytes + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool MakeNewFile(const std::string& path, mode_t mode, UniqueFd& out) {
    out.reset();
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    // unlink never follows a link; a folder (EISDIR) or a missing entry is
    // left to the exclusive creation below to report.
    ::unlink(path.c_str());
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.is_open()) return false;
    // The umask applied at creation; set the mode asked for.
    if (::fchmod(fd.get(), mode) != 0) {
        fd.reset();
        const int saved = errno;
        ::unlink(path.c_str());
        errno = saved;
        return false;
    }
    out = std::move(fd);
    return true;
}

bool OpenOwnForAppend(const std::string& path, mode_t mode, UniqueFd& out, std::uint64_t& size) {
    out.reset();
    size = 0;
    constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // Exclusive creation first, so that only a file this call made gets its
    // mode set; an entry that is already there is opened as it is and judged.
    // A few rounds cover an entry removed between the two opens.
    for (int round = 0; round < 3; ++round) {
        UniqueFd created(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, mode));
        if (created.is_open()) {
            if (::fchmod(created.get(), mode) != 0) return false;  // the umask applied at creation
            out = std::move(created);
            return true;
        }
        if (errno != EEXIST) return false;
        UniqueFd fd(::open(path.c_str(), kFlags));
        if (!fd.is_open()) {
            if (errno == ENOENT) continue;
            return false;
        }
        struct stat st;
        if (!IsRegularFile(fd.get(), st)) return false;
        if (st.st_uid != ::geteuid()) {
            errno = EPERM;
            return false;
        }
        if (st.st_nlink != 1) {
            errno = EMLINK;
            return false;
        }
        size = static_cast<std::uint64_t>(st.st_size);
        out = std::move(fd);
        return true;
    }
    errno = ENOENT;
    return false;
}

bool RemoveEntry(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

bool SetModeOfFolder(const std::string& path, mode_t mode) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return fd.is_open() && ::fchmod(fd.get(), mode) == 0;
}

// Success, or the current errno as the error of `what`.
Result<void> Done(bool done, std::string_view what) {
    if (done) return {};
    return Error::LastErrno(what);
}

int OpenForReading(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); }

}  // namespace

Result<void> CreateFolder(const std::string& path, mode_t mode) {
    return Done(MakeFolder(path, mode), "cannot create the folder " + path);
}

Result<void> CreateFolders(const std::string& path, mode_t mode) {
    return Done(MakeFolders(path, mode), "cannot create the folders of " + path);
}

Result<void> AppendToFile(const std::string& path, std::string_view data, mode_t mode) {
    return Done(AppendTo(path, data, mode), "cannot append to " + path);
}

Result<std::string> ReadFile(const std::string& path, std::size_t maxBytes) {
    std::string content;
    if (!ReadWhole(path, content, maxBytes)) return Error::LastErrno("cannot read " + path);
    return content;
}

Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode) {
    return Done(WriteWhole(path, data, mode), "cannot write " + path);
}

Result<void> RemoveTree(const std::string& path) {
    return Done(RemoveWholeTree(path), "cannot remove the folder " + path);
}

Result<void> RemoveFile(const std::string& path) { return Done(RemoveEntry(path), "cannot remove " + path); }

Result<void> SetFolderMode(const std::string& path, mode_t mode) {
    return Done(SetModeOfFolder(path, mode), "cannot set the mode of " + path);
}

Result<void> OutputFile::Write(const void* data, std::size_t size) {
    return Done(WriteAllOf(fd_, data, size), "cannot write");
}

Result<void> OutputFile::Close() { return Done(fd_.Close(), "cannot close"); }

Result<OutputFile> CreateNewFile(const std::string& path, mode_t mode) {
    UniqueFd fd;
    if (!MakeNewFile(path, mode, fd)) return Error::LastErrno("cannot create " + path);
    return OutputFile(std::move(fd));
}

Result<OwnFileForAppend> OpenOwnFileForAppend(const std::string& path, mode_t mode) {
    UniqueFd fd;
    std::uint64_t size = 0;
    if (!OpenOwnForAppend(path, mode, fd, size)) return Error::LastErrno("cannot open " + path + " to append");
    return OwnFileForAppend{OutputFile(std::move(fd)), size};
}

Result<ReadOnlyFile> ReadOnlyFile::Open(const std::string& path) {
    UniqueFd fd(OpenForReading(path));
    if (!fd.is_open()) return Error::LastErrno("cannot open " + path);
    return ReadOnlyFile(std::move(fd));
}

ReadOnlyFile::ReadOnlyFile(const std::string& path) : fd_(OpenForReading(path)) {}

bool ReadOnlyFile::IsRegular() const {
    struct stat st;
    return fd_.is_open() && ::fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::size_t> ReadOnlyFile::Read(void* buffer, std::size_t size) {
    if (!fd_.is_open()) return Error::FromErrno(EBADF, "cannot read");
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return Error::LastErrno("cannot read");
    }
}

}  // namespace platform
