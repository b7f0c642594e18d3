// A file's fixed version information: the VS_FIXEDFILEINFO of the version
// resource of a PE image (PE32 or PE32+), as Windows' version API reads it
// from the root block "\". Any thread may call it; it keeps no state.
//
// The file is outside input. The reader never maps or slurps it: it reads the
// headers and then only the pieces it follows (section table, three resource
// directories, one data entry, the head of the version block) with pread,
// each checked against the file's size first. All offset arithmetic is done
// in 64 bits on 32-bit values, so nothing wraps. What it reads is bounded:
// at most kMaxSections section headers and kMaxDirectoryEntries entries of
// each of the three resource directories it visits: at most about 100 KiB,
// and a few hundred bytes for an ordinary file, whatever the file's size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The Windows loader's limit on sections of an image; a file with more is
// not read.
inline constexpr std::uint32_t kMaxSections = 96;
// A resource directory with more entries (named and ID together) is taken as
// damaged. Real type directories hold a few dozen.
inline constexpr std::uint32_t kMaxDirectoryEntries = 4096;

// VS_FIXEDFILEINFO after its signature (0xFEEF04BD), which the reader checks.
struct FixedFileInfo {
    std::uint32_t structVersion = 0;
    std::uint32_t fileVersionMS = 0;
    std::uint32_t fileVersionLS = 0;
    std::uint32_t productVersionMS = 0;
    std::uint32_t productVersionLS = 0;
    std::uint32_t fileFlagsMask = 0;
    std::uint32_t fileFlags = 0;
    std::uint32_t fileOS = 0;
    std::uint32_t fileType = 0;
    std::uint32_t fileSubtype = 0;
    std::uint32_t fileDateMS = 0;
    std::uint32_t fileDateLS = 0;
};

// A version as its four 16-bit numbers: major is the high word of the most
// significant part, minor its low word, build and revision the high and low
// words of the least significant part.
struct VersionNumbers {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint16_t build = 0;
    std::uint16_t revision = 0;

    friend bool operator==(const VersionNumbers&, const VersionNumbers&) = default;
};

VersionNumbers FileVersion(const FixedFileInfo& info);
VersionNumbers ProductVersion(const FixedFileInfo& info);

// The fixed version information of the PE file at `path`: RT_VERSION, its
// first name entry, that entry's first language, whose data must be a
// VS_VERSIONINFO block with the key "VS_VERSION_INFO" and a fixed part with
// the right signature. Nothing for a missing or unreadable path, anything
// but a regular file, a file that is not PE, a PE file without a version
// resource, and any offset or length that points outside what it should.
std::optional<FixedFileInfo> ReadFixedFileInfo(const std::string& path);

}  // namespace platform
