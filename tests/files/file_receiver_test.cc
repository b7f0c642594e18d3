// The file receiver on a real temporary prefix: streaming and verification,
// every refusal with the state it leaves, file names that must not reach the
// disk, owner-only modes, planted links, and nothing left after clean-up; and,
// on a small real file system, the disk reserve that uploads must leave free.
#include "broker/files/file_receiver.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/prefix.h"
#include "tests/support/sha256_text.h"
#include "tests/support/small_file_system.h"
#include "tests/support/temp_prefix.h"

namespace {

namespace fs = std::filesystem;
using State = DvFileReceiver::State;

// The receiver as these tests drive it: each call answers true or false and
// the text of its failure is kept, so that a table can chain calls and then
// check why the chain stopped.
class TestReceiver : public DvFileReceiver {
public:
    using DvFileReceiver::DvFileReceiver;

    bool Initialize() { return Keep(DvFileReceiver::Initialize()); }
    bool StartFile(const std::string& name, std::uint32_t size, const std::string& expectedHash) {
        return Keep(DvFileReceiver::StartFile(name, size, expectedHash));
    }
    bool WriteChunk(const void* data, std::size_t length) { return Keep(DvFileReceiver::WriteChunk(data, length)); }
    bool FinishWrites() { return Keep(DvFileReceiver::FinishWrites()); }
    bool EndFile(const std::string& hash) { return Keep(DvFileReceiver::EndFile(hash)); }

    // The text of the latest failed call; "" before any.
    const std::string& LastError() const { return lastError_; }

private:
    bool Keep(const platform::Result<void>& result) {
        if (!result) lastError_ = result.error().text();
        return result.ok();
    }
    std::string lastError_;
};


using dvtest::Sha256Hex;

mode_t ModeOf(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) names.push_back(entry.path().filename());
    return names;
}

int OpenDescriptorCount() {
    int count = 0;
    for (int fd = 0; fd < 1024; ++fd) count += fcntl(fd, F_GETFD) != -1;
    return count;
}

std::string TempParent() { return *platform::KnownFolder(platform::kCsidlCommonAppData) + "/Dovrane/temp"; }

// A hasher that does the real work but fails the step it is told to.
enum class HashStep { None, Open, Create, Data, Finish };

class FailingHasher final : public Sha256Hasher {
public:
    explicit FailingHasher(HashStep failAt) : real_(MakeOpenSslSha256()), failAt_(failAt) {}
    bool OpenAlgorithm() override { return failAt_ != HashStep::Open && real_->OpenAlgorithm(); }
    bool CreateHash() override { return failAt_ != HashStep::Create && real_->CreateHash(); }
    bool HashData(const void* data, std::size_t size) override {
        return failAt_ != HashStep::Data && real_->HashData(data, size);
    }
    bool FinishHash(Digest& digest) override {
        const bool ok = real_->FinishHash(digest);
        return failAt_ != HashStep::Finish && ok;
    }
    void Close() override { real_->Close(); }

private:
    std::unique_ptr<Sha256Hasher> real_;
    HashStep failAt_;
};

class FileReceiverTest : public ::testing::Test {
protected:
    // No umask: a mode that comes out right only thanks to the umask is caught.
    void SetUp() override { oldMask_ = umask(0); }
    void TearDown() override { umask(oldMask_); }

    // Initializes `receiver` and returns its folder.
    std::string Init(TestReceiver& receiver) {
        EXPECT_TRUE(receiver.Initialize()) << receiver.LastError();
        return receiver.TempDir();
    }

    // One whole file: start, the data in one chunk, end.
    bool Send(TestReceiver& receiver, const std::string& name, const std::string& data) {
        const std::string hash = Sha256Hex(data, true);
        return receiver.StartFile(name, static_cast<std::uint32_t>(data.size()), hash) &&
               receiver.WriteChunk(data.data(), data.size()) && receiver.EndFile(hash);
    }

    dvtest::TempPrefix prefix_;

private:
    mode_t oldMask_ = 0;
};

TEST_F(FileReceiverTest, StreamsLargeFileInManyChunksAndVerifiesIt) {
    std::string data(5 * 1024 * 1024 + 17, '\0');
    std::uint32_t x = 12345;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    TestReceiver receiver;
    const std::string folder = Init(receiver);
    EXPECT_EQ(ModeOf(folder), 0700u);
    EXPECT_EQ(fs::path(folder).parent_path(), fs::path(TempParent()));
    EXPECT_TRUE(fs::path(folder).filename().string().starts_with("dv_"));
    EXPECT_EQ(fs::path(folder).filename().string().size(), 3u + 36u);

    // Announced in upper case, confirmed in lower case.
    ASSERT_TRUE(receiver.StartFile("report.final.pdf", static_cast<std::uint32_t>(data.size()),
                                   Sha256Hex(data, true)));
    EXPECT_EQ(receiver.GetState(), State::Receiving);
    const std::size_t sizes[] = {4096, 1, 65537, 0, 333};
    std::size_t offset = 0;
    for (std::size_t i = 0; offset < data.size(); ++i) {
        const std::size_t n = std::min(sizes[i % 5], data.size() - offset);
        ASSERT_TRUE(receiver.WriteChunk(data.data() + offset, n)) << receiver.LastError();
        offset += n;
    }
    ASSERT_TRUE(receiver.EndFile(Sha256Hex(data, false))) << receiver.LastError();

    EXPECT_EQ(receiver.GetState(), State::Verified);
    const std::string path = folder + "/report.final.pdf";
    EXPECT_EQ(receiver.CurrentFilePath(), path);
    ASSERT_EQ(receiver.Files().size(), 1u);
    const ReceivedFile& record = receiver.Files()[0];
    EXPECT_EQ(record.name, "report.final.pdf");
    EXPECT_EQ(record.path, path);
    EXPECT_EQ(record.size, data.size());
    EXPECT_EQ(record.received, data.size());
    EXPECT_TRUE(record.verified);
    EXPECT_EQ(ModeOf(path), 0600u);
    platform::Result<std::string> onDiskRead = platform::ReadFile(path, data.size());
    ASSERT_TRUE(onDiskRead) << onDiskRead.error().text();
    const std::string onDisk = std::move(onDiskRead).value();
    EXPECT_TRUE(onDisk == data);
}

