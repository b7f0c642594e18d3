// Large uploads against the real broker, where the receiver hashes on a
// worker thread of the file's own: the page's replies keep their order
// whatever follows a file_end at once, a write that fails while the worker
// hashes earlier bytes is answered no later than the file's end with the
// text it always had, and a page that vanishes while the worker is busy
// leaves neither a file nor a thread.
#include <dirent.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/session/broker_fixture.h"
#include "tests/session/session_tokens.h"
#include "tests/session/uploads.h"
#include "tests/support/small_file_system.h"
#include "tests/support/wait_until.h"

namespace dvtest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kHangGuard = 20s;
constexpr std::size_t kFrameBytes = 49152;
// Past what the receiver hashes on the service thread (256 KiB): these
// files go to a worker.
constexpr std::size_t kLargeFile = 2 * 1024 * 1024;

std::string FileOk(const std::string& name, const std::string& path) {
    return json{{"type", "file_result"}, {"result", "ok"}, {"fileName", name}, {"localPath", path}}.dump();
}

std::string BytesOf(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t x = seed;
    for (char& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

// Threads of process `pid`; -1 when it cannot be read.
int ThreadCount(pid_t pid) {
    DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (tasks == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
    return count;
}

class UploadWorkerTest : public BrokerTest {
protected:
    void Start(WssClient& client, const std::string& name, std::size_t size, const std::string& expectedHash = "") {
        EXPECT_TRUE(client.SendText(
            json{{"type", "file_start"}, {"fileName", name}, {"fileSize", size}, {"expectedHash", expectedHash}}
                .dump()));
    }

    void SendFrames(WssClient& client, std::string_view bytes) {
        for (std::size_t offset = 0; offset < bytes.size(); offset += kFrameBytes) {
            ASSERT_TRUE(client.SendBinary(bytes.substr(offset, kFrameBytes)));
        }
    }

    void End(WssClient& client, const std::string& name, const std::string& hash) {
        EXPECT_TRUE(client.SendText(json{{"type", "file_end"}, {"fileName", name}, {"sha256", hash}}.dump()));
    }

    // "hello" is answered only after everything sent before it was handled.
    void Settle(WssClient& client) {
        ASSERT_TRUE(client.SendText("hello"));
        EXPECT_EQ(client.ReadText(), "-2002");
    }
};

// file_result comes only once the worker has written and hashed every byte,
// and before the answer to anything the page sent after file_end.
TEST_F(UploadWorkerTest, RepliesKeepTheirOrderWhenFileEndIsFollowedAtOnce) {
    const std::string kNoMetaFile =
        R"({"error":"no verified meta file","result":"error","type":"phase2_complete_ack"})";
    struct Case {
        std::string label;
        bool goodHash;
        // Sent right after the large file's file_end, before any reply is read.
        std::vector<std::string> next;
        // The replies, in order; {path} stands for the large file's local path.
        std::vector<std::string> replies;
    };
    const std::string small = "small file";
    const std::string smallStart =
        json{{"type", "file_start"}, {"fileName", "small.txt"}, {"fileSize", small.size()}, {"expectedHash", ""}}
            .dump();
    const std::string smallEnd =
        json{{"type", "file_end"}, {"fileName", "small.txt"}, {"sha256", Sha256Hex(small, false)}}.dump();
    const std::vector<Case> cases = {
        {"verified, then phase2_complete and a legacy command",
         true,
         {R"({"type":"phase2_complete"})", "hello"},
         {"ok", json{{"type", "phase2_complete_ack"}, {"result", "ok"}, {"localPath", "{path}"}}.dump(), "-2002"}},
        {"refused for its hash, then phase2_complete",
         false,
         {R"({"type":"phase2_complete"})", "hello"},
         {FileEndError("large.bin", "SHA256 mismatch (file_end)"), kNoMetaFile, "-2002"}},
        {"verified, then a small file at once", true, {smallStart, "", smallEnd, "hello"}, {"ok", "small", "-2002"}},
    };
    WssClient client;
    OpenSession(client);
    const fs::path folder = SessionFolder();
    ASSERT_FALSE(folder.empty());
    const std::string path = (folder / "large.bin").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string data = BytesOf(kLargeFile, static_cast<unsigned>(&c - cases.data()) + 1);
        Start(client, "large.bin", data.size());
        SendFrames(client, data);
        End(client, "large.bin", c.goodHash ? Sha256Hex(data, false) : Sha256Hex(data + "x", false));
        // An empty entry stands for the small file's bytes.
        for (const std::string& text : c.next) {
            ASSERT_TRUE(text.empty() ? client.SendBinary(small) : client.SendText(text));
        }
        for (std::string expected : c.replies) {
            if (expected == "ok") expected = FileOk("large.bin", path);
            if (expected == "small") expected = FileOk("small.txt", (folder / "small.txt").string());
            const std::size_t marker = expected.find("{path}");
            if (marker != std::string::npos) expected.replace(marker, 6, path);
            EXPECT_EQ(client.ReadText(), expected);
        }
        if (c.goodHash) {
            EXPECT_TRUE(ReadWholeFile(path) == data);
        }
    }
}

TEST_F(UploadWorkerTest, APageThatVanishesWhileTheWorkerIsBusyLeavesNoFileAndNoThread) {
    const std::string data = BytesOf(16 * 1024 * 1024, 7);
    for (const PageVanishing& c : WaysAPageVanishes(kFrameBytes)) {
        SCOPED_TRACE(c.label);
        WssClient client;
        OpenSession(client);
        const fs::path folder = SessionFolder();
        ASSERT_FALSE(folder.empty());
        const int threadsBefore = ThreadCount(broker_->pid());
        ASSERT_GT(threadsBefore, 0);

        Start(client, "partial.bin", 0);
        SendFrames(client, std::string_view(data).substr(0, kLargeFile));
        Settle(client);
        // The file has its worker.
        EXPECT_EQ(ThreadCount(broker_->pid()), threadsBefore + 1);
        // More than the worker holds, sent without waiting: it is busy when
        // the page goes.
        SendFrames(client, std::string_view(data).substr(kLargeFile));
        c.vanish(client);

        EXPECT_TRUE(WaitUntilGone(folder, kHangGuard)) << folder;
        EXPECT_TRUE(WaitUntil([&] { return ThreadCount(broker_->pid()) == threadsBefore; }, kHangGuard))
            << ThreadCount(broker_->pid()) << " threads, " << threadsBefore << " before";
        EXPECT_EQ(TreeOf(TempFolder()), std::set<std::string>());
    }
    ExpectStillServing();
}

// The session folder on a real file system of 64 MiB: its reserve (5 %) is
// 3.2 MiB, and the broker asks for the free space again after each eighth
// of that, about 400 KiB. Another writer that takes all of it in between
// makes the write of the file's next block fail (ENOSPC) before the broker
// could see it coming, while the file's worker still hashes the blocks
// before. Skipped where mounting is not permitted.
class UploadWorkerDiskTest : public UploadWorkerTest {
protected:
    void SetUp() override {
        drive_.emplace(prefix_.Path("drive_c"), "64m");
        DVZEL_MOUNT_OR_SKIP(*drive_);
        UploadWorkerTest::SetUp();
    }
    void TearDown() override {
        UploadWorkerTest::TearDown();
        drive_.reset();
    }

    std::optional<SmallFileSystem> drive_;
};

TEST_F(UploadWorkerDiskTest, AWriteThatFailsMidFileIsAnsweredByFileEndAtTheLatestWithItsText) {
    struct Case {
        std::string label;
        std::size_t bytesAfterTheDiskFilled;
    };
    // 300 KiB go before the disk fills: 256 KiB written and hashed one
    // frame at a time, 44 KiB in the worker's first block, not written yet.
    const Case cases[] = {
        {"the block that fails is written in the middle of the file", 84 * 1024},
        {"the block that fails is written at file_end", 10 * 1024},
    };
    WssClient client;
    OpenSession(client);
    const fs::path folder = SessionFolder();
    ASSERT_FALSE(folder.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = "doomed-" + std::to_string(&c - cases) + ".bin";
        const std::string data = BytesOf(300 * 1024 + c.bytesAfterTheDiskFilled, 3);
        Start(client, name, 0);
        SendFrames(client, std::string_view(data).substr(0, 300 * 1024));
        Settle(client);
        prefix_.WriteFile("drive_c/other-program.dat", std::string(drive_->AvailableBytes(), 'o'));
        ASSERT_EQ(drive_->AvailableBytes(), 0u);

        SendFrames(client, std::string_view(data).substr(300 * 1024));
        End(client, name, Sha256Hex(data, false));
        ASSERT_TRUE(client.SendText("hello"));
        // As when a frame's own write fails: its error, then the end finds
        // no file open.
        EXPECT_EQ(client.ReadText(), FileError("WriteFile failed: 28"));
        EXPECT_EQ(client.ReadText(), FileEndError(name, "Not in receiving state"));
        EXPECT_EQ(client.ReadText(), "-2002");
        // The partial file is gone.
        EXPECT_FALSE(fs::exists(folder / name));

        // With the other writer's file gone, the same name uploads again.
        fs::remove(prefix_.Path("drive_c/other-program.dat"));
        EXPECT_EQ(UploadFile(client, name, data), (folder / name).string());
    }
    ExpectStillServing();
}

}  // namespace
}  // namespace dvtest
