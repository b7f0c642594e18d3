// Minimal PE images for the version resource reader's tests, built in
// memory: headers, one ".rsrc" section holding a resource tree with an
// RT_ICON type entry and an RT_VERSION entry (one name, one language), whose
// data is a VS_VERSIONINFO block with only its fixed part. The version block
// is the last thing in the file, so cutting any byte off the end breaks it.
//
// A flaw makes the image lie in one place; every flawed image has no
// readable version.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace petest {

enum class PeFormat { Pe32, Pe32Plus };

struct PeVersion {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint16_t build = 0;
    std::uint16_t revision = 0;
};

enum class PeFlaw {
    None,
    NotMz,                         // the DOS header's magic is wrong
    LfanewBeyondFile,              // e_lfanew points far past the end
    NotPeSignature,                // "PX\0\0" where "PE\0\0" belongs
    UnknownOptionalMagic,          // neither PE32 nor PE32+
    TooFewDataDirectories,         // NumberOfRvaAndSizes stops before the resource slot
    OptionalHeaderTooShort,        // SizeOfOptionalHeader ends before the resource slot
    TooManySections,               // 97 sections claimed
    NoResourceDirectory,           // resource directory RVA and size 0
    ResourceSizeBeyondFile,        // the resource directory's size runs past the section and file
    SectionBeyondFile,             // the section's raw data pointer lies past the end
    DirectoryCountOverCap,         // the root claims 65535 numbered entries
    DirectoryEntriesBeyondResource,// the name directory claims 20 entries, past the resource's end
    RvaOutsideSections,            // the version data's RVA is in no section
    VersionSizeBeyondFile,         // the version data entry's size runs past the file
    BlockLengthBeyondData,         // wLength larger than the data entry's size
    BlockLengthTooShort,           // wLength smaller than the fixed part needs
    SelfReferencingDirectory,      // the name directory's entry points at itself
    DirectoryPointsToRoot,         // RT_VERSION's entry points back at the root directory
    LanguageEntryPointsToRoot,     // the language entry's data entry offset is the root's
    EmptyNameDirectory,            // RT_VERSION has no names
    OnlyOtherResource,             // RT_GROUP_ICON instead of RT_VERSION
    WrongKey,                      // "VS_VERSION_INFX"
    NoFixedInfo,                   // wValueLength 0
    WrongSignature,                // 0xFEEF04BE
};

// Every flaw but None, for tables.
inline constexpr PeFlaw kAllFlaws[] = {
    PeFlaw::NotMz,
    PeFlaw::LfanewBeyondFile,
    PeFlaw::NotPeSignature,
    PeFlaw::UnknownOptionalMagic,
    PeFlaw::TooFewDataDirectories,
    PeFlaw::OptionalHeaderTooShort,
    PeFlaw::TooManySections,
    PeFlaw::NoResourceDirectory,
    PeFlaw::ResourceSizeBeyondFile,
    PeFlaw::SectionBeyondFile,
    PeFlaw::DirectoryCountOverCap,
    PeFlaw::DirectoryEntriesBeyondResource,
    PeFlaw::RvaOutsideSections,
    PeFlaw::VersionSizeBeyondFile,
    PeFlaw::BlockLengthBeyondData,
    PeFlaw::BlockLengthTooShort,
    PeFlaw::SelfReferencingDirectory,
    PeFlaw::DirectoryPointsToRoot,
    PeFlaw::LanguageEntryPointsToRoot,
    PeFlaw::EmptyNameDirectory,
    PeFlaw::OnlyOtherResource,
    PeFlaw::WrongKey,
    PeFlaw::NoFixedInfo,
    PeFlaw::WrongSignature,
};

std::string_view FlawName(PeFlaw flaw);

// The image's bytes.
std::string MakePeImage(PeFormat format, PeVersion fileVersion, PeVersion productVersion,
                        PeFlaw flaw = PeFlaw::None);

}  // namespace petest