TEST_F(FileReceiverTest, KnownDigestIsComparedWithoutRegardToCase) {
    const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";  // SHA-256("abc")
    const std::string mixed = "ba7816BF8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    TestReceiver receiver;
    Init(receiver);
    ASSERT_TRUE(receiver.StartFile("abc.txt", 3, mixed));
    ASSERT_TRUE(receiver.WriteChunk("abc", 3));
    EXPECT_TRUE(receiver.EndFile(upper)) << receiver.LastError();
}

struct CheckCase {
    const char* label;
    std::uint32_t size;       // announced in file_start
    const char* startHash;    // "good", "GOOD" (lower/upper of the right hash), "" or a wrong text
    const char* endHash;
    const char* error;        // nullptr: verified
};

std::string HashFor(const std::string& which, const std::string& data) {
    if (which == "good") return Sha256Hex(data, false);
    if (which == "GOOD") return Sha256Hex(data, true);
    return which;
}

TEST_F(FileReceiverTest, EndFileChecksHashesThenSize) {
    const std::string wrong(64, 'A');
    const CheckCase cases[] = {
        {"all match", 5, "GOOD", "good", nullptr},
        {"no announced hash", 5, "", "GOOD", nullptr},
        {"no announced size", 0, "good", "good", nullptr},
        {"empty end hash", 5, "GOOD", "", "SHA256 mismatch (file_end)"},
        {"wrong end hash", 5, "GOOD", wrong.c_str(), "SHA256 mismatch (file_end)"},
        {"end hash one digit short", 5, "GOOD", "short", "SHA256 mismatch (file_end)"},
        {"wrong start hash", 5, wrong.c_str(), "good", "SHA256 mismatch (file_start)"},
        {"wrong size", 9, "good", "good", "Size mismatch: expected=9 received=5"},
        {"wrong end hash and size", 9, "good", wrong.c_str(), "SHA256 mismatch (file_end)"},
    };
    const std::string data = "hello";
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.label);
        TestReceiver receiver;
        const std::string folder = Init(receiver);
        std::string endHash = HashFor(c.endHash, data);
        if (endHash == "short") endHash = Sha256Hex(data, true).substr(0, 63);
        ASSERT_TRUE(receiver.StartFile("doc.txt", c.size, HashFor(c.startHash, data)));
        ASSERT_TRUE(receiver.WriteChunk(data.data(), data.size()));
        const bool ok = receiver.EndFile(endHash);
        ASSERT_EQ(receiver.Files().size(), 1u);
        EXPECT_EQ(receiver.CurrentFilePath(), folder + "/doc.txt");
        if (c.error == nullptr) {
            EXPECT_TRUE(ok) << receiver.LastError();
            EXPECT_EQ(receiver.GetState(), State::Verified);
            EXPECT_TRUE(receiver.Files()[0].verified);
            EXPECT_TRUE(platform::PathExists(folder + "/doc.txt"));
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(receiver.LastError(), c.error);
            EXPECT_EQ(receiver.GetState(), State::Failed);
            EXPECT_FALSE(receiver.Files()[0].verified);
            EXPECT_FALSE(platform::PathExists(folder + "/doc.txt"));
        }
    }
}

// Restricts the size of files this process writes while it lives; writes
// beyond it fail with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit old_{};
    void (*oldHandler_)(int) = nullptr;
};

struct FailureCase {
    const char* label;
    HashStep failHash;
    // Runs after Initialize; returns what the failing call returned.
    std::function<bool(TestReceiver&, const std::string& folder)> act;
    std::string error;
    State stateAfter;
};

