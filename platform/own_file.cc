#include "platform/own_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/files.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

Result<void> CheckOwnership(const std::string& path, const struct stat& info) {
    if (info.st_uid != ::geteuid()) {
        return Error::Described(path + " belongs to another user (uid " + std::to_string(info.st_uid) + ")", EPERM);
    }
    if ((info.st_mode & kWritableByOthers) != 0) {
        return Error::Described(path + " can be written by other users", EPERM);
    }
    return {};
}

}  // namespace

Result<std::string> ReadOwnFile(const std::string& path, std::size_t maxBytes) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return Error::LastErrno("cannot examine " + path);
    if (S_ISLNK(info.st_mode)) return Error::Described(path + " is a symbolic link", ELOOP);
    if (!S_ISREG(info.st_mode)) return Error::Described(path + " is not a regular file", EINVAL);
    if (Result<void> owned = CheckOwnership(path, info); !owned) return owned.error();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.is_open()) return Error::LastErrno("cannot open " + path);
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return Error::LastErrno("cannot examine " + path);
    if (opened.st_dev != info.st_dev || opened.st_ino != info.st_ino) {
        return Error::Described(path + " was replaced while it was read", EPERM);
    }
    if (static_cast<std::size_t>(opened.st_size) > maxBytes) return Error::FromErrno(EFBIG, path + " is too large");
    std::string data(static_cast<std::size_t>(opened.st_size), '\0');
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t got = ::read(fd.get(), data.data() + done, data.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Error::LastErrno("cannot read " + path);
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    data.resize(done);
    return data;
}

Result<void> CheckOwnFolder(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return Error::LastErrno("cannot examine " + path);
    if (S_ISLNK(info.st_mode)) return Error::Described(path + " is a symbolic link", ELOOP);
    if (!S_ISDIR(info.st_mode)) return Error::Described(path + " is not a folder", ENOTDIR);
    return CheckOwnership(path, info);
}

Result<void> ReplaceFileAtomically(const std::string& path, std::string_view data, mode_t mode) {
    const std::string fresh = path + ".new";
    Result<OutputFile> file = CreateNewFile(fresh, mode);
    if (!file) return file.error();
    Result<void> written = file->Write(data.data(), data.size());
    Result<void> closed = file->Close();
    if (written && closed && ::rename(fresh.c_str(), path.c_str()) == 0) return {};
    const Error error = !written ? written.error() : !closed ? closed.error() : Error::LastErrno("cannot rename " + fresh);
    ::unlink(fresh.c_str());
    return error;
}

}  // namespace platform
