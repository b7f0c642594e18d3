// The version resource reader. The walk, each step checked before the next:
// DOS header ("MZ", e_lfanew) -> "PE\0\0" -> COFF header -> optional header
// (PE32 or PE32+, its data directories) -> the resource directory's RVA and
// size -> the section table, through which every RVA becomes a file offset
// -> the resource tree: type RT_VERSION, its first name, that name's first
// language -> the data entry (RVA, size) -> VS_VERSIONINFO and its fixed part.
//
// The tree has exactly three levels and the walk takes one step per level, so
// a directory that points back at itself or an ancestor cannot make it loop.
#include "platform/file_version.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/files.h"

namespace platform {
namespace {

constexpr std::uint16_t kDosMagic = 0x5a4d;        // "MZ"
constexpr std::uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr std::uint16_t kPe32Magic = 0x10b;
constexpr std::uint16_t kPe32PlusMagic = 0x20b;
constexpr std::uint32_t kResourceDirectoryIndex = 2;
constexpr std::uint32_t kRtVersion = 16;
constexpr std::uint32_t kFixedInfoSignature = 0xfeef04bd;
constexpr std::uint32_t kSubdirectoryFlag = 0x80000000;

constexpr std::size_t kDosHeaderSize = 64;
constexpr std::size_t kLfanewOffset = 0x3c;
constexpr std::size_t kCoffHeaderSize = 20;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kDataDirectorySize = 8;
// Where NumberOfRvaAndSizes sits in the optional header; the data
// directories follow it.
constexpr std::size_t kPe32CountOffset = 92;
constexpr std::size_t kPe32PlusCountOffset = 108;
constexpr std::size_t kDirectoryHeaderSize = 16;
constexpr std::size_t kDirectoryEntrySize = 8;
constexpr std::size_t kDataEntrySize = 16;

// VS_VERSIONINFO: wLength, wValueLength, wType, the UTF-16 key with its
// terminator, padding to 32 bits, then the fixed part (13 DWORDs).
constexpr char16_t kVersionKey[] = u"VS_VERSION_INFO";
constexpr std::size_t kKeyOffset = 6;
constexpr std::size_t kKeySize = sizeof kVersionKey / sizeof kVersionKey[0] * 2;
constexpr std::size_t kFixedInfoOffset = (kKeyOffset + kKeySize + 3) / 4 * 4;
constexpr std::size_t kFixedInfoSize = 13 * 4;
constexpr std::size_t kVersionHeadSize = kFixedInfoOffset + kFixedInfoSize;
static_assert(kFixedInfoOffset == 40 && kVersionHeadSize == 92);

std::uint16_t Le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

std::uint32_t Le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// True when the `length` bytes at `offset` lie within the first `limit`
// bytes. Written so that no sum can wrap.
bool Within(std::uint64_t offset, std::uint64_t length, std::uint64_t limit) {
    return offset <= limit && length <= limit - offset;
}

// A regular file open for reading, and its size when opened.
class ImageFile {
public:
    explicit ImageFile(const std::string& path) : file_(path) {
        struct stat info {};
        if (file_.is_open() && ::fstat(file_.fd(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0) {
            size_ = static_cast<std::uint64_t>(info.st_size);
            regular_ = true;
        }
    }

    bool usable() const { return regular_; }
    std::uint64_t size() const { return size_; }

    // Exactly `length` bytes at `offset`; false when any lies beyond the end
    // of the file or the read fails (a file that shrank included).
    bool Read(std::uint64_t offset, std::size_t length, unsigned char* out) const {
        if (!Within(offset, length, size_)) return false;
        std::size_t done = 0;
        while (done < length) {
            const ssize_t n = ::pread(file_.fd(), out + done, length - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    ReadOnlyFile file_;
    std::uint64_t size_ = 0;
    bool regular_ = false;
};

struct Section {
    std::uint32_t virtualAddress = 0;
    std::uint32_t virtualSize = 0;
    std::uint32_t rawSize = 0;
    std::uint32_t rawOffset = 0;
};

struct DirectoryEntry {
    std::uint32_t name = 0;
    std::uint32_t target = 0;
};

// Reads by RVA, through the section table, and by offset into the resource
// tree, which is bounded by the resource directory's size.
class ImageReader {
public:
    ImageReader(const ImageFile& file, std::vector<Section> sections, std::uint32_t resourceRva,
                std::uint32_t resourceSize)
        : file_(file), sections_(std::move(sections)), resourceRva_(resourceRva), resourceSize_(resourceSize) {}

    // The file offset of the `length` bytes at `rva`, when they lie in the
    // raw data of one section and within the file (bytes that a section only
    // has in memory are not in the file).
    std::optional<std::uint64_t> FileOffset(std::uint64_t rva, std::uint64_t length) const {
        for (const Section& section : sections_) {
            const std::uint32_t extent =
                section.virtualSize != 0 && section.virtualSize < section.rawSize ? section.virtualSize
                                                                                  : section.rawSize;
            if (rva >= section.virtualAddress && Within(rva - section.virtualAddress, length, extent)) {
                const std::uint64_t offset = std::uint64_t{section.rawOffset} + (rva - section.virtualAddress);
                if (!Within(offset, length, file_.size())) return std::nullopt;
                return offset;
            }
        }
        return std::nullopt;
    }

    bool ReadRva(std::uint64_t rva, std::size_t length, unsigned char* out) const {
        const std::optional<std::uint64_t> offset = FileOffset(rva, length);
        return offset && file_.Read(*offset, length, out);
    }

    bool ReadResource(std::uint64_t offset, std::size_t length, unsigned char* out) const {
        return Within(offset, length, resourceSize_) && ReadRva(resourceRva_ + offset, length, out);
    }

    // The entries of the resource directory at `offset`; `named` receives how
    // many of them (the first ones) are named rather than numbered.
    bool ReadDirectory(std::uint32_t offset, std::vector<DirectoryEntry>& entries, std::uint32_t& named) const {
        unsigned char header[kDirectoryHeaderSize];
        if (!ReadResource(offset, sizeof header, header)) return false;
        named = Le16(header + 12);
        const std::uint32_t count = named + Le16(header + 14);
        if (count > kMaxDirectoryEntries) return false;
        std::vector<unsigned char> raw(count * kDirectoryEntrySize);
        if (!ReadResource(std::uint64_t{offset} + kDirectoryHeaderSize, raw.size(), raw.data())) return false;
        entries.resize(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            entries[i] = {Le32(&raw[i * kDirectoryEntrySize]), Le32(&raw[i * kDirectoryEntrySize + 4])};
        }
        return true;
    }

private:
    const ImageFile& file_;
    std::vector<Section> sections_;
    std::uint64_t resourceRva_;
    std::uint64_t resourceSize_;
};

// The file offset just past the COFF header's optional header, the section
// count and the resource directory; nothing when the headers are not PE.
struct Headers {
    std::uint64_t sectionTable = 0;
    std::uint32_t sectionCount = 0;
    std::uint32_t resourceRva = 0;
    std::uint32_t resourceSize = 0;
};

std::optional<Headers> ReadHeaders(const ImageFile& file) {
    unsigned char dos[kDosHeaderSize];
    if (!file.Read(0, sizeof dos, dos) || Le16(dos) != kDosMagic) return std::nullopt;
    const std::uint64_t peOffset = Le32(dos + kLfanewOffset);

    unsigned char pe[4 + kCoffHeaderSize];
    if (!file.Read(peOffset, sizeof pe, pe) || Le32(pe) != kPeSignature) return std::nullopt;
    const unsigned char* coff = pe + 4;
    Headers headers;
    headers.sectionCount = Le16(coff + 2);
    const std::uint32_t optionalSize = Le16(coff + 16);
    if (headers.sectionCount == 0 || headers.sectionCount > kMaxSections) return std::nullopt;

    const std::uint64_t optionalOffset = peOffset + sizeof pe;
    unsigned char magic[2];
    if (optionalSize < sizeof magic || !file.Read(optionalOffset, sizeof magic, magic)) return std::nullopt;
    std::size_t countOffset = 0;
    if (Le16(magic) == kPe32Magic) {
        countOffset = kPe32CountOffset;
    } else if (Le16(magic) == kPe32PlusMagic) {
        countOffset = kPe32PlusCountOffset;
    } else {
        return std::nullopt;
    }
    // NumberOfRvaAndSizes, then the data directories up to the resource one.
    const std::size_t directories = countOffset + 4;
    const std::size_t needed = directories + (kResourceDirectoryIndex + 1) * kDataDirectorySize;
    if (optionalSize < needed) return std::nullopt;
    std::array<unsigned char, kPe32PlusCountOffset + 4 + (kResourceDirectoryIndex + 1) * kDataDirectorySize> optional{};
    if (!file.Read(optionalOffset, needed, optional.data())) return std::nullopt;
    if (Le32(&optional[countOffset]) <= kResourceDirectoryIndex) return std::nullopt;
    const unsigned char* resource = &optional[directories + kResourceDirectoryIndex * kDataDirectorySize];
    headers.resourceRva = Le32(resource);
    headers.resourceSize = Le32(resource + 4);
    if (headers.resourceRva == 0 || headers.resourceSize == 0) return std::nullopt;

    headers.sectionTable = optionalOffset + optionalSize;
    return headers;
}

std::optional<std::vector<Section>> ReadSections(const ImageFile& file, const Headers& headers) {
    std::vector<unsigned char> table(headers.sectionCount * kSectionHeaderSize);
    if (!file.Read(headers.sectionTable, table.size(), table.data())) return std::nullopt;
    std::vector<Section> sections(headers.sectionCount);
    for (std::uint32_t i = 0; i < headers.sectionCount; ++i) {
        const unsigned char* header = &table[i * kSectionHeaderSize];
        sections[i] = {Le32(header + 12), Le32(header + 8), Le32(header + 16), Le32(header + 20)};
    }
    return sections;
}

// The offset of the data entry of RT_VERSION / first name / first language.
std::optional<std::uint32_t> FindVersionDataEntry(const ImageReader& reader) {
    std::vector<DirectoryEntry> entries;
    std::uint32_t named = 0;

    // Types: numbered entries follow the named ones.
    if (!reader.ReadDirectory(0, entries, named)) return std::nullopt;
    std::optional<std::uint32_t> next;
    for (std::size_t i = named; i < entries.size() && !next; ++i) {
        if (entries[i].name == kRtVersion) next = entries[i].target;
    }
    if (!next || (*next & kSubdirectoryFlag) == 0) return std::nullopt;

    // Names, then languages: the first entry of each.
    for (int level = 0; level < 2; ++level) {
        if (!reader.ReadDirectory(*next & ~kSubdirectoryFlag, entries, named) || entries.empty()) {
            return std::nullopt;
        }
        next = entries.front().target;
        const bool wantSubdirectory = level == 0;
        if (((*next & kSubdirectoryFlag) != 0) != wantSubdirectory) return std::nullopt;
    }
    return *next & ~kSubdirectoryFlag;
}

std::optional<FixedFileInfo> ReadVersionBlock(const ImageReader& reader, std::uint32_t dataEntry) {
    unsigned char entry[kDataEntrySize];
    if (!reader.ReadResource(dataEntry, sizeof entry, entry)) return std::nullopt;
    const std::uint32_t rva = Le32(entry);
    const std::uint32_t size = Le32(entry + 4);
    // The whole resource must be in the file, though only its head is read.
    if (size < kVersionHeadSize || !reader.FileOffset(rva, size)) return std::nullopt;

    unsigned char block[kVersionHeadSize];
    if (!reader.ReadRva(rva, sizeof block, block)) return std::nullopt;
    const std::uint16_t length = Le16(block);
    const std::uint16_t valueLength = Le16(block + 2);
    if (length < kVersionHeadSize || length > size || valueLength < kFixedInfoSize) return std::nullopt;
    for (std::size_t i = 0; i < kKeySize / 2; ++i) {
        if (Le16(block + kKeyOffset + 2 * i) != kVersionKey[i]) return std::nullopt;
    }

    const unsigned char* fixed = block + kFixedInfoOffset;
    if (Le32(fixed) != kFixedInfoSignature) return std::nullopt;
    const auto word = [fixed](std::size_t index) { return Le32(fixed + 4 * index); };
    FixedFileInfo info;
    info.structVersion = word(1);
    info.fileVersionMS = word(2);
    info.fileVersionLS = word(3);
    info.productVersionMS = word(4);
    info.productVersionLS = word(5);
    info.fileFlagsMask = word(6);
    info.fileFlags = word(7);
    info.fileOS = word(8);
    info.fileType = word(9);
    info.fileSubtype = word(10);
    info.fileDateMS = word(11);
    info.fileDateLS = word(12);
    return info;
}

VersionNumbers Split(std::uint32_t mostSignificant, std::uint32_t leastSignificant) {
    return {static_cast<std::uint16_t>(mostSignificant >> 16), static_cast<std::uint16_t>(mostSignificant & 0xffff),
            static_cast<std::uint16_t>(leastSignificant >> 16), static_cast<std::uint16_t>(leastSignificant & 0xffff)};
}

}  // namespace

VersionNumbers FileVersion(const FixedFileInfo& info) { return Split(info.fileVersionMS, info.fileVersionLS); }

VersionNumbers ProductVersion(const FixedFileInfo& info) {
    return Split(info.productVersionMS, info.productVersionLS);
}

std::optional<FixedFileInfo> ReadFixedFileInfo(const std::string& path) {
    const ImageFile file(path);
    if (!file.usable()) return std::nullopt;
    const std::optional<Headers> headers = ReadHeaders(file);
    if (!headers) return std::nullopt;
    std::optional<std::vector<Section>> sections = ReadSections(file, *headers);
    if (!sections) return std::nullopt;
    const ImageReader reader(file, std::move(*sections), headers->resourceRva, headers->resourceSize);
    // The resource directory's declared extent must be in the file as a whole.
    if (!reader.FileOffset(headers->resourceRva, headers->resourceSize)) return std::nullopt;
    const std::optional<std::uint32_t> dataEntry = FindVersionDataEntry(reader);
    if (!dataEntry) return std::nullopt;
    return ReadVersionBlock(reader, *dataEntry);
}

}  // namespace platform
