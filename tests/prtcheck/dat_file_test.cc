// The printer data file reader, called directly: lookups in real files under
// a test prefix, made by dvzel-dev datfile or, for damaged files, here.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "prtcheck/copy_detector.h"
#include "tests/platform/capture_fd.h"
#include "tests/prtcheck/prtcheck_fixture.h"
#include "tests/support/temp_prefix.h"

namespace prtcheck {
namespace {

using prtcheck_test::DatCount;
using prtcheck_test::DatFiller;
using prtcheck_test::DatRecord;

constexpr const char* kProgramDataFile = "drive_c/ProgramData/Dovrane/PrtDAT/prt.dat";
constexpr const char* kSystemFile = "drive_c/windows/system32/prt.dat";

int Find(const char* name, unsigned char* record = nullptr) {
    unsigned char area[kDatRecordAreaSize] = {};
    return iFindPrinterInDatFile(name, record != nullptr ? record : area, "prt.dat");
}

TEST(NormalizeName, UpperCasesAsciiAndDropsSpaces) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"HP LaserJet P2055dn", "HPLASERJETP2055DN"},
        {"  a b  ", "AB"},
        {"", ""},
        {"x\tY-z_1", "X\tY-Z_1"},
        // Only a..z change, also where they follow a lead byte.
        {"\xb0""a\xc7\xd1 q", "\xb0""A\xc7\xd1Q"},
    };
    for (const auto& c : cases) {
        char text[64];
        std::strcpy(text, c.in);
        NormalizeName(text);
        EXPECT_STREQ(text, c.out) << c.in;
    }
}

TEST(DatFileLookup, PrefixAndEqualityRules) {
    dvtest::TempPrefix prefix;
    // The models of one file; each case says whether the name matches it.
    const struct {
        const char* model;
        const char* name;
        int expected;
    } cases[] = {
        {"HPLASERJETP2055DN", "HP LaserJet P2055dn", kDatFound},   // equal
        {"HPLASERJETP2055", "HP LaserJet P2055dn", kDatFound},     // the prefix itself
        {"HPLASERJETP2055X", "HP LaserJet P2055dn", kDatFound},    // prefix, then not a digit
        {"HPLASERJETP20550", "HP LaserJet P2055dn", kDatNotFound}, // prefix, then a digit
        {"XHPLASERJETP2055", "HP LaserJet P2055dn", kDatNotFound}, // the digit at the prefix's length decides
        {"hplaserjetp2055x", "HP LaserJet P2055dn", kDatNotFound}, // containing is case-sensitive
        {"hplaserjetp2055", "HP LaserJet P2055dn", kDatFound},     // prefix equality is not
        {"abc123", "ABC123", kDatFound},                           // no prefix: equality only
        {"ABC1234", "ABC123", kDatNotFound},
        {"ABC", "ABC", kDatFound},
        {"ABCD", "ABC", kDatNotFound},
        {"Brother MFC", "brother mfc", kDatNotFound},              // a model is not normalised
        {"BROTHERMFC", "brother mfc", kDatFound},
    };
    for (const auto& c : cases) {
        prtcheck_test::MakeDatFile(prefix.Path(kProgramDataFile), {"UNRELATED 1", c.model});
        unsigned char record[kDatRecordAreaSize] = {};
        EXPECT_EQ(Find(c.name, record), c.expected) << c.name << " against " << c.model;
        if (c.expected == kDatFound) {
            EXPECT_STREQ(reinterpret_cast<const char*>(record), c.model);
            EXPECT_EQ(record[64] | (record[65] << 8), 1) << "the model's index travels with the record";
        }
    }
}

TEST(DatFileLookup, FillersAreSkippedAndNotCounted) {
    dvtest::TempPrefix prefix;
    // N = 2, with fillers before, between and after: the second printer
    // record is still examined.
    prefix.WriteFile(kProgramDataFile, DatCount(2) + DatFiller() + DatFiller() + DatRecord(66, "FIRST") +
                                           DatFiller() + DatRecord(74, "SECOND") + DatFiller());
    EXPECT_EQ(Find("second"), kDatFound);
    EXPECT_EQ(Find("THIRD"), kDatNotFound);

    // N = 1 stops after the first printer record, fillers or not.
    prefix.WriteFile(kProgramDataFile, DatCount(1) + DatFiller() + DatRecord(66, "FIRST") + DatRecord(66, "SECOND"));
    EXPECT_EQ(Find("SECOND"), kDatNotFound);
}

