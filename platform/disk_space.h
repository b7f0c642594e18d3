// The size and free space of the file system that holds a path: the stand-in
// for GetDiskFreeSpaceExA. Callers that write without a size known in advance
// (uploads) use it to keep part of the disk free. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "platform/result.h"

namespace platform {

struct DiskSpace {
    std::uint64_t totalBytes = 0;      // the file system's size
    std::uint64_t availableBytes = 0;  // what an unprivileged writer may still use
    // Its inodes (files and folders it can hold), and how many an
    // unprivileged writer may still take; both 0 on a file system that has
    // no fixed number of them.
    std::uint64_t totalInodes = 0;
    std::uint64_t availableInodes = 0;
};

// The figures of the file system holding `path` (which must exist). Space
// and inodes kept back for the superuser do not count as available, even
// when the caller is root.
Result<DiskSpace> QueryDiskSpace(const std::string& path);

}  // namespace platform
