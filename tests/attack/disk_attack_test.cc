// A page that tries to fill the disk, against the real broker whose drive_c
// is a real file system of 4 MiB, so that the product's reserve (5 % of it)
// applies: a size announced beyond what the reserve allows is refused at the
// start, an upload without an announced size is stopped at the reserve, and
// neither leaves a byte of its file behind. Skipped where mounting is not
// permitted.
#include <optional>
#include <string>

#include "tests/session/broker_fixture.h"
#include "tests/session/session_tokens.h"
#include "tests/session/uploads.h"
#include "tests/support/small_file_system.h"

namespace dvtest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t kDriveBytes = 4 * 1024 * 1024;
constexpr std::uint64_t kProductReserve = kDriveBytes / 20;  // 5 %, far under 1 GiB

class DiskAttackTest : public BrokerTest {
protected:
    // The drive is in place before the broker starts and gone after it stops.
    void SetUp() override {
        drive_.emplace(prefix_.Path("drive_c"), "4m");
        DVZEL_MOUNT_OR_SKIP(*drive_);
        ASSERT_EQ(drive_->TotalBytes(), kDriveBytes);
        BrokerTest::SetUp();
    }
    void TearDown() override {
        BrokerTest::TearDown();
        drive_.reset();
    }


    std::optional<SmallFileSystem> drive_;
};

TEST_F(DiskAttackTest, AnnouncedSizeBeyondTheReserveIsRefusedAndWritesNothing) {
    WssClient client;
    OpenSession(client);
    const fs::path folder = SessionFolder();
    ASSERT_FALSE(folder.empty());
    const std::uint64_t available = drive_->AvailableBytes();
    struct Case {
        std::string label;
        json fileSize;
    };
    const Case cases[] = {
        {"twice the drive", 2 * kDriveBytes},
        {"fits on the drive, but not above the reserve", available - kProductReserve / 2},
        {"-1, read as 4 GiB", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(client.SendText(
            json{{"type", "file_start"}, {"fileName", "huge.pdf"}, {"fileSize", c.fileSize}, {"expectedHash", ""}}
                .dump()));
        // The bytes that follow a refused start go nowhere.
        ASSERT_TRUE(client.SendBinary(std::string(64 * 1024, 'h')));
        ASSERT_TRUE(client.SendText("hello"));
        EXPECT_EQ(client.ReadText(), FileError("Not enough disk space"));
        EXPECT_EQ(client.ReadText(), "-2002");
        EXPECT_TRUE(fs::is_empty(folder));
    }
    // A size that leaves the reserve is still welcome.
    const std::string data(available - 2 * kProductReserve, 'd');
    EXPECT_EQ(UploadFile(client, "fits.pdf", data), (folder / "fits.pdf").string());
    EXPECT_EQ(fs::file_size(folder / "fits.pdf"), data.size());
}

TEST_F(DiskAttackTest, UnannouncedUploadThatWouldFillTheDriveIsStoppedAndLeavesNoFile) {
    WssClient client;
    OpenSession(client);
    const fs::path folder = SessionFolder();
    ASSERT_FALSE(folder.empty());
    const std::uint64_t availableBefore = drive_->AvailableBytes();

    // No size announced; more bytes than the whole drive holds.
    ASSERT_TRUE(client.SendText(json{{"type", "file_start"}, {"fileName", "endless.pdf"}}.dump()));
    const std::string frame(64 * 1024, 'e');
    for (std::uint64_t sent = 0; sent < 2 * kDriveBytes; sent += frame.size()) {
        ASSERT_TRUE(client.SendBinary(frame));
    }
    ASSERT_TRUE(client.SendText(json{{"type", "file_end"}, {"fileName", "endless.pdf"}, {"sha256", ""}}.dump()));
    // One error for the frame that would have crossed the reserve; the rest
    // of the file's frames are dropped, and its end finds nothing to close.
    EXPECT_EQ(client.ReadText(), FileError("Not enough disk space"));
    EXPECT_EQ(client.ReadText(), FileEndError("endless.pdf", "Not in receiving state"));

    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(drive_->AvailableBytes(), availableBefore);
    // The space is there again for the next file.
    const std::string data(availableBefore - 2 * kProductReserve, 'n');
    EXPECT_EQ(UploadFile(client, "next.pdf", data), (folder / "next.pdf").string());
    ExpectStillServing();
}

}  // namespace
}  // namespace dvtest
