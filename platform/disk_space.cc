// Free-space queries through statvfs; see disk_space.h.
#include "platform/disk_space.h"

#include <sys/statvfs.h>

namespace platform {

Result<DiskSpace> QueryDiskSpace(const std::string& path) {
    struct statvfs figures {};
    if (statvfs(path.c_str(), &figures) != 0) return Error::LastErrno("cannot query the disk space of " + path);
    // Block counts are in units of the fragment size, not of f_bsize.
    const std::uint64_t unit = figures.f_frsize != 0 ? figures.f_frsize : figures.f_bsize;
    return DiskSpace{static_cast<std::uint64_t>(figures.f_blocks) * unit,
                     static_cast<std::uint64_t>(figures.f_bavail) * unit, static_cast<std::uint64_t>(figures.f_files),
                     static_cast<std::uint64_t>(figures.f_favail)};
}

}  // namespace platform