TEST_F(FileReceiverTest, EachFailureReportsItsTextAndLeavesItsState) {
    static char buffer[4096] = {};
    const std::string longName(200, 'x');
    const std::vector<FailureCase> cases = {
        {"second start while receiving", HashStep::None,
         [](TestReceiver& r, const std::string&) {
             return r.StartFile("one.txt", 0, "") && r.StartFile("two.txt", 0, "");
         },
         "Already receiving a file", State::Receiving},
        {"invalid name", HashStep::None,
         [](TestReceiver& r, const std::string&) { return r.StartFile("a<b", 0, ""); },
         "Invalid filename: a<b", State::Failed},
        {"path too long", HashStep::None,
         [&](TestReceiver& r, const std::string&) { return r.StartFile(longName, 0, ""); }, "Path too long",
         State::Failed},
        {"folder in the way", HashStep::None,
         [](TestReceiver& r, const std::string& folder) {
             fs::create_directory(folder + "/taken");
             return r.StartFile("taken", 0, "");
         },
         "CreateFileA failed: 17", State::Failed},
        {"algorithm unavailable", HashStep::Open,
         [](TestReceiver& r, const std::string&) { return r.StartFile("a.txt", 0, ""); },
         "BCryptOpenAlgorithmProvider failed", State::Failed},
        {"hash not created", HashStep::Create,
         [](TestReceiver& r, const std::string&) { return r.StartFile("a.txt", 0, ""); },
         "BCryptCreateHash failed", State::Failed},
        {"write while idle", HashStep::None,
         [](TestReceiver& r, const std::string&) { return r.WriteChunk("x", 1); }, "Not in receiving state",
         State::Idle},
        {"end while idle", HashStep::None, [](TestReceiver& r, const std::string&) { return r.EndFile(""); },
         "Not in receiving state", State::Idle},
        {"write after a verified file", HashStep::None,
         [](TestReceiver& r, const std::string&) {
             return r.StartFile("v.txt", 0, "") &&
                    r.EndFile("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855") &&
                    r.WriteChunk("x", 1);
         },
         "Not in receiving state", State::Verified},
        {"end after a failed file", HashStep::None,
         [](TestReceiver& r, const std::string&) {
             if (!r.StartFile("f.txt", 0, "") || r.EndFile("bad")) return true;
             return r.EndFile("bad");
         },
         "Not in receiving state", State::Failed},
        {"chunk beyond 32-bit counts", HashStep::None,
         [](TestReceiver& r, const std::string&) {
             // Refused before a byte of the (short) buffer is read.
             return r.StartFile("big.bin", 0, "") && r.WriteChunk(buffer, 10) &&
                    r.WriteChunk(buffer, std::size_t{UINT32_MAX} - 9);
         },
         "WriteFile failed: 27", State::Failed},
        {"short write at the file size limit", HashStep::None,
         [](TestReceiver& r, const std::string&) {
             if (!r.StartFile("limited.bin", 0, "")) return true;
             FileSizeLimit limit(1000);
             return r.WriteChunk(buffer, sizeof buffer);
         },
         "WriteFile failed: 27", State::Failed},
        {"hashing fails", HashStep::Data,
         [](TestReceiver& r, const std::string&) { return r.StartFile("h.txt", 0, "") && r.WriteChunk("x", 1); },
         "BCryptHashData failed", State::Failed},
        {"hash not finished", HashStep::Finish,
         [](TestReceiver& r, const std::string&) {
             return r.StartFile("h.txt", 0, "") && r.WriteChunk("x", 1) && r.EndFile("");
         },
         "BCryptFinishHash failed", State::Failed},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.label);
        TestReceiver receiver(std::make_unique<FailingHasher>(c.failHash));
        const std::string folder = Init(receiver);
        EXPECT_FALSE(c.act(receiver, folder));
        EXPECT_EQ(receiver.LastError(), c.error);
        EXPECT_EQ(receiver.GetState(), c.stateAfter);
        // Whatever went wrong, nothing appeared beside the session folder.
        EXPECT_EQ(Entries(TempParent()), std::vector<std::string>{fs::path(folder).filename()});
        receiver.Cleanup();
        EXPECT_FALSE(platform::PathExists(folder));
    }
}

TEST_F(FileReceiverTest, RefusedStartsKeepEarlierTransferAndRecords) {
    TestReceiver receiver;
    const std::string folder = Init(receiver);
    const std::string data = "first file";
    ASSERT_TRUE(receiver.StartFile("first.txt", 0, ""));
    ASSERT_TRUE(receiver.WriteChunk("first ", 6));
    EXPECT_FALSE(receiver.StartFile("second.txt", 0, ""));
    EXPECT_EQ(receiver.CurrentFilePath(), folder + "/first.txt");
    ASSERT_TRUE(receiver.WriteChunk("file", 4));
    ASSERT_TRUE(receiver.EndFile(Sha256Hex(data, true)));

    // A failed file keeps its record; the next start is allowed.
    ASSERT_TRUE(receiver.StartFile("broken.txt", 0, ""));
    ASSERT_TRUE(receiver.WriteChunk("x", 1));
    EXPECT_FALSE(receiver.EndFile(std::string(64, '0')));
    EXPECT_TRUE(Send(receiver, "third.txt", "3"));
    ASSERT_EQ(receiver.Files().size(), 3u);
    EXPECT_TRUE(receiver.Files()[0].verified);
    EXPECT_FALSE(receiver.Files()[1].verified);
    EXPECT_TRUE(receiver.Files()[2].verified);
}

TEST_F(FileReceiverTest, AFailedFileIsReplacedInPlaceByItsNextUpload) {
    TestReceiver receiver;
    const std::string folder = Init(receiver);
    ASSERT_TRUE(Send(receiver, "first.txt", "1"));
    // Failed twice over: a wrong hash, then a failed write (each deletes the file).
    ASSERT_TRUE(receiver.StartFile("doc.txt", 0, ""));
    ASSERT_TRUE(receiver.WriteChunk("x", 1));
    EXPECT_FALSE(receiver.EndFile(std::string(64, '0')));
    ASSERT_TRUE(receiver.StartFile("doc.txt", 1, ""));
    EXPECT_FALSE(receiver.WriteChunk(nullptr, 1));
    ASSERT_TRUE(Send(receiver, "last.txt", "3"));
    ASSERT_EQ(receiver.Files().size(), 3u);
    EXPECT_FALSE(receiver.Files()[1].verified);

    ASSERT_TRUE(Send(receiver, "doc.txt", "good")) << receiver.LastError();
    ASSERT_EQ(receiver.Files().size(), 3u);
    EXPECT_EQ(receiver.Files()[1].name, "doc.txt");
    EXPECT_TRUE(receiver.Files()[1].verified);
    EXPECT_EQ(receiver.CurrentFilePath(), folder + "/doc.txt");
    platform::Result<std::string> onDiskRead = platform::ReadFile(folder + "/doc.txt", 100);
    ASSERT_TRUE(onDiskRead) << onDiskRead.error().text();
    const std::string onDisk = std::move(onDiskRead).value();
    EXPECT_EQ(onDisk, "good");
    EXPECT_EQ(Entries(folder).size(), 3u);
}

