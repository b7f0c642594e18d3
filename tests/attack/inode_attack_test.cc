// A page that tries to use up the file system's inodes, or the broker's
// memory, with folders and files that cost no bytes: session_init repeated
// on one connection (each accepted one makes a session folder) and empty
// files uploaded without end. Against the real broker; the inode reserve on
// a real tmpfs with few inodes, skipped where mounting is not permitted.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "tests/session/broker_fixture.h"
#include "tests/session/session_tokens.h"
#include "tests/session/uploads.h"
#include "tests/support/sha256_text.h"
#include "tests/support/small_file_system.h"
#include "tests/support/wait_until.h"

namespace dvtest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kOrigin = "https://app.example.test";
constexpr std::size_t kMaxFoldersPerConnection = 64;
constexpr std::size_t kMaxFilesPerSession = 4096;

std::string LaunchError(const std::string& error) {
    return json{{"type", "transfer_complete_ack"}, {"result", "error"}, {"error", error}}.dump();
}

std::size_t EntriesIn(const fs::path& folder) {
    std::size_t count = 0;
    std::error_code ignored;
    for (auto it = fs::directory_iterator(folder, ignored); it != fs::directory_iterator(); it.increment(ignored)) {
        ++count;
    }
    return count;
}

// Whether `folder` becomes empty (or goes) within a few seconds.
bool BecomesEmpty(const fs::path& folder) {
    return WaitUntil([&folder] { return EntriesIn(folder) == 0; }, std::chrono::seconds(10));
}

// file_start and file_end of an empty file `name`, without waiting for the
// answer.
void SendEmptyFile(WssClient& page, const std::string& name) {
    EXPECT_TRUE(
        page.SendText(json{{"type", "file_start"}, {"fileName", name}, {"fileSize", 0}, {"expectedHash", ""}}.dump()));
    EXPECT_TRUE(page.SendText(json{{"type", "file_end"}, {"fileName", name}, {"sha256", Sha256Hex("", false)}}.dump()));
}

class InodeAttackTest : public BrokerTest {
protected:
    void OpenPage(WssClient& page) {
        ASSERT_TRUE(page.Open({.origin = kOrigin})) << page.responseHead();
        token_ = TokenFor("inode-sid", kOrigin);
    }
    std::string SessionInit(WssClient& page) {
        EXPECT_TRUE(page.SendText(SessionInitText(token_, kOrigin)));
        return page.ReadText().value_or("(no reply)");
    }

    std::string token_;
};

TEST_F(InodeAttackTest, AConnectionKeepsAtMost64SessionFolders) {
    WssClient page;
    OpenPage(page);
    for (std::size_t i = 0; i < kMaxFoldersPerConnection; ++i) {
        const std::string ack = SessionInit(page);
        ASSERT_TRUE(IsAcceptedSessionAck(ack)) << "session_init " << i << ": " << ack;
    }
    ASSERT_EQ(EntriesIn(TempFolder()), kMaxFoldersPerConnection);
    // The 64th session goes on in its folder, whatever is refused after it.
    const std::string before = UploadFile(page, "before.pdf", "before");
    for (int repeat = 0; repeat < 3; ++repeat) {
        EXPECT_EQ(SessionInit(page), RefusedSessionAck("too many sessions on this connection"));
    }
    EXPECT_EQ(EntriesIn(TempFolder()), kMaxFoldersPerConnection);
    const std::string after = UploadFile(page, "after.pdf", "after");
    EXPECT_EQ(fs::path(after).parent_path(), fs::path(before).parent_path());

    // Another page is not held back by this one, and closing it takes all 64.
    WssClient other;
    OpenPage(other);
    EXPECT_TRUE(IsAcceptedSessionAck(SessionInit(other)));
    page.Close();
    other.Close();
    EXPECT_TRUE(BecomesEmpty(TempFolder()));
    ExpectStillServing();
}

