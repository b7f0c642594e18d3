// A small real file system for tests that must fill a disk: a tmpfs of a
// given size mounted on a folder while the object lives, unmounted when it
// goes. Mounting needs CAP_SYS_ADMIN; where it is not permitted, `error()`
// is EPERM and the test skips (see DVZEL_MOUNT_OR_SKIP).
#pragma once

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

namespace dvtest {

class SmallFileSystem {
public:
    // Creates `folder` when missing and mounts a tmpfs of `size` ("4m") on
    // it, holding at most `inodes` files and folders when not 0.
    SmallFileSystem(std::string folder, const std::string& size, std::uint64_t inodes = 0)
        : folder_(std::move(folder)) {
        std::error_code ignored;
        std::filesystem::create_directories(folder_, ignored);
        std::string options = "size=" + size + ",mode=0755";
        if (inodes != 0) options += ",nr_inodes=" + std::to_string(inodes);
        if (mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            error_ = errno;
        }
    }
    ~SmallFileSystem() {
        // A broker that was killed may still hold a file open there: then
        // the mount is detached and goes with the last user.
        if (error_ == 0 && umount2(folder_.c_str(), 0) != 0) umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return error_ == 0; }
    // errno of a failed mount; 0 when mounted.
    int error() const { return error_; }
    const std::string& folder() const { return folder_; }

    // Bytes still free on it, as an unprivileged writer sees them.
    std::uint64_t AvailableBytes() const {
        struct statvfs figures {};
        if (statvfs(folder_.c_str(), &figures) != 0) return 0;
        return std::uint64_t{figures.f_bavail} * figures.f_frsize;
    }
    // Inodes free, and in all.
    std::uint64_t AvailableInodes() const {
        struct statvfs figures {};
        return statvfs(folder_.c_str(), &figures) == 0 ? std::uint64_t{figures.f_favail} : 0;
    }
    std::uint64_t TotalInodes() const {
        struct statvfs figures {};
        return statvfs(folder_.c_str(), &figures) == 0 ? std::uint64_t{figures.f_files} : 0;
    }
    std::uint64_t TotalBytes() const {
        struct statvfs figures {};
        if (statvfs(folder_.c_str(), &figures) != 0) return 0;
        return std::uint64_t{figures.f_blocks} * figures.f_frsize;
    }

private:
    std::string folder_;
    int error_ = 0;
};

}  // namespace dvtest

// In a fixture's SetUp: skips the test when mounting is not permitted here,
// fails it when the mount fails for another reason.
#define DVZEL_MOUNT_OR_SKIP(fileSystem)                                                                    \
    do {                                                                                                   \
        if ((fileSystem).error() == EPERM || (fileSystem).error() == EACCES) {                             \
            GTEST_SKIP() << "mounting a tmpfs is not permitted here: " << std::strerror((fileSystem).error()); \
        }                                                                                                  \
        ASSERT_TRUE((fileSystem).mounted()) << "mount tmpfs on " << (fileSystem).folder() << ": "          \
                                            << std::strerror((fileSystem).error());                       \
    } while (false)
