/*
 * Checks that files and folders belong to the effective user and are not writable by group or
 * others, reads such files within a size limit, and replaces files through a temporary neighbour.
 * Checks work on a stat result supplied by the caller: CheckOwnEntry adds the test of the entry's
 * type to CheckOwnerAndWriters, and the path-based functions feed it from lstat so that links are
 * seen as links. Refusals carry an errno value that callers can tell apart.
 */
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

// The mask drops the file type bits and keeps permissions with the set-id and sticky bits: 0100664
// becomes "0664".
std::string OctalMode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

// `rootMayOwn` widens only the owner test; a file of root's that group or others can write is
// still refused.
Result<void> CheckOwnerAndWriters(const std::string& subject, const struct stat& info, bool rootMayOwn) {
    if (info.st_uid != ::geteuid() && !(rootMayOwn && info.st_uid == 0)) {
        return Error::Described(subject + " belongs to another user (uid " + std::to_string(info.st_uid) + ")", EPERM);
    }
    if ((info.st_mode & kWritableByOthers) != 0) {
        return Error::Described(subject + " can be written by other users (mode " + OctalMode(info.st_mode) + ")",
                                EPERM);
    }
    return {};
}

Result<void> CheckOwnEntry(const std::string& path, const struct stat& info, OwnEntry kind) {
    // Whose it is comes first, whatever stands there.
    if (info.st_uid != ::geteuid()) return CheckOwnerAndWriters(path, info, false);
    if (S_ISLNK(info.st_mode)) {
        // Accepted before the writer test, because Linux reports mode 0777 for symbolic links and
        // that test would refuse every one.
        if (kind == OwnEntry::kFileOrLink) return {};
        return Error::Described(path + " is a symbolic link", ELOOP);
    }
    if (kind == OwnEntry::kFolder && !S_ISDIR(info.st_mode)) {
        return Error::Described(path + " is not a folder", ENOTDIR);
    }
    if (kind != OwnEntry::kFolder && !S_ISREG(info.st_mode)) {
        return Error::Described(path + " is not a regular file", EINVAL);
    }
    return CheckOwnerAndWriters(path, info, false);
}

Result<std::string> ReadOwnFile(const std::string& path, std::size_t maxBytes) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return Error::LastErrno("cannot examine " + path);
    if (Result<void> owned = CheckOwnEntry(path, info, OwnEntry::kFile); !owned) return owned.error();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.is_open()) return Error::LastErrno("cannot open " + path);
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return Error::LastErrno("cannot examine " + path);
    // Device and inode together identify a file, so this ties the opened descriptor to the entry
    // whose owner and mode were checked.
    if (opened.st_dev != info.st_dev || opened.st_ino != info.st_ino) {
        return Error::Described(path + " was replaced while it was read", EPERM);
    }
    // A file of exactly `maxBytes` is accepted; one byte more gives EFBIG.
    if (static_cast<std::size_t>(opened.st_size) > maxBytes) return Error::FromErrno(EFBIG, path + " is too large");
    std::string data(static_cast<std::size_t>(opened.st_size), '\0');
    std::size_t done = 0;
    // A read may return less than asked, so it continues from `done`. If the file shrinks
    // meanwhile, the loop stops at its end and the string is cut to what arrived; bytes appended
    // after fstat are not read.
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
    return CheckOwnEntry(path, info, OwnEntry::kFolder);
}

// The temporary file stands beside the target, so the rename stays within one folder and readers
// see the old content or the new, never a mixture. If creation fails, nothing is unlinked.
Result<void> ReplaceFileAtomically(const std::string& path, std::string_view data, mode_t mode) {
    const std::string fresh = path + ".new";
    Result<OutputFile> file = CreateNewFile(fresh, mode);
    if (!file) return file.error();
    Result<void> written = file->Write(data.data(), data.size());
    // Closed even after a failed write, because a file system may report a lost write only at this
    // point.
    Result<void> closed = file->Close();
    if (written && closed && ::rename(fresh.c_str(), path.c_str()) == 0) return {};
    // The earliest failure is the one reported, and it is captured before unlink can change errno.
    const Error error = !written ? written.error() : !closed ? closed.error() : Error::LastErrno("cannot rename " + fresh);
    ::unlink(fresh.c_str());
    return error;
}

}  // namespace platform
