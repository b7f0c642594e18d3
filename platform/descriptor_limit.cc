/*
 * Reads RLIMIT_NOFILE, replaces an infinite hard limit with a concrete number and sets the soft
 * limit to it, leaving the hard limit as it is.
 */
#include "platform/descriptor_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <fstream>

namespace platform {
namespace {

// An unlimited hard limit still cannot pass the kernel's per-process
// ceiling, fs.nr_open (1048576 unless an administrator changed it).
std::uint64_t SystemCeiling() {
    std::ifstream file("/proc/sys/fs/nr_open");
    std::uint64_t ceiling = 0;
    // A file that cannot be opened or parsed, or that holds 0, leads to the fallback of 2 to the
    // 20th, 1048576.
    if (file >> ceiling && ceiling > 0) return ceiling;
    return std::uint64_t{1} << 20;
}

}  // namespace

DescriptorLimit RaiseDescriptorLimit() {
    DescriptorLimit result;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        result.error = errno;
        return result;
    }
    result.initial = limit.rlim_cur;
    result.soft = limit.rlim_cur;
    result.hard = limit.rlim_max == RLIM_INFINITY ? SystemCeiling() : limit.rlim_max;
    // An infinite soft limit is left alone, since setting it to the ceiling would lower it.
    if (result.soft == RLIM_INFINITY || result.soft >= result.hard) return result;

    rlimit raised = limit;
    raised.rlim_cur = static_cast<rlim_t>(result.hard);
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        result.error = errno;
        return result;
    }
    result.soft = result.hard;
    return result;
}

}  // namespace platform
