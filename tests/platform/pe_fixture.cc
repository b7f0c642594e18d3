/*
 * Builds a small PE image byte by byte in memory, well formed by default and with one chosen field
 * altered for a given flaw. All offsets are constants or sums of constants, and a zero-filled
 * buffer of the exact file size takes the writes, so a field that is not written reads as 0. The
 * resource tree uses offsets relative to the section start, while the data entry holds an RVA, and
 * the two must stay in step with the section header. The layout runs headers, directories, data
 * entry, version block, and the buffer is handed out at the end.
 */
#include "tests/platform/pe_fixture.h"

#include <cstddef>

namespace petest {
namespace {

// File layout.
constexpr std::size_t kPeOffset = 0x40;
constexpr std::size_t kCoffOffset = kPeOffset + 4;
constexpr std::size_t kOptionalOffset = kCoffOffset + 20;
constexpr std::size_t kRawOffset = 0x200;
constexpr std::uint32_t kSectionRva = 0x1000;

// Resource layout, relative to the section's start.
constexpr std::size_t kRootDir = 0x00;      // two numbered entries: RT_ICON, RT_VERSION
// The root directory takes 16 + 2 * 8 = 32 bytes, so this one starts at 0x20. The later offsets
// follow the same way: 0x20 + 16 + 8 = 0x38, then 0x50, then 16 bytes of data entry up to 0x60.
// Adding an entry moves everything behind it.
constexpr std::size_t kNameDir = 0x20;      // one entry: name 1
constexpr std::size_t kLanguageDir = 0x38;  // one entry: language 0x409
constexpr std::size_t kDataEntry = 0x50;
constexpr std::size_t kVersionBlock = 0x60;
// 40 bytes of lengths, key and padding plus the 52-byte fixed part.
constexpr std::size_t kVersionBlockSize = 92;
constexpr std::size_t kResourceSize = kVersionBlock + kVersionBlockSize;

// The high bit of an entry's offset says that it leads to another directory; without it the offset
// is that of a data entry.
constexpr std::uint32_t kSubdirectory = 0x80000000;

// Writes little-endian values at absolute offsets, whatever the host's byte order. Writes go
// through at(), so a wrong offset throws std::out_of_range instead of growing the image.
class Writer {
public:
    explicit Writer(std::size_t size) : bytes_(size, '\0') {}

    // Keeps the low 16 bits and drops the rest, which lets callers pass wider values.
    void U16(std::size_t at, std::uint32_t value) {
        bytes_.at(at) = static_cast<char>(value & 0xff);
        bytes_.at(at + 1) = static_cast<char>(value >> 8 & 0xff);
    }
    void U32(std::size_t at, std::uint32_t value) {
        U16(at, value & 0xffff);
        U16(at + 2, value >> 16);
    }
    void Text(std::size_t at, std::string_view text) {
        for (std::size_t i = 0; i < text.size(); ++i) bytes_.at(at + i) = text[i];
    }
    void Utf16(std::size_t at, std::string_view ascii) {
        for (std::size_t i = 0; i < ascii.size(); ++i) U16(at + 2 * i, static_cast<unsigned char>(ascii[i]));
    }