TEST_F(FileReceiverTest, SameNameAgainReplacesFileWithRecordOfItsOwn) {
    TestReceiver receiver;
    const std::string folder = Init(receiver);
    ASSERT_TRUE(Send(receiver, "doc.txt", "a much longer first version"));
    ASSERT_TRUE(Send(receiver, "doc.txt", "second"));
    ASSERT_EQ(receiver.Files().size(), 2u);
    EXPECT_EQ(receiver.Files()[0].path, receiver.Files()[1].path);
    platform::Result<std::string> onDiskRead = platform::ReadFile(folder + "/doc.txt", 100);
    ASSERT_TRUE(onDiskRead) << onDiskRead.error().text();
    const std::string onDisk = std::move(onDiskRead).value();
    EXPECT_EQ(onDisk, "second");
}

TEST_F(FileReceiverTest, RefusesNamesThatCouldLeaveOrAbuseTheFolder) {
    std::vector<std::string> refused = {
        "",  ".", "..", "..\\..\\x", "../x", "a..b", "trailing..", "/etc/passwd", "sub/name", "sub\\name",
        "C:x", "a<b", "a>b", "a|b", "a*b", "a?b", "a\"b", std::string("a\0b", 3), "tab\there", "new\nline",
        std::string(1, '\x1f') + "x",
        // "^" and "|" separate the paths on the runtime's command line.
        "^", "a^b.pdf", "x|y",
    };
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "COM1", "COM9", "LPT1", "LPT9"}) {
        std::string lower = device;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string mixed = lower;
        mixed[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[0])));
        refused.insert(refused.end(), {device, lower, mixed, std::string(device) + ".txt", lower + ".tar.gz",
                                       mixed + "."});
    }
    TestReceiver receiver;
    const std::string folder = Init(receiver);
    for (const std::string& name : refused) {
        SCOPED_TRACE(testing::PrintToString(name));
        EXPECT_FALSE(receiver.StartFile(name, 0, ""));
        EXPECT_EQ(receiver.LastError(), "Invalid filename: " + name);
        EXPECT_EQ(receiver.GetState(), State::Failed);
    }
    EXPECT_TRUE(receiver.Files().empty());
    EXPECT_TRUE(Entries(folder).empty());
    EXPECT_EQ(Entries(TempParent()).size(), 1u);

    // Near misses are ordinary names.
    for (const char* name : {"a.b.c", ".hidden", "CONSOLE", "COM0", "COM10", "LPT", "xnul", "con_1.txt",
                             "résumé.pdf", "a b", "x~y#z%"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(Send(receiver, name, "ok")) << receiver.LastError();
        EXPECT_TRUE(platform::PathExists(folder + "/" + name));
    }
}

TEST_F(FileReceiverTest, FullPathMustFitIn260Bytes) {
    TestReceiver receiver;
    const std::string folder = Init(receiver);
    // The Windows form of the folder, a separator, the name and a terminator.
    const std::size_t room = platform::kMaxPath - platform::ToWindowsPath(folder)->size() - 2;
    EXPECT_TRUE(Send(receiver, std::string(room, 'n'), "fits")) << receiver.LastError();
    EXPECT_FALSE(receiver.StartFile(std::string(room + 1, 'n'), 0, ""));
    EXPECT_EQ(receiver.LastError(), "Path too long");
    EXPECT_EQ(receiver.GetState(), State::Failed);
    EXPECT_EQ(Entries(folder).size(), 1u);
}

TEST_F(FileReceiverTest, PlantedLinkAtTargetNameIsNotFollowed) {
    prefix_.WriteFile("outside.txt", "must stay");
    TestReceiver receiver;
    const std::string folder = Init(receiver);
    const std::string target = folder + "/doc.txt";
    ASSERT_EQ(symlink(prefix_.Path("outside.txt").c_str(), target.c_str()), 0);
    ASSERT_TRUE(Send(receiver, "doc.txt", "received")) << receiver.LastError();
    EXPECT_EQ(prefix_.ReadFile("outside.txt"), "must stay");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(ModeOf(target), 0600u);
    platform::Result<std::string> onDiskRead = platform::ReadFile(target, 100);
    ASSERT_TRUE(onDiskRead) << onDiskRead.error().text();
    const std::string onDisk = std::move(onDiskRead).value();
    EXPECT_EQ(onDisk, "received");

    // A link planted in place of a finished file is not followed by Cleanup.
    fs::remove(target);
    ASSERT_EQ(symlink(prefix_.Path("outside.txt").c_str(), target.c_str()), 0);
    receiver.Cleanup();
    EXPECT_EQ(prefix_.ReadFile("outside.txt"), "must stay");
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
}

TEST_F(FileReceiverTest, CleanupLeavesNothingOfTheSession) {
    struct Case {
        const char* label;
        bool leaveOpen;
    };
    for (const Case c : {Case{"all files finished", false}, Case{"a file still open", true}}) {
        SCOPED_TRACE(c.label);
        const int descriptorsBefore = OpenDescriptorCount();
        TestReceiver receiver;
        const std::string folder = Init(receiver);
        ASSERT_TRUE(Send(receiver, "good.txt", "good"));
        ASSERT_TRUE(receiver.StartFile("bad.txt", 0, ""));
        ASSERT_TRUE(receiver.WriteChunk("x", 1));
        ASSERT_FALSE(receiver.EndFile(""));
        ASSERT_TRUE(receiver.StartFile("partial.txt", 0, ""));
        ASSERT_TRUE(receiver.WriteChunk("part", 4));
        ASSERT_FALSE(receiver.WriteChunk(nullptr, 3));
        if (c.leaveOpen) {
            ASSERT_TRUE(receiver.StartFile("open.txt", 0, ""));
            ASSERT_TRUE(receiver.WriteChunk("o", 1));
        }
        prefix_.WriteFile(fs::relative(folder + "/stray/file", prefix_.root()).string(), "x");

        receiver.Cleanup();
        EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);  // the open file was closed
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
        EXPECT_TRUE(Entries(TempParent()).empty());
        EXPECT_EQ(receiver.GetState(), State::Idle);
        EXPECT_TRUE(receiver.Files().empty());
        EXPECT_EQ(receiver.CurrentFilePath(), "");
        // The folder is gone, so a later start creates nothing.
        EXPECT_FALSE(receiver.StartFile("late.txt", 0, ""));
        EXPECT_FALSE(fs::exists(folder));
    }
}

