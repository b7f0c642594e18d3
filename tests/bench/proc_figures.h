// What the benchmarks and the broker tests read about a process from /proc.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace dvtest {

// A "Name:  123 kB" line of /proc/<pid>/status (`name` with its colon), in
// KiB; -1 when absent.
inline long StatusKiB(pid_t pid, const char* name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::size_t length = std::strlen(name);
    while (std::getline(status, line)) {
        if (line.compare(0, length, name) == 0) return std::strtol(line.c_str() + length, nullptr, 10);
    }
    return -1;
}

// CPU time (user and system) in seconds from a stat file of /proc; -1 when
// it cannot be read.
inline double StatCpuSeconds(const std::string& path) {
    std::ifstream stat(path);
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold spaces; the fields after it are plain.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14 || index == 15) ticks += std::strtoull(field.c_str(), nullptr, 10);  // utime, stime
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU time that `pid` has used, all its threads (also those ended), in seconds.
inline double CpuSeconds(pid_t pid) { return StatCpuSeconds("/proc/" + std::to_string(pid) + "/stat"); }

// CPU time that thread `tid` of `pid` has used, in seconds; -1 when it
// cannot be read (the thread has ended).
inline double ThreadCpuSeconds(pid_t pid, pid_t tid) {
    return StatCpuSeconds("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
}

// Entries of /proc/<pid>/fd; -1 when it cannot be read.
inline int DescriptorCount(pid_t pid) {
    DIR* folder = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (folder == nullptr) return -1;
    int count = 0;
    while (dirent* entry = readdir(folder)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(folder);
    return count;
}

}  // namespace dvtest
