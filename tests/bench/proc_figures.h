// What the benchmarks read about a process from /proc.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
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