TEST_F(FileReceiverTest, DestructorRemovesTheSessionWithoutCleanup) {
    std::string folder;
    const int descriptorsBefore = OpenDescriptorCount();
    {
        TestReceiver receiver;
        folder = Init(receiver);
        ASSERT_TRUE(Send(receiver, "kept.txt", "data"));
        ASSERT_TRUE(receiver.StartFile("open.txt", 0, ""));
        ASSERT_TRUE(receiver.WriteChunk("o", 1));
    }
    EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(Entries(TempParent()).empty());
}

// A session that is initialized again gets a new folder; the earlier one and
// its files stay until the session ends, and then go with the new one.
TEST_F(FileReceiverTest, InitializeAgainKeepsEarlierFolderUntilTheSessionEnds) {
    enum class End { Cleanup, Destructor };
    for (End end : {End::Cleanup, End::Destructor}) {
        SCOPED_TRACE(end == End::Cleanup ? "Cleanup" : "destructor");
        std::vector<std::string> folders;
        {
            TestReceiver receiver;
            folders.push_back(Init(receiver));
            ASSERT_TRUE(Send(receiver, "first.txt", "one"));
            folders.push_back(Init(receiver));
            ASSERT_NE(folders[0], folders[1]);
            // The earlier file keeps its record and its place on disk.
            ASSERT_EQ(receiver.Files().size(), 1u);
            EXPECT_TRUE(receiver.Files()[0].verified);
            EXPECT_TRUE(platform::PathExists(folders[0] + "/first.txt"));
            ASSERT_TRUE(Send(receiver, "second.txt", "two"));
            EXPECT_EQ(receiver.CurrentFilePath(), folders[1] + "/second.txt");
            folders.push_back(Init(receiver));  // a third, left empty
            ASSERT_TRUE(receiver.StartFile("open.txt", 0, ""));
            if (end == End::Cleanup) {
                receiver.Cleanup();
                EXPECT_TRUE(Entries(TempParent()).empty());
                // A session made again after Cleanup removes only its own folder.
                folders.push_back(Init(receiver));
                receiver.Cleanup();
            }
        }
        for (const std::string& folder : folders) EXPECT_FALSE(fs::exists(fs::symlink_status(folder))) << folder;
        EXPECT_TRUE(Entries(TempParent()).empty());
    }
}

TEST_F(FileReceiverTest, StartWithoutFolderRefusesAndCreatesNothing) {
    TestReceiver receiver;
    EXPECT_FALSE(receiver.StartFile("doc.txt", 0, ""));
    EXPECT_FALSE(receiver.LastError().empty());
    EXPECT_EQ(receiver.GetState(), State::Failed);
    EXPECT_TRUE(receiver.Files().empty());
    EXPECT_EQ(receiver.CurrentFilePath(), "");
    EXPECT_TRUE(Entries(prefix_.root()).empty());
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_FALSE(fs::exists(std::string(cwd) + "/doc.txt"));
}

TEST_F(FileReceiverTest, InitializeReportsFolderThatCannotBeMade) {
    prefix_.WriteFile("drive_c/ProgramData/Dovrane/temp", "a file where the folder belongs");
    TestReceiver receiver;
    EXPECT_FALSE(receiver.Initialize());
    EXPECT_EQ(receiver.LastError(), "CreateDirectoryA failed: 20");
    EXPECT_EQ(receiver.GetState(), State::Idle);
    EXPECT_EQ(receiver.TempDir(), "");
    EXPECT_FALSE(receiver.StartFile("doc.txt", 0, ""));
}

TEST_F(FileReceiverTest, EachSessionGetsItsOwnFolder) {
    TestReceiver first;
    TestReceiver second;
    const std::string a = Init(first);
    const std::string b = Init(second);
    EXPECT_NE(a, b);
    ASSERT_TRUE(Send(first, "same.txt", "1"));
    ASSERT_TRUE(Send(second, "same.txt", "2"));
    first.Cleanup();
    EXPECT_TRUE(platform::PathExists(b + "/same.txt"));
}

TEST_F(FileReceiverTest, AFailedWriteRemovesItsPartialFileAtOnce) {
    static char buffer[4096] = {};
    struct Case {
        const char* label;
        HashStep failHash;
        // The writes of the file; the last one fails.
        std::function<bool(TestReceiver&)> writes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no data", HashStep::None,
         [](TestReceiver& r) { return r.WriteChunk("abc", 3) && r.WriteChunk(nullptr, 3); },
         "WriteFile failed: 22"},
        {"beyond 32-bit counts", HashStep::None,
         [](TestReceiver& r) { return r.WriteChunk("abc", 3) && r.WriteChunk(buffer, std::size_t{UINT32_MAX}); },
         "WriteFile failed: 27"},
        {"short write at the file size limit", HashStep::None,
         [](TestReceiver& r) {
             if (!r.WriteChunk("abc", 3)) return true;
             FileSizeLimit limit(1000);
             return r.WriteChunk(buffer, sizeof buffer);
         },
         "WriteFile failed: 27"},
        // The bytes reached the file before the hash failed.
        {"hashing fails", HashStep::Data, [](TestReceiver& r) { return r.WriteChunk("abc", 3); },
         "BCryptHashData failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestReceiver receiver(std::make_unique<FailingHasher>(c.failHash));
        const std::string folder = Init(receiver);
        ASSERT_TRUE(receiver.StartFile("part.bin", 0, ""));
        EXPECT_FALSE(c.writes(receiver));
        EXPECT_EQ(receiver.LastError(), c.error);
        EXPECT_EQ(receiver.GetState(), State::Failed);
        EXPECT_TRUE(Entries(folder).empty());
        ASSERT_EQ(receiver.Files().size(), 1u);
        EXPECT_FALSE(receiver.Files()[0].verified);
        EXPECT_EQ(receiver.CurrentFilePath(), folder + "/part.bin");
    }
}

