// Owner-only output files: exact modes whatever the umask, replacement that
// never follows a link, exclusive creation, and the descriptor's ownership.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files.h"
#include "tests/support/temp_prefix.h"

namespace {

mode_t ModeOf(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

int OpenDescriptorCount() {
    int count = 0;
    for (int fd = 0; fd < 1024; ++fd) count += fcntl(fd, F_GETFD) != -1;
    return count;
}

class OutputFileTest : public ::testing::Test {
protected:
    dvtest::TempPrefix prefix_;
};

TEST_F(OutputFileTest, CreatesExactModeUnderAnyUmask) {
    for (mode_t mask : {mode_t{0}, mode_t{077}, mode_t{0777}}) {
        SCOPED_TRACE(mask);
        const mode_t old = umask(mask);
        const std::string path = prefix_.Path("file");
        platform::Result<platform::OutputFile> file = platform::CreateNewFile(path, platform::kOwnerOnlyFile);
        umask(old);
        ASSERT_TRUE(file) << file.error().text();
        EXPECT_EQ(ModeOf(path), 0600u);
        ASSERT_TRUE(file->Write("abc", 3));
        ASSERT_TRUE(file->Close());
        EXPECT_EQ(prefix_.ReadFile("file"), "abc");
    }
}

TEST_F(OutputFileTest, ReplacesFileAndLinkButNeverWritesThroughLink) {
    prefix_.WriteFile("old", "a longer old content");
    platform::Result<platform::OutputFile> file = platform::CreateNewFile(prefix_.Path("old"), 0600);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->Write("new", 3));
    ASSERT_TRUE(file->Close());
    EXPECT_EQ(prefix_.ReadFile("old"), "new");

    prefix_.WriteFile("target", "untouched");
    const std::string link = prefix_.Path("link");
    ASSERT_EQ(symlink(prefix_.Path("target").c_str(), link.c_str()), 0);
    file = platform::CreateNewFile(link, 0600);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->Write("mine", 4));
    ASSERT_TRUE(file->Close());
    EXPECT_EQ(prefix_.ReadFile("target"), "untouched");
    EXPECT_EQ(prefix_.ReadFile("link"), "mine");
    EXPECT_EQ(ModeOf(link), 0600u);  // a regular file now, not the link

    // A dangling link is replaced as well, never created through.
    const std::string dangling = prefix_.Path("dangling");
    ASSERT_EQ(symlink(prefix_.Path("nowhere").c_str(), dangling.c_str()), 0);
    ASSERT_TRUE(platform::CreateNewFile(dangling, 0600));
    EXPECT_FALSE(platform::PathExists(prefix_.Path("nowhere")));
}

TEST_F(OutputFileTest, RefusesFolderOrMissingParentAtPath) {
    const std::string folder = prefix_.Path("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const platform::Result<platform::OutputFile> onFolder = platform::CreateNewFile(folder, 0600);
    ASSERT_FALSE(onFolder);
    EXPECT_EQ(onFolder.error().code(), EEXIST);
    EXPECT_TRUE(platform::IsFolder(folder));
    const platform::Result<platform::OutputFile> noParent = platform::CreateNewFile(prefix_.Path("missing/file"), 0600);
    ASSERT_FALSE(noParent);
    EXPECT_EQ(noParent.error().code(), ENOENT);
    const platform::Result<platform::OutputFile> noName = platform::CreateNewFile("", 0600);
    ASSERT_FALSE(noName);
    EXPECT_EQ(noName.error().code(), ENOENT);
}

TEST_F(OutputFileTest, OwnsItsDescriptor) {
    const int before = OpenDescriptorCount();
    {
        platform::Result<platform::OutputFile> created = platform::CreateNewFile(prefix_.Path("a"), 0600);
        ASSERT_TRUE(created);
        platform::OutputFile file = std::move(created).value();
        platform::OutputFile moved(std::move(file));
        EXPECT_FALSE(file.is_open());
        EXPECT_TRUE(moved.is_open());
        // Assigning another file closes the old descriptor first.
        created = platform::CreateNewFile(prefix_.Path("b"), 0600);
        ASSERT_TRUE(created);
        moved = std::move(created).value();
        EXPECT_EQ(OpenDescriptorCount(), before + 1);
        const platform::Result<void> written = file.Write("x", 1);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().code(), EBADF);
        EXPECT_TRUE(file.Close());
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST_F(OutputFileTest, RemoveFileAndSetFolderModeDoNotFollowLinks) {
    prefix_.WriteFile("target", "kept");
    const std::string link = prefix_.Path("link");
    ASSERT_EQ(symlink(prefix_.Path("target").c_str(), link.c_str()), 0);
    EXPECT_TRUE(platform::RemoveFile(link));
    EXPECT_EQ(prefix_.ReadFile("target"), "kept");
    EXPECT_TRUE(platform::RemoveFile(link));  // already gone

    const std::string folder = prefix_.Path("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    EXPECT_TRUE(platform::SetFolderMode(folder, 0700));
    EXPECT_EQ(ModeOf(folder), 0700u);
    const std::string folderLink = prefix_.Path("folder-link");
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(symlink(folder.c_str(), folderLink.c_str()), 0);
    EXPECT_FALSE(platform::SetFolderMode(folderLink, 0700));
    EXPECT_EQ(ModeOf(folder), 0755u);
    EXPECT_FALSE(platform::SetFolderMode(prefix_.Path("target"), 0700));
}

}  // namespace