    // Moves the buffer out, so the writer must not be used afterwards.
    std::string Take() { return std::move(bytes_); }

private:
    std::string bytes_;
};

// Packs two parts into one word, the first in the upper half: 1.2 gives 0x00010002.
std::uint32_t High(const PeVersion& v) { return static_cast<std::uint32_t>(v.major) << 16 | v.minor; }
std::uint32_t Low(const PeVersion& v) { return static_cast<std::uint32_t>(v.build) << 16 | v.revision; }

}  // namespace

std::string_view FlawName(PeFlaw flaw) {
    // There is no default case, so compilers that check enum switches can report a flaw added
    // without a name.
    switch (flaw) {
        case PeFlaw::None: return "None";
        case PeFlaw::NotMz: return "NotMz";
        case PeFlaw::LfanewBeyondFile: return "LfanewBeyondFile";
        case PeFlaw::NotPeSignature: return "NotPeSignature";
        case PeFlaw::UnknownOptionalMagic: return "UnknownOptionalMagic";
        case PeFlaw::TooFewDataDirectories: return "TooFewDataDirectories";
        case PeFlaw::OptionalHeaderTooShort: return "OptionalHeaderTooShort";
        case PeFlaw::TooManySections: return "TooManySections";
        case PeFlaw::NoResourceDirectory: return "NoResourceDirectory";
        case PeFlaw::ResourceSizeBeyondFile: return "ResourceSizeBeyondFile";
        case PeFlaw::SectionBeyondFile: return "SectionBeyondFile";
        case PeFlaw::DirectoryCountOverCap: return "DirectoryCountOverCap";
        case PeFlaw::DirectoryEntriesBeyondResource: return "DirectoryEntriesBeyondResource";
        case PeFlaw::RvaOutsideSections: return "RvaOutsideSections";
        case PeFlaw::VersionSizeBeyondFile: return "VersionSizeBeyondFile";
        case PeFlaw::BlockLengthBeyondData: return "BlockLengthBeyondData";
        case PeFlaw::BlockLengthTooShort: return "BlockLengthTooShort";
        case PeFlaw::SelfReferencingDirectory: return "SelfReferencingDirectory";
        case PeFlaw::DirectoryPointsToRoot: return "DirectoryPointsToRoot";
        case PeFlaw::LanguageEntryPointsToRoot: return "LanguageEntryPointsToRoot";
        case PeFlaw::EmptyNameDirectory: return "EmptyNameDirectory";
        case PeFlaw::OnlyOtherResource: return "OnlyOtherResource";
        case PeFlaw::WrongKey: return "WrongKey";
        case PeFlaw::NoFixedInfo: return "NoFixedInfo";
        case PeFlaw::WrongSignature: return "WrongSignature";
    }
    return "?";
}

std::string MakePeImage(PeFormat format, PeVersion fileVersion, PeVersion productVersion, PeFlaw flaw) {
    const bool plus = format == PeFormat::Pe32Plus;
    // Both sizes are the directory offset plus 16 slots of 8 bytes: 112 + 128 = 240 and 96 + 128 =
    // 224.
    const std::size_t optionalSize = plus ? 240 : 224;
    const std::size_t directories = plus ? 112 : 96;
    const std::size_t sectionTable = kOptionalOffset + optionalSize;
    // 512 + 188 = 700 bytes, with no padding after the version block.
    Writer w(kRawOffset + kResourceSize);

    // DOS header.
    w.Text(0, flaw == PeFlaw::NotMz ? "MX" : "MZ");
    w.U32(0x3c, flaw == PeFlaw::LfanewBeyondFile ? 0xfffffff0 : kPeOffset);

    // "PE\0\0" and the COFF header.
    w.Text(kPeOffset, flaw == PeFlaw::NotPeSignature ? "PX" : "PE");
    w.U16(kCoffOffset, plus ? 0x8664 : 0x14c);
    w.U16(kCoffOffset + 2, flaw == PeFlaw::TooManySections ? 97 : 1);
    // The short size leaves room for slots 0 and 1, and the resource directory is slot 2. The
    // section table stays where the full size puts it.
    w.U16(kCoffOffset + 16, flaw == PeFlaw::OptionalHeaderTooShort ? directories + 16 : optionalSize);
    w.U16(kCoffOffset + 18, plus ? 0x0022 : 0x0102);

    // Optional header: the fields a linker fills, then the data directories.
    std::uint16_t magic = plus ? 0x20b : 0x10b;
    if (flaw == PeFlaw::UnknownOptionalMagic) magic = 0x107;
    w.U16(kOptionalOffset, magic);
    w.U32(kOptionalOffset + 32, 0x1000);  // SectionAlignment
    w.U32(kOptionalOffset + 36, 0x200);   // FileAlignment
    w.U32(kOptionalOffset + 56, 0x2000);  // SizeOfImage
    w.U32(kOptionalOffset + 60, kRawOffset);  // SizeOfHeaders
    w.U16(kOptionalOffset + 68, 2);       // Subsystem: GUI
    w.U32(kOptionalOffset + directories - 4, flaw == PeFlaw::TooFewDataDirectories ? 2 : 16);
    if (flaw != PeFlaw::NoResourceDirectory) {
        // Slot 2 starts 2 * 8 = 16 bytes into the directories: RVA first, then size.
        w.U32(kOptionalOffset + directories + 16, kSectionRva);
        w.U32(kOptionalOffset + directories + 20,
              flaw == PeFlaw::ResourceSizeBeyondFile ? 0x10000 : kResourceSize);
    }

    // The one section.
    w.Text(sectionTable, ".rsrc");
    w.U32(sectionTable + 8, kResourceSize);
    w.U32(sectionTable + 12, kSectionRva);
    w.U32(sectionTable + 16, kResourceSize);
    w.U32(sectionTable + 20, flaw == PeFlaw::SectionBeyondFile ? 0xffffff00 : kRawOffset);
    w.U32(sectionTable + 36, 0x40000040);  // initialised data, readable

    // The resource tree. A directory: 16-byte header with the counts of
    // named and numbered entries at 12 and 14, then 8-byte entries.
    const std::size_t r = kRawOffset;
    w.U16(r + kRootDir + 14, flaw == PeFlaw::DirectoryCountOverCap ? 0xffff : 2);
    w.U32(r + kRootDir + 16, 3);  // RT_ICON
    // Both types lead to the same name directory, so the icon entry also reaches the version
    // block. A reader that ignores the type would find a version even under OnlyOtherResource.
    w.U32(r + kRootDir + 20, kSubdirectory | kNameDir);
    w.U32(r + kRootDir + 24, flaw == PeFlaw::OnlyOtherResource ? 14 : 16);
    w.U32(r + kRootDir + 28, kSubdirectory | (flaw == PeFlaw::DirectoryPointsToRoot ? kRootDir : kNameDir));

    std::uint32_t names = 1;
    if (flaw == PeFlaw::EmptyNameDirectory) names = 0;
    // Twenty entries would end at 0x20 + 16 + 160 = 208, past the 188 bytes of the resource.
    if (flaw == PeFlaw::DirectoryEntriesBeyondResource) names = 20;
    w.U16(r + kNameDir + 14, names);
    w.U32(r + kNameDir + 16, 1);
    w.U32(r + kNameDir + 20,
          kSubdirectory | (flaw == PeFlaw::SelfReferencingDirectory ? kNameDir : kLanguageDir));

    w.U16(r + kLanguageDir + 14, 1);
    w.U32(r + kLanguageDir + 16, 0x409);
    // The subdirectory bit stays clear here. Read as a data entry, the root's first eight bytes
    // give RVA 0 and size 0.
    w.U32(r + kLanguageDir + 20, flaw == PeFlaw::LanguageEntryPointsToRoot ? kRootDir : kDataEntry);

    // The data entry: RVA and size of the version block.
    w.U32(r + kDataEntry, flaw == PeFlaw::RvaOutsideSections ? 0x5000 : kSectionRva + kVersionBlock);
    w.U32(r + kDataEntry + 4, flaw == PeFlaw::VersionSizeBeyondFile ? 0x10000 : kVersionBlockSize);

    // VS_VERSIONINFO: wLength, wValueLength, wType, key, padding, fixed part.
    const std::size_t v = r + kVersionBlock;
    std::uint32_t length = kVersionBlockSize;
    if (flaw == PeFlaw::BlockLengthBeyondData) length = kVersionBlockSize + 4;
    // 40 bytes end exactly where the fixed part begins.
    if (flaw == PeFlaw::BlockLengthTooShort) length = 40;
    w.U16(v, length);
    w.U16(v + 2, flaw == PeFlaw::NoFixedInfo ? 0 : 52);
    w.Utf16(v + 6, flaw == PeFlaw::WrongKey ? "VS_VERSION_INFX" : "VS_VERSION_INFO");
    // The key's 15 characters fill 30 bytes from offset 6 to 36; its terminator and two bytes of
    // padding, zero from the start, bring the fixed part to a multiple of four.
    const std::size_t fixed = v + 40;
    w.U32(fixed, flaw == PeFlaw::WrongSignature ? 0xfeef04be : 0xfeef04bd);
    w.U32(fixed + 4, 0x00010000);  // structure version 1.0
    w.U32(fixed + 8, High(fileVersion));
    w.U32(fixed + 12, Low(fileVersion));
    w.U32(fixed + 16, High(productVersion));
    w.U32(fixed + 20, Low(productVersion));
    w.U32(fixed + 24, 0x3f);     // file flags mask
    w.U32(fixed + 32, 0x40004);  // VOS_NT_WINDOWS32
    w.U32(fixed + 36, 1);        // VFT_APP
    w.U32(fixed + 48, 0x01020304);  // file date, low part: the file's last bytes
    return w.Take();
}

}  // namespace petest