TEST_F(InodeAttackTest, ASessionHoldsAtMost4096Files) {
    WssClient page;
    OpenPage(page);
    ASSERT_TRUE(IsAcceptedSessionAck(SessionInit(page)));
    // In batches, so that the replies of a batch fit what a page may leave
    // unread.
    constexpr std::size_t kBatch = 32;
    for (std::size_t sent = 0; sent < kMaxFilesPerSession; sent += kBatch) {
        for (std::size_t i = sent; i < sent + kBatch; ++i) SendEmptyFile(page, "e" + std::to_string(i));
        for (std::size_t i = sent; i < sent + kBatch; ++i) {
            const json reply = json::parse(page.ReadText().value_or(""), nullptr, false);
            ASSERT_EQ(reply.value("result", ""), "ok") << "file " << i << ": " << reply;
        }
    }
    const fs::path folder = SessionFolder();
    ASSERT_EQ(EntriesIn(folder), kMaxFilesPerSession);

    ASSERT_TRUE(page.SendText(
        json{{"type", "file_start"}, {"fileName", "one-more.pdf"}, {"fileSize", 0}, {"expectedHash", ""}}.dump()));
    EXPECT_EQ(page.ReadText(), FileError("Too many files in this session"));
    EXPECT_FALSE(fs::exists(folder / "one-more.pdf"));
    EXPECT_EQ(EntriesIn(folder), kMaxFilesPerSession);
    ExpectStillServing();
}

// drive_c is a tmpfs of 16 MiB that holds at most 200 files and folders.
class InodeReserveTest : public InodeAttackTest {
protected:
    static constexpr std::uint64_t kInodes = 200;

    void SetUp() override {
        drive_.emplace(prefix_.Path("drive_c"), "16m", kInodes);
        DVZEL_MOUNT_OR_SKIP(*drive_);
        ASSERT_EQ(drive_->TotalInodes(), kInodes);
        InodeAttackTest::SetUp();
    }
    void TearDown() override {
        InodeAttackTest::TearDown();
        drive_.reset();
    }

    std::optional<SmallFileSystem> drive_;
};

TEST_F(InodeReserveTest, EmptyFilesAndSessionsStopAtTheInodeReserve) {
    WssClient page;
    OpenPage(page);
    ASSERT_TRUE(IsAcceptedSessionAck(SessionInit(page)));
    const fs::path folder = SessionFolder();
    ASSERT_FALSE(folder.empty());
    const std::uint64_t bytesFree = drive_->AvailableBytes();

    // Empty files one after the other until the broker refuses one.
    std::string refusal;
    std::size_t accepted = 0;
    for (; accepted < kInodes; ++accepted) {
        SendEmptyFile(page, "e" + std::to_string(accepted));
        const std::string reply = page.ReadText().value_or("(no reply)");
        if (json::parse(reply, nullptr, false).value("result", "") != "ok") {
            refusal = reply;
            break;
        }
    }
    EXPECT_EQ(refusal, FileError("Not enough disk space"));
    // Accepted while 5 % of the inodes were free, refused once fewer were;
    // every byte still free.
    EXPECT_EQ(drive_->AvailableInodes(), kInodes / 20 - 1);
    EXPECT_EQ(drive_->AvailableBytes(), bytesFree);
    EXPECT_EQ(EntriesIn(folder), accepted);
    // (The refused file's file_end finds nothing open.)
    EXPECT_EQ(page.ReadText(), FileEndError("e" + std::to_string(accepted), "Not in receiving state"));

    // No new session folder either, on this connection or another; the
    // session as it was keeps its files.
    const std::uint64_t inodesFree = drive_->AvailableInodes();
    EXPECT_EQ(SessionInit(page), RefusedSessionAck("Not enough disk space"));
    WssClient other;
    OpenPage(other);
    EXPECT_EQ(SessionInit(other), RefusedSessionAck("Not enough disk space"));
    EXPECT_EQ(drive_->AvailableInodes(), inodesFree);
    EXPECT_EQ(SessionFolder(), folder);
    // (No runtime is installed: the launch gets as far as looking for it.)
    EXPECT_TRUE(page.SendText(R"({"type":"transfer_complete"})"));
    EXPECT_EQ(page.ReadText(), LaunchError("exe not found or signature invalid"));
    ExpectStillServing();

    // Once the page has gone, its inodes are free for the next.
    page.Close();
    ASSERT_TRUE(BecomesEmpty(TempFolder()));
    EXPECT_TRUE(IsAcceptedSessionAck(SessionInit(other)));
}

}  // namespace
}  // namespace dvtest
