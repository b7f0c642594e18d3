// Files and folders on a real temporary prefix: exact modes despite the
// umask, no following of symbolic links, and the read bound.
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/read_write_file.h"
#include "tests/support/temp_prefix.h"

namespace {

mode_t ModeOf(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Runs each test under a strict umask, so that a mode that only comes out
// right because of the umask is caught.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override { oldMask_ = umask(077); }
    void TearDown() override { umask(oldMask_); }
    dvtest::TempPrefix prefix_;

private:
    mode_t oldMask_ = 0;
};

TEST_F(FilesTest, CreateFolderSetsExactModeOnlyWhenItCreates) {
    const std::string everyone = prefix_.Path("everyone");
    ASSERT_TRUE(platform::CreateFolder(everyone, platform::kEveryoneFolder));
    EXPECT_EQ(ModeOf(everyone), 0777u);

    const std::string kept = prefix_.Path("kept");
    ASSERT_EQ(mkdir(kept.c_str(), 0700), 0);
    EXPECT_TRUE(platform::CreateFolder(kept, platform::kEveryoneFolder));
    EXPECT_EQ(ModeOf(kept), 0700u);

    prefix_.WriteFile("plain", "x");
    errno = 0;
    EXPECT_FALSE(platform::CreateFolder(prefix_.Path("plain"), 0700));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_FALSE(platform::CreateFolder(prefix_.Path("missing/child"), 0700));
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FilesTest, CreateFoldersMakesEveryMissingLevel) {
    const std::string existing = prefix_.Path("a");
    ASSERT_EQ(mkdir(existing.c_str(), 0700), 0);
    ASSERT_TRUE(platform::CreateFolders(prefix_.Path("a/b//c/d/"), platform::kDefaultFolder));
    EXPECT_EQ(ModeOf(existing), 0700u);
    for (const char* level : {"a/b", "a/b/c", "a/b/c/d"}) {
        SCOPED_TRACE(level);
        EXPECT_TRUE(platform::IsFolder(prefix_.Path(level)));
        EXPECT_EQ(ModeOf(prefix_.Path(level)), 0755u);
    }
    EXPECT_TRUE(platform::CreateFolders(prefix_.Path("a/b/c/d"), platform::kDefaultFolder));

    prefix_.WriteFile("file", "x");
    EXPECT_FALSE(platform::CreateFolders(prefix_.Path("file/below"), 0700));
    EXPECT_FALSE(platform::CreateFolders("", 0700));
}

TEST_F(FilesTest, WriteFileSetsModeAndRefusesLinkAtLastComponent) {
    const std::string path = prefix_.Path("secret");
    ASSERT_TRUE(platform::WriteFile(path, "first version", platform::kOwnerOnlyFile));
    EXPECT_EQ(ModeOf(path), 0600u);
    ASSERT_TRUE(platform::WriteFile(path, "2nd", platform::kEveryoneFile));
    EXPECT_EQ(prefix_.ReadFile("secret"), "2nd");
    EXPECT_EQ(ModeOf(path), 0666u);

    prefix_.WriteFile("target", "untouched");
    const std::string link = prefix_.Path("link");
    ASSERT_EQ(symlink(prefix_.Path("target").c_str(), link.c_str()), 0);
    errno = 0;
    EXPECT_FALSE(platform::WriteFile(link, "overwritten", 0600));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(prefix_.ReadFile("target"), "untouched");

    // A FIFO at the path must neither hang nor be written.
    const std::string fifo = prefix_.Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(platform::WriteFile(fifo, "x", 0600));
}

TEST_F(FilesTest, AppendToFileCreatesThenAppends) {
    const std::string path = prefix_.Path("log.txt");
    ASSERT_TRUE(platform::AppendToFile(path, "one\n", 0644));
    ASSERT_TRUE(platform::AppendToFile(path, "two\n", 0644));
    EXPECT_EQ(prefix_.ReadFile("log.txt"), "one\ntwo\n");
    EXPECT_EQ(ModeOf(path), 0600u);  // 0644 with the umask 077
    EXPECT_FALSE(platform::AppendToFile(prefix_.Path("no/such/folder/log"), "x"));
}

TEST_F(FilesTest, ReadFileHonoursBoundAndKind) {
    prefix_.WriteFile("ten", "0123456789");
    EXPECT_EQ(platform::ReadFile(prefix_.Path("ten"), 10), std::string("0123456789"));

    const platform::Result<std::string> tooLarge = platform::ReadFile(prefix_.Path("ten"), 9);
    ASSERT_FALSE(tooLarge);
    EXPECT_EQ(tooLarge.error().code(), EFBIG);

    prefix_.WriteFile("empty", "");
    EXPECT_EQ(platform::ReadFile(prefix_.Path("empty"), 0), std::string());

    const platform::Result<std::string> missing = platform::ReadFile(prefix_.Path("missing"), 100);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), ENOENT);
    EXPECT_NE(missing.error().text().find(prefix_.Path("missing")), std::string::npos) << missing.error().text();
    const platform::Result<std::string> folder = platform::ReadFile(prefix_.root(), 100);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().code(), EISDIR);
    const std::string fifo = prefix_.Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const platform::Result<std::string> fromFifo = platform::ReadFile(fifo, 100);  // and does not hang
    ASSERT_FALSE(fromFifo);
    EXPECT_EQ(fromFifo.error().code(), EINVAL);
}