TEST(DatFileLookup, DamagedAndShortFiles) {
    dvtest::TempPrefix prefix;
    const std::string good = DatRecord(66, "GOOD");
    const std::string huge = DatCount(0x7FFFFFFF);
    std::string changed = DatRecord(66, "WANTED");
    changed[4 + 72] ^= 0x01;  // the plain 16-bit value, covered by the CRC
    const struct {
        const char* what;
        std::string content;
        int expected;
    } cases[] = {
        {"empty file", "", kDatDamaged},
        {"N cut short", std::string("\x01\x00", 2), kDatDamaged},
        {"N = 0", DatCount(0) + good, kDatNotFound},
        {"N negative", DatCount(-5) + good, kDatNotFound},
        {"lower-case CRC text", DatCount(1) + DatRecord(66, "LOWERCASE", "%8.8x"), kDatDamaged},
        {"value bytes changed after the CRC was made", DatCount(1) + changed, kDatDamaged},
        {"unknown record type", DatCount(2) + good + DatRecord(67, "GOOD"), kDatDamaged},
        {"type 1 after a miss", DatCount(3) + good + DatRecord(1, "X") + DatRecord(66, "WANTED"), kDatDamaged},
        {"N larger than the file", DatCount(5) + good + good, kDatDamaged},
        {"file ends inside a record", DatCount(2) + good + good.substr(0, 40), kDatDamaged},
        {"huge N, fillers only", huge + DatFiller() + DatFiller(), kDatDamaged},
        {"huge N, one record", huge + good, kDatDamaged},
    };
    for (const auto& c : cases) {
        prefix.WriteFile(kProgramDataFile, c.content);
        EXPECT_EQ(Find("WANTED"), c.expected) << c.what;
    }
    // A match before the damage is still a match.
    prefix.WriteFile(kProgramDataFile, DatCount(3) + DatRecord(74, "WANTED") + DatRecord(9, "X"));
    EXPECT_EQ(Find("WANTED"), kDatFound);
}

// One reading of a file for many look-ups answers each exactly as a look-up
// of its own does, including what is left in the record area, whether the
// records are all kept or only the first two are.
TEST(DatFileLookup, ManyLookupsInOneReadingAnswerAsOneEach) {
    dvtest::TempPrefix prefix;
    const std::string three = DatRecord(66, "ALPHA") + DatFiller() + DatRecord(74, "BETA 2") + DatRecord(66, "GAMMA");
    const struct {
        const char* what;
        std::string content;
    } files[] = {
        {"whole", DatCount(3) + three},
        {"damaged after three", DatCount(5) + three + DatRecord(9, "X")},
        {"ends early", DatCount(4) + three},
        {"no records", DatCount(0)},
        {"empty", ""},
    };
    const char* const names[] = {"gamma", "DELTA", "alpha", "beta 2", "BETA", "GAMMA", "delta"};
    for (const auto& file : files) {
        prefix.WriteFile(kProgramDataFile, file.content);
        for (std::size_t kept : {DatFileLookup::kMaxKeptRecords, std::size_t{2}, std::size_t{0}}) {
            DatFileLookup lookup("prt.dat", kept);
            for (const char* name : names) {
                unsigned char shared[kDatRecordAreaSize];
                unsigned char alone[kDatRecordAreaSize];
                std::memset(shared, 0xAA, sizeof shared);
                std::memset(alone, 0xAA, sizeof alone);
                EXPECT_EQ(lookup.Find(name, shared), iFindPrinterInDatFile(name, alone, "prt.dat"))
                    << file.what << ", " << kept << " kept, " << name;
                EXPECT_EQ(std::memcmp(shared, alone, sizeof shared), 0) << file.what << ", " << kept << " kept, " << name;
            }
        }
    }
    DatFileLookup missing("absent.dat");
    EXPECT_EQ(missing.Find("ALPHA", nullptr), kDatMissing);
    EXPECT_EQ(missing.Find("BETA", nullptr), kDatMissing);
}