// The session folder on a real file system of 4 MiB, so that the disk reserve
// is reached in earnest. Skipped where mounting is not permitted.
class FileReceiverDiskTest : public FileReceiverTest {
protected:
    static constexpr std::uint64_t kDriveBytes = 4 * 1024 * 1024;
    static constexpr std::uint64_t kPage = 4096;  // what tmpfs charges a file for
    // The product's reserve on this drive: 5 % of it, well under 1 GiB.
    static constexpr std::uint64_t kProductReserve = 209715;

    void SetUp() override {
        FileReceiverTest::SetUp();
        drive_.emplace(prefix_.Path("drive_c"), "4m");
        DVZEL_MOUNT_OR_SKIP(*drive_);
        ASSERT_EQ(drive_->TotalBytes(), kDriveBytes);
    }
    void TearDown() override {
        drive_.reset();
        FileReceiverTest::TearDown();
    }

    // Writes 4 KiB chunks of a file being received until a write is refused;
    // the bytes written before. Stops after `limit` bytes at the latest.
    std::uint64_t WriteUntilRefused(TestReceiver& receiver, std::uint64_t limit,
                                    const std::function<void()>& afterEachWrite = [] {}) {
        const std::string chunk(kPage, 'u');
        std::uint64_t written = 0;
        while (written < limit && receiver.WriteChunk(chunk.data(), chunk.size())) {
            written += chunk.size();
            afterEachWrite();
        }
        return written;
    }

    std::optional<dvtest::SmallFileSystem> drive_;
};

