// The version resource reader on real files in a temporary prefix: versions
// read back from PE32 and PE32+ images made by pe_fixture, every lying or
// truncated image giving nothing, and paths that are no PE file at all.
#include "platform/file_version.h"

#include <filesystem>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/platform/pe_fixture.h"
#include "tests/support/temp_prefix.h"

namespace {

using petest::MakePeImage;
using petest::PeFlaw;
using petest::PeFormat;
using petest::PeVersion;
using platform::ReadFixedFileInfo;
using platform::VersionNumbers;

constexpr PeFormat kFormats[] = {PeFormat::Pe32, PeFormat::Pe32Plus};

const char* FormatName(PeFormat format) { return format == PeFormat::Pe32 ? "PE32" : "PE32+"; }

VersionNumbers Numbers(const PeVersion& v) { return {v.major, v.minor, v.build, v.revision}; }

class FileVersion : public ::testing::Test {
protected:
    // Writes `bytes` as a file in the prefix and reads its version.
    std::optional<platform::FixedFileInfo> ReadImage(const std::string& bytes) {
        // A fresh file each time: ext4 flushes a file truncated and rewritten
        // when it is closed, which would make the sweeps below crawl.
        std::filesystem::remove(prefix_.Path("image.exe"));
        prefix_.WriteFile("image.exe", bytes);
        return ReadFixedFileInfo(prefix_.Path("image.exe"));
    }

    dvtest::TempPrefix prefix_;
};

TEST_F(FileVersion, ReadsFileAndProductVersionOfBothFormats) {
    struct Case {
        PeVersion file;
        PeVersion product;
    };
    const Case cases[] = {
        {{10, 0, 19041, 1}, {10, 0, 19041, 2006}},
        {{65535, 1, 2, 65534}, {0, 0, 0, 0}},  // each word in its own place, none spilling over
    };
    for (const PeFormat format : kFormats) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(FormatName(format)) + " " + std::to_string(c.file.major) + "." +
                         std::to_string(c.file.build));
            const auto info = ReadImage(MakePeImage(format, c.file, c.product));
            ASSERT_TRUE(info.has_value());
            EXPECT_EQ(platform::FileVersion(*info), Numbers(c.file));
            EXPECT_EQ(platform::ProductVersion(*info), Numbers(c.product));
            EXPECT_EQ(info->structVersion, 0x00010000u);
            EXPECT_EQ(info->fileType, 1u);
            EXPECT_EQ(info->fileDateLS, 0x01020304u);
        }
    }
}

TEST_F(FileVersion, VersionWordsAreSplitHighWordFirst) {
    platform::FixedFileInfo info;
    info.fileVersionMS = 0x000a0000;
    info.fileVersionLS = 0x4a610001;
    EXPECT_EQ(platform::FileVersion(info), (VersionNumbers{10, 0, 19041, 1}));
}

TEST_F(FileVersion, LyingImagesGiveNothing) {
    for (const PeFormat format : kFormats) {
        for (const PeFlaw flaw : petest::kAllFlaws) {
            SCOPED_TRACE(std::string(FormatName(format)) + " " + std::string(petest::FlawName(flaw)));
            EXPECT_FALSE(ReadImage(MakePeImage(format, {10, 0, 19041, 1}, {10, 0, 19041, 1}, flaw)).has_value());
        }
    }
}

TEST_F(FileVersion, EveryTruncationGivesNothing) {
    for (const PeFormat format : kFormats) {
        const std::string image = MakePeImage(format, {1, 2, 3, 4}, {1, 2, 3, 4});
        ASSERT_TRUE(ReadImage(image).has_value()) << FormatName(format);
        for (std::size_t length = 0; length < image.size(); ++length) {
            ASSERT_FALSE(ReadImage(image.substr(0, length)).has_value())
                << FormatName(format) << " cut to " << length << " bytes";
        }
    }
}

// Each byte in turn set to a hostile value: whatever the answer, the reader
// stays inside the file (AddressSanitizer builds check the reads) and ends,
// and no single byte can make it find another version than the image's own,
// except a byte of the file version words themselves.
TEST_F(FileVersion, CorruptedBytesNeverDerailTheReader) {
    constexpr std::size_t kFileVersionWords = 0x200 + 0x60 + 40 + 8;  // section, block, fixed part
    const PeVersion version{1, 2, 3, 4};
    for (const PeFormat format : kFormats) {
        const std::string image = MakePeImage(format, version, version);
        for (std::size_t at = 0; at < image.size(); ++at) {
            for (const unsigned char value : {0x00, 0x7f, 0xff}) {
                std::string corrupted = image;
                corrupted[at] = static_cast<char>(value);
                const auto info = ReadImage(corrupted);
                if (info && (at < kFileVersionWords || at >= kFileVersionWords + 8)) {
                    EXPECT_EQ(platform::FileVersion(*info), Numbers(version))
                        << FormatName(format) << " byte " << at << " set to " << int{value};
                }
            }
        }
    }
}

TEST_F(FileVersion, PathsThatAreNoPeFileGiveNothing) {
    prefix_.WriteFile("empty.dll", "");
    prefix_.WriteFile("dos.exe", std::string("MZ") + std::string(200, '\x90'));
    prefix_.WriteFile("text.dll", "This program cannot be run in DOS mode.\r\n");
    prefix_.WriteFile("folder.dll/inside", "x");
    ASSERT_EQ(mkfifo(prefix_.Path("fifo.exe").c_str(), 0600), 0);
    std::filesystem::create_symlink(prefix_.Path("missing.exe"), prefix_.Path("dangling.exe"));

    for (const char* name : {"empty.dll", "dos.exe", "text.dll", "folder.dll", "fifo.exe", "missing.exe",
                             "dangling.exe", "no/such/folder.exe"}) {
        EXPECT_FALSE(ReadFixedFileInfo(prefix_.Path(name)).has_value()) << name;
    }
    EXPECT_FALSE(ReadFixedFileInfo("/proc/self/exe").has_value()) << "an ELF executable";
    EXPECT_FALSE(ReadFixedFileInfo("").has_value());
}

TEST_F(FileVersion, ReadsThroughASymbolicLink) {
    prefix_.WriteFile("real.exe", MakePeImage(PeFormat::Pe32, {10, 0, 19041, 1}, {10, 0, 19041, 1}));
    std::filesystem::create_symlink(prefix_.Path("real.exe"), prefix_.Path("link.exe"));
    const auto info = ReadFixedFileInfo(prefix_.Path("link.exe"));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(platform::FileVersion(*info), (VersionNumbers{10, 0, 19041, 1}));
}

}  // namespace
