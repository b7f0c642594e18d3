// dvzel-dev datfile: the layout of the files it writes, read back by the
// library's reader, and its refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "prtcheck/copy_detector.h"
#include "tests/prtcheck/prtcheck_fixture.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_prefix.h"

namespace prtcheck {
namespace {

// Builds a little-endian value from the top byte down: 04 00 00 00 gives 4. The cast to unsigned
// char keeps a byte of 0x80 or more from being sign-extended into the higher bits. There is no
// bounds check, so offset + 3 must lie inside bytes.
std::int32_t At32(const std::string& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
    return static_cast<std::int32_t>(value);
}

TEST(DatfileCommand, RecordsWithFillersThatTheReaderFinds) {
    dvtest::TempPrefix prefix;
    const std::string path = prefix.Path("drive_c/windows/system32/made.dat");
    const std::string file = prtcheck_test::MakeDatFile(path, {"MODEL A", "MODEL B", "MODEL C", "MODEL D"});
    ASSERT_GE(file.size(), 4u);
    EXPECT_EQ(At32(file, 0), 4);
    // After the 4-byte count the file must divide into whole 78-byte records, or the walk below
    // would read types from the wrong offsets.
    ASSERT_EQ((file.size() - 4) % 78, 0u);
    std::vector<std::int32_t> types;
    for (std::size_t at = 4; at < file.size(); at += 78) types.push_back(At32(file, at));
    // Four models make seven records: 66 and 74 take turns, with a type 0 filler before each pair
    // and one at the end. The count above is still 4, as fillers are not part of it.
    EXPECT_EQ(types, (std::vector<std::int32_t>{0, 66, 74, 0, 66, 74, 0}));
    // The model names are not in the file as plain text.
    EXPECT_EQ(file.find("MODEL"), std::string::npos);

    unsigned char record[kDatRecordAreaSize] = {};
    for (const char* name : {"Model A", "model d"}) {
        // The names normalise to MODELA / MODELD; the models keep their space.
        EXPECT_EQ(iFindPrinterInDatFile(name, record, "made.dat"), kDatNotFound) << name;
    }
    // 63 characters is the longest model accepted; the refusal test below shows 64 turned away.
    prtcheck_test::MakeDatFile(path, {"MODELA", std::string(63, 'M'), "MODELD"});
    EXPECT_EQ(iFindPrinterInDatFile("model d", record, "made.dat"), kDatFound);
    EXPECT_STREQ(reinterpret_cast<const char*>(record), "MODELD");
    // Bytes 64 and 65 hold the model's index, low byte first. It counts from 0, so the third model
    // has 2.
    EXPECT_EQ(record[64] | (record[65] << 8), 2);
    EXPECT_EQ(iFindPrinterInDatFile(std::string(63, 'm').c_str(), record, "made.dat"), kDatFound);
}

TEST(DatfileCommand, RefusesWhatAFileCannotHold) {
    dvtest::TempPrefix prefix;
    const std::string out = prefix.Path("x.dat");
    const std::string dev = DVZEL_DEV_BINARY;
    const std::string secrets = DVZEL_TEST_SECRETS_DIR;
    // Status 2 goes with a model list that is absent or has an unusable name, status 1 with a key
    // or an output folder that is not there.
    const struct {
        std::vector<std::string> argv;
        int status;
    } cases[] = {
        {{dev, "--secrets", secrets, "datfile", out}, 2},
        {{dev, "--secrets", secrets, "datfile", out, std::string(64, 'M')}, 2},
        {{dev, "--secrets", secrets, "datfile", out, ""}, 2},
        {{dev, "--secrets", prefix.root(), "datfile", out, "MODEL"}, 1},  // no record.key there
        {{dev, "--secrets", secrets, "datfile", prefix.Path("no/such/folder/x.dat"), "MODEL"}, 1},
    };
    for (const auto& c : cases) {
        const dvtest::ProcessResult result = dvtest::RunProcess(c.argv);
        EXPECT_EQ(result.status, c.status) << c.argv.back();
        EXPECT_FALSE(result.errors.empty());
    }
}

}  // namespace
}  // namespace prtcheck