TEST_F(FileReceiverDiskTest, AnnouncedSizeMustLeaveTheReserveFree) {
    struct Case {
        const char* label;
        std::optional<DiskReserve> setting;  // none: the product's
        std::uint64_t reserve;               // what that setting keeps free on this drive
        std::optional<std::uint32_t> announced;  // none: all that is free less the reserve, plus `over`
        std::uint32_t over;
        bool accepted;
    };
    const Case cases[] = {
        {"5 % of the drive: exactly the reserve left", std::nullopt, kProductReserve, std::nullopt, 0, true},
        {"5 % of the drive: one byte into it", std::nullopt, kProductReserve, std::nullopt, 1, false},
        {"a cap below 5 %: exactly the reserve left", DiskReserve{65536, 5}, 65536, std::nullopt, 0, true},
        {"a cap below 5 %: one byte into it", DiskReserve{65536, 5}, 65536, std::nullopt, 1, false},
        {"no reserve: all that is free", DiskReserve{0, 0}, 0, std::nullopt, 0, true},
        {"no reserve: one byte more than is free", DiskReserve{0, 0}, 0, std::nullopt, 1, false},
        {"twice the drive", std::nullopt, kProductReserve, 2 * kDriveBytes, 0, false},
        {"the largest size a page can announce", std::nullopt, kProductReserve, UINT32_MAX, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestReceiver receiver;
        if (c.setting) receiver.SetDiskReserve(*c.setting);
        const std::string folder = Init(receiver);
        const std::uint64_t available = drive_->AvailableBytes();
        const auto size =
            c.announced ? *c.announced : static_cast<std::uint32_t>(available - c.reserve + c.over);
        const bool started = receiver.StartFile("doc.pdf", size, "");
        EXPECT_EQ(started, c.accepted) << "announced " << size << " of " << available << " free";
        if (c.accepted) {
            EXPECT_EQ(receiver.GetState(), State::Receiving);
            EXPECT_TRUE(platform::PathExists(folder + "/doc.pdf"));
        } else {
            EXPECT_EQ(receiver.LastError(), "Not enough disk space");
            EXPECT_EQ(receiver.GetState(), State::Failed);
            EXPECT_TRUE(receiver.Files().empty());
            EXPECT_TRUE(Entries(folder).empty());
        }
    }
}

TEST_F(FileReceiverDiskTest, UnannouncedFileStopsAtTheReserveAndLeavesNoFile) {
    struct Case {
        const char* label;
        std::optional<DiskReserve> setting;
        std::uint64_t reserve;
    };
    const Case cases[] = {
        {"the product's reserve", std::nullopt, kProductReserve},
        {"1 MiB", DiskReserve{1024 * 1024, 100}, 1024 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestReceiver receiver;
        if (c.setting) receiver.SetDiskReserve(*c.setting);
        const std::string folder = Init(receiver);
        const std::uint64_t availableBefore = drive_->AvailableBytes();
        ASSERT_TRUE(receiver.StartFile("endless.bin", 0, "")) << receiver.LastError();

        const std::uint64_t written = WriteUntilRefused(receiver, 2 * kDriveBytes);
        EXPECT_EQ(receiver.LastError(), "Not enough disk space");
        EXPECT_EQ(receiver.GetState(), State::Failed);
        // The refused chunk was the first that would have crossed the reserve.
        EXPECT_LE(written, availableBefore - c.reserve);
        EXPECT_GT(written + kPage, availableBefore - c.reserve);
        ASSERT_EQ(receiver.Files().size(), 1u);
        EXPECT_EQ(receiver.Files()[0].received, written);
        EXPECT_FALSE(receiver.Files()[0].verified);
        // The partial file is gone and its space is free again.
        EXPECT_TRUE(Entries(folder).empty());
        EXPECT_EQ(drive_->AvailableBytes(), availableBefore);

        EXPECT_FALSE(receiver.EndFile(""));
        EXPECT_EQ(receiver.LastError(), "Not in receiving state");
        EXPECT_TRUE(Send(receiver, "small.pdf", "still room for this")) << receiver.LastError();
    }
}

// An announced size is checked at the start, but the drive is shared: when
// another writer takes the room, the writes of an announced file are refused
// too, before the reserve is gone.
TEST_F(FileReceiverDiskTest, AnnouncedFileStopsWhenAnotherWriterTakesTheRoom) {
    TestReceiver receiver;
    const std::string folder = Init(receiver);
    ASSERT_TRUE(receiver.StartFile("doc.pdf", 1024 * 1024, "")) << receiver.LastError();
    ASSERT_EQ(WriteUntilRefused(receiver, 256 * 1024), 256u * 1024);

    // Someone else leaves 64 KiB above the reserve; 768 KiB of the file are still to come.
    const std::uint64_t keep = (kProductReserve + kPage - 1) / kPage * kPage + 64 * 1024;
    prefix_.WriteFile("drive_c/other-program.dat", std::string(drive_->AvailableBytes() - keep, 'o'));
    ASSERT_EQ(drive_->AvailableBytes(), keep);
    std::uint64_t lowest = keep;
    const std::uint64_t written = WriteUntilRefused(receiver, 768 * 1024, [&] {
        lowest = std::min(lowest, drive_->AvailableBytes());
    });
    EXPECT_LT(written, 768u * 1024);
    EXPECT_EQ(receiver.LastError(), "Not enough disk space");
    EXPECT_EQ(receiver.GetState(), State::Failed);
    // Other writers go unseen for a moment, but most of the reserve was kept.
    EXPECT_GE(lowest, kProductReserve / 2);
    EXPECT_FALSE(platform::PathExists(folder + "/doc.pdf"));
}

// A real hash whose steps on the worker are slowed, so that the worker lags
// behind the writer and holds a full queue, and that fails once it has been
// fed `failAfter` bytes.
class LaggingHasher final : public Sha256Hasher {
public:
    LaggingHasher(std::chrono::microseconds delay, std::uint64_t failAfter = UINT64_MAX)
        : real_(MakeOpenSslSha256()), delay_(delay), failAfter_(failAfter) {}
    bool OpenAlgorithm() override { return real_->OpenAlgorithm(); }
    bool CreateHash() override {
        fed_ = 0;
        return real_->CreateHash();
    }
    bool HashData(const void* data, std::size_t size) override {
        if (size >= 4096) std::this_thread::sleep_for(delay_);
        fed_ += size;
        return fed_ <= failAfter_ && real_->HashData(data, size);
    }
    bool FinishHash(Digest& digest) override { return real_->FinishHash(digest); }
    void Close() override { real_->Close(); }

private:
    std::unique_ptr<Sha256Hasher> real_;
    std::chrono::microseconds delay_;
    std::uint64_t failAfter_;
    std::uint64_t fed_ = 0;
};

// Threads of this process, from /proc. A sanitizer may add a thread of its
// own when the process starts its first one: one is started and joined
// before the first count, so that counts before and after a worker agree.
int ThreadCount() {
    static const bool warmedUp = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmedUp;
    int count = 0;
    std::error_code ignored;
    for (auto it = fs::directory_iterator("/proc/self/task", ignored); it != fs::directory_iterator();
         it.increment(ignored)) {
        ++count;
    }
    return count;
}

constexpr std::uint64_t kInline = DvFileReceiver::kInlineBytes;
constexpr std::uint64_t kBlock = UploadWorker::kBlockBytes;

// A file past kInlineBytes is written a block at a time and hashed on the
// worker; whatever goes wrong with a block is reported by the time the file
// ends, with the text a failure of a single chunk has, and the partial file
// is gone by then.
TEST_F(FileReceiverTest, FailuresPastTheInlineBytesAreReportedByTheFilesEndWithTheirText) {
    enum class End { EndFile, FinishWrites };
    struct Case {
        const char* label;
        std::optional<rlim_t> sizeLimit;  // RLIMIT_FSIZE while the file is written
        std::uint64_t hashFailsAfter;
        std::uint64_t bytes;  // sent in 16 KiB chunks, up to the first refused one
        End end;
        std::string error;
    };
    const Case cases[] = {
        // The block past the limit fails while more bytes still come.
        {"write fails early, more bytes follow", kInline + kBlock, UINT64_MAX, 4 * 1024 * 1024, End::EndFile,
         "WriteFile failed: 27"},
        // The last, partly filled block is written only when the file ends.
        {"write of the last block fails, at EndFile", kInline + kBlock, UINT64_MAX, kInline + kBlock + 1000,
         End::EndFile, "WriteFile failed: 27"},
        {"write of the last block fails, at FinishWrites", kInline + kBlock, UINT64_MAX, kInline + kBlock + 1000,
         End::FinishWrites, "WriteFile failed: 27"},
        // A failed hash step says so in the same words on either thread.
        {"hash fails on the worker", std::nullopt, kInline + 3 * kBlock, 2 * 1024 * 1024, End::EndFile,
         "BCryptHashData failed"},
        {"hash of the last block fails", std::nullopt, kInline + kBlock, kInline + kBlock + 1000,
         End::FinishWrites, "BCryptHashData failed"},
    };
    static char chunk[16 * 1024] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestReceiver receiver(std::make_unique<LaggingHasher>(std::chrono::microseconds(0), c.hashFailsAfter));
        const std::string folder = Init(receiver);
        ASSERT_TRUE(receiver.StartFile("big.bin", 0, ""));
        bool accepted = true;
        {
            std::optional<FileSizeLimit> limit;
            if (c.sizeLimit) limit.emplace(*c.sizeLimit);
            for (std::uint64_t sent = 0; accepted && sent < c.bytes; sent += sizeof chunk) {
                accepted = receiver.WriteChunk(chunk, std::min<std::uint64_t>(sizeof chunk, c.bytes - sent));
            }
            if (accepted) {
                EXPECT_FALSE(c.end == End::EndFile ? receiver.EndFile(std::string(64, '0')) : receiver.FinishWrites());
            }
        }
        EXPECT_EQ(receiver.LastError(), c.error);
        EXPECT_EQ(receiver.GetState(), State::Failed);
        EXPECT_TRUE(Entries(folder).empty());
        ASSERT_EQ(receiver.Files().size(), 1u);
        EXPECT_FALSE(receiver.Files()[0].verified);
        // Nothing is open any more, and the name may be uploaded again.
        EXPECT_FALSE(receiver.EndFile(""));
        EXPECT_EQ(receiver.LastError(), "Not in receiving state");
        EXPECT_TRUE(Send(receiver, "big.bin", "good")) << receiver.LastError();
    }
}

// However busy the worker is, the session's end stops it: the thread is
// joined, the file closed and removed, the queued bytes dropped.
TEST_F(FileReceiverTest, CleanupAndDestructorJoinABusyWorker) {
    enum class End { Cleanup, Destructor };
    for (End end : {End::Cleanup, End::Destructor}) {
        SCOPED_TRACE(end == End::Cleanup ? "Cleanup" : "destructor");
        const int threadsBefore = ThreadCount();
        const int descriptorsBefore = OpenDescriptorCount();
        std::string folder;
        {
            // About 5 ms per block: the queue stays full while this writes.
            TestReceiver receiver(std::make_unique<LaggingHasher>(std::chrono::milliseconds(5)));
            folder = Init(receiver);
            ASSERT_TRUE(receiver.StartFile("big.bin", 0, ""));
            const std::string chunk(16 * 1024, 'b');
            for (std::uint64_t sent = 0; sent < kInline + 8 * kBlock; sent += chunk.size()) {
                ASSERT_TRUE(receiver.WriteChunk(chunk.data(), chunk.size()));
            }
            EXPECT_EQ(ThreadCount(), threadsBefore + 1);
            if (end == End::Cleanup) {
                receiver.Cleanup();
                EXPECT_EQ(ThreadCount(), threadsBefore);
                EXPECT_EQ(receiver.GetState(), State::Idle);
            }
        }
        EXPECT_EQ(ThreadCount(), threadsBefore);
        EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    }
}

// The worker's thread lives as long as its file: a verified large file
// leaves no thread, and a small one never starts one.
TEST_F(FileReceiverTest, AWorkerLivesOnlyWhileItsFileIsReceived) {
    const int threadsBefore = ThreadCount();
    TestReceiver receiver;
    Init(receiver);
    const std::string large(kInline + kBlock + 1, 'L');
    ASSERT_TRUE(receiver.StartFile("large.bin", 0, Sha256Hex(large, true)));
    ASSERT_TRUE(receiver.WriteChunk(large.data(), large.size()));
    EXPECT_EQ(ThreadCount(), threadsBefore + 1);
    ASSERT_TRUE(receiver.EndFile(Sha256Hex(large, false))) << receiver.LastError();
    EXPECT_EQ(ThreadCount(), threadsBefore);
    EXPECT_EQ(receiver.Files()[0].received, large.size());

    // Exactly kInlineBytes stays on this thread.
    const std::string small(kInline, 'S');
    ASSERT_TRUE(receiver.StartFile("small.bin", 0, ""));
    ASSERT_TRUE(receiver.WriteChunk(small.data(), small.size()));
    EXPECT_EQ(ThreadCount(), threadsBefore);
    ASSERT_TRUE(receiver.EndFile(Sha256Hex(small, true))) << receiver.LastError();
}

// The disk reserve counts the bytes of the block not written yet, and a
// worker that lags far behind with its hash changes nothing about where an
// unannounced upload is stopped.
TEST_F(FileReceiverDiskTest, TheReserveCountsTheUnwrittenBlockWhateverTheWorkersPace) {
    struct Case {
        const char* label;
        std::chrono::microseconds hashDelay;
    };
    for (const Case& c : {Case{"a worker that keeps up", std::chrono::microseconds(0)},
                          Case{"a worker that lags a full queue behind", std::chrono::microseconds(2000)}}) {
        SCOPED_TRACE(c.label);
        TestReceiver receiver(std::make_unique<LaggingHasher>(c.hashDelay));
        const std::string folder = Init(receiver);
        const std::uint64_t availableBefore = drive_->AvailableBytes();
        ASSERT_TRUE(receiver.StartFile("endless.bin", 0, "")) << receiver.LastError();
        const std::uint64_t written = WriteUntilRefused(receiver, 2 * kDriveBytes);
        EXPECT_EQ(receiver.LastError(), "Not enough disk space");
        EXPECT_GT(written, kInline);  // the worker took part
        EXPECT_LE(written, availableBefore - kProductReserve);
        EXPECT_GT(written + kPage, availableBefore - kProductReserve);
        EXPECT_TRUE(Entries(folder).empty());
        EXPECT_EQ(drive_->AvailableBytes(), availableBefore);
    }
}

}  // namespace