// What a reader by descriptor is told about each kind of path, and a read
// in pieces that ends with 0 and never runs past the content.
TEST_F(FilesTest, ReadOnlyFileTellsRegularFilesAndReadsThemInPieces) {
    prefix_.WriteFile("ten", "0123456789");
    const std::string fifo = prefix_.Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink(prefix_.Path("ten").c_str(), prefix_.Path("link").c_str()), 0);
    struct Case {
        std::string path;
        bool open;
        bool regular;
        int openError;  // of ReadOnlyFile::Open; 0 when it opens
    };
    const Case cases[] = {
        {prefix_.Path("ten"), true, true, 0},
        {prefix_.Path("link"), true, true, 0},  // a link to a regular file reads that file
        {prefix_.root(), true, false, 0},
        {fifo, true, false, 0},  // opened without waiting for a writer
        {prefix_.Path("missing"), false, false, ENOENT},
        {prefix_.Path("ten/below"), false, false, ENOTDIR},
    };
    for (const Case& c : cases) {
        const platform::ReadOnlyFile file(c.path);
        EXPECT_EQ(file.is_open(), c.open) << c.path;
        EXPECT_EQ(file.IsRegular(), c.regular) << c.path;
        const platform::Result<platform::ReadOnlyFile> opened = platform::ReadOnlyFile::Open(c.path);
        EXPECT_EQ(opened ? 0 : opened.error().code(), c.openError) << c.path;
        EXPECT_EQ(opened && opened->IsRegular(), c.regular) << c.path;
        // The reason names the file and the system's words for the errno.
        if (!opened) {
            EXPECT_EQ(opened.error().text(), "cannot open " + c.path + ": " + std::strerror(c.openError));
        }
    }

    platform::ReadOnlyFile file(prefix_.Path("ten"));
    std::string read;
    char piece[4];
    for (;;) {
        const platform::Result<std::size_t> n = file.Read(piece, sizeof piece);
        ASSERT_TRUE(n) << n.error().text();
        if (*n == 0) break;
        read.append(piece, *n);
    }
    EXPECT_EQ(read, "0123456789");

    platform::ReadOnlyFile missing(prefix_.Path("missing"));
    const platform::Result<std::size_t> unread = missing.Read(piece, sizeof piece);
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().code(), EBADF);
}

// A file changed in place by descriptor: what is read at an offset stops at
// the end, a write past the end grows the file, and a cut takes it back;
// a FIFO opens without waiting and is no regular file.
TEST_F(FilesTest, ReadWriteFileReadsWritesAndCutsAtOffsets) {
    prefix_.WriteFile("ten", "0123456789");
    const std::string fifo = prefix_.Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    platform::Result<platform::ReadWriteFile> opened = platform::ReadWriteFile::Open(prefix_.Path("ten"));
    ASSERT_TRUE(opened) << opened.error().text();
    platform::ReadWriteFile& file = *opened;
    EXPECT_TRUE(file.IsRegular());
    char tail[4] = {};
    const platform::Result<std::size_t> read = file.ReadAt(tail, sizeof tail, 8);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(std::string(tail, *read), "89");
    ASSERT_TRUE(file.WriteAllAt("abcd", 4, 10));
    EXPECT_EQ(file.Size(), std::uint64_t{14});
    EXPECT_EQ(prefix_.ReadFile("ten"), "0123456789abcd");
    ASSERT_TRUE(file.Truncate(10));
    EXPECT_EQ(prefix_.ReadFile("ten"), "0123456789");

    platform::Result<platform::ReadWriteFile> pipe = platform::ReadWriteFile::Open(fifo);
    ASSERT_TRUE(pipe) << pipe.error().text();
    EXPECT_FALSE(pipe->IsRegular());
    const platform::Result<platform::ReadWriteFile> missing = platform::ReadWriteFile::Open(prefix_.Path("missing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), ENOENT);
}

TEST_F(FilesTest, RemoveTreeNeverFollowsLinks) {
    prefix_.WriteFile("outside/keep.txt", "keep");
    prefix_.WriteFile("tree/a/b/c/file", "x");
    prefix_.WriteFile("tree/top", "x");
    ASSERT_EQ(symlink(prefix_.Path("outside").c_str(), prefix_.Path("tree/a/link-to-folder").c_str()), 0);
    ASSERT_EQ(symlink(prefix_.Path("outside/keep.txt").c_str(), prefix_.Path("tree/link-to-file").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent", prefix_.Path("tree/a/b/dangling").c_str()), 0);
    ASSERT_EQ(mkdir(prefix_.Path("tree/a/empty").c_str(), 0700), 0);

    ASSERT_TRUE(platform::RemoveTree(prefix_.Path("tree")));
    EXPECT_FALSE(platform::PathExists(prefix_.Path("tree")));
    EXPECT_EQ(prefix_.ReadFile("outside/keep.txt"), "keep");

    EXPECT_TRUE(platform::RemoveTree(prefix_.Path("tree")));  // already gone

    // A link given as the tree itself: the link goes, its target stays.
    const std::string link = prefix_.Path("link");
    ASSERT_EQ(symlink(prefix_.Path("outside").c_str(), link.c_str()), 0);
    ASSERT_TRUE(platform::RemoveTree(link));
    EXPECT_FALSE(platform::PathExists(link));
    EXPECT_EQ(prefix_.ReadFile("outside/keep.txt"), "keep");
}

TEST_F(FilesTest, PathQueriesAndErrorText) {
    prefix_.WriteFile("file", "x");
    EXPECT_TRUE(platform::PathExists(prefix_.Path("file")));
    EXPECT_FALSE(platform::IsFolder(prefix_.Path("file")));
    EXPECT_TRUE(platform::IsFolder(prefix_.root()));
    EXPECT_FALSE(platform::PathExists(prefix_.Path("missing")));
    EXPECT_EQ(platform::ErrorText(ENOENT), "No such file or directory");
    EXPECT_FALSE(platform::ErrorText(123456).empty());
}

}  // namespace