TEST(DatFileLookup, WhereTheFileIsLookedFor) {
    dvtest::TempPrefix prefix;
    unsigned char record[kDatRecordAreaSize] = {};
    EXPECT_EQ(iFindPrinterInDatFile("X", record, "prt.dat"), kDatMissing);

    // Only in the system folder: used, after the programdata message.
    prtcheck_test::MakeDatFile(prefix.Path(kSystemFile), {"SYSTEMCOPY"});
    prtcheck_test::WriteUserReg(prefix, 4);
    ReadDebugLevel();
    {
        dvtest::CaptureFd capture(2);
        EXPECT_EQ(Find("SYSTEMCOPY"), kDatFound);
        const std::string log = capture.Text();
        EXPECT_NE(log.find("iGetPrinterInfoFile_PrtFile :: programdata에 파일 없음 !! dat File path = [" +
                           prefix.Path(kProgramDataFile) + "]"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("||CopyDetector@DvZelBroker"), std::string::npos) << log;
    }

    // Both: the programdata copy wins.
    prtcheck_test::MakeDatFile(prefix.Path(kProgramDataFile), {"PROGRAMDATACOPY"});
    {
        dvtest::CaptureFd capture(2);
        EXPECT_EQ(Find("SYSTEMCOPY"), kDatNotFound);
        EXPECT_NE(capture.Text().find("iGetPrinterInfoFile_PrtFile ::  cpDatFileName = [" +
                                      prefix.Path(kProgramDataFile) + "]"),
                  std::string::npos);
    }

    // A folder, or a name that leaves drive_c, is not a data file.
    EXPECT_EQ(iFindPrinterInDatFile("X", record, "..\\..\\..\\..\\etc\\passwd"), kDatMissing);
    EXPECT_EQ(iFindPrinterInDatFile("X", record, "C:\\prt.dat"), kDatMissing);
    prefix.WriteFile("drive_c/windows/system32/folder.dat/inside", "x");
    EXPECT_EQ(iFindPrinterInDatFile("X", record, "folder.dat"), kDatMissing);
}

TEST(PrtCheckLog, LineLayoutAndLevel) {
    dvtest::TempPrefix prefix;
    prtcheck_test::WriteUserReg(prefix, 4);
    ReadDebugLevel();
    ASSERT_GE(DebugLevel(), 4);
    dvtest::CaptureFd capture(2);
    PrtCheckLog("Fn", "Src", 42, 4, "value=%d", 7);
    PrtCheckLog("Fn", "Src", 43, 5, "not written at level 4");
    const std::string long_(5000, 'x');
    PrtCheckLog("Fn", "Src", 44, 4, "%s", long_.c_str());
    const std::string text = capture.Text();
    const std::string first = std::string(33, ' ') + "Fn()[L00042] value=7\t\t||Src@DvZelBroker\n";
    EXPECT_EQ(text.substr(0, first.size()), first);
    EXPECT_EQ(text.find("not written"), std::string::npos);
    // The long message is cut; the line still ends with a line feed.
    const std::string third = text.substr(first.size());
    EXPECT_EQ(third.size(), 4096u);
    EXPECT_EQ(third.back(), '\n');
}

// Chunks of 256 bytes, each CBC with a zero IV, against OpenSSL's CBC run
// chunk by chunk; the 10-byte tail stays as it is.
TEST(DecryptChunked, RestartsTheChainEveryChunk) {
    const unsigned char key[16] = {'K', 'e', 'y', 'O', 'f', 'S', 'i', 'x', 't', 'e', 'e', 'n', 'B', 'y', 't', 'e'};
    std::vector<unsigned char> plain(256 + 256 + 64 + 10);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i * 7 + 3);
    std::vector<unsigned char> cipher(plain);
    for (std::size_t at = 0; at < plain.size(); at += 256) {
        const std::size_t whole = (std::min<std::size_t>(256, plain.size() - at) / 16) * 16;
        const unsigned char iv[16] = {};
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                               EVP_CIPHER_CTX_free);
        int written = 0;
        ASSERT_EQ(EVP_EncryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key, iv), 1);
        EVP_CIPHER_CTX_set_padding(context.get(), 0);
        ASSERT_EQ(EVP_EncryptUpdate(context.get(), cipher.data() + at, &written, plain.data() + at,
                                    static_cast<int>(whole)),
                  1);
    }
    std::vector<unsigned char> out(plain.size());
    DecryptChunked(cipher.size(), cipher.data(), out.data(), key);
    EXPECT_EQ(out, plain);
}

}  // namespace
}  // namespace prtcheck
