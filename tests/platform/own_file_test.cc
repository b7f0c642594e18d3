// Files and folders that must be this user's own: what each planted or
// loosened entry is refused with, the same words wherever the check is made.
#include "platform/own_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "tests/support/temp_prefix.h"

namespace {

constexpr uid_t kOtherUser = 65534;

struct Case {
    const char* name;
    std::function<void(const dvtest::TempPrefix&, const std::string&)> make;  // makes `path`
    int code;                                                                 // 0: accepted
    std::string words;                                                        // follows the path
};

void Folder(const std::string& path, mode_t mode) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

void File(const dvtest::TempPrefix& prefix, const std::string& path, mode_t mode) {
    prefix.WriteFile(path.substr(prefix.root().size() + 1), "secret");
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

TEST(CheckOwnFolder, RefusesWhatAnotherUserCouldChange) {
    const Case cases[] = {
        {"own folder", [](auto&, const std::string& p) { Folder(p, 0700); }, 0, ""},
        {"missing", [](auto&, const std::string&) {}, ENOENT, ""},
        {"world-writable", [](auto&, const std::string& p) { Folder(p, 0777); }, EPERM,
         " can be written by other users (mode 0777)"},
        {"group-writable, sticky", [](auto&, const std::string& p) { Folder(p, 01770); }, EPERM,
         " can be written by other users (mode 1770)"},
        {"another user's", [](auto&, const std::string& p) {
             Folder(p, 0700);
             ASSERT_EQ(lchown(p.c_str(), kOtherUser, kOtherUser), 0);
         }, EPERM, " belongs to another user (uid 65534)"},
        {"another user's link", [](const dvtest::TempPrefix& prefix, const std::string& p) {
             Folder(prefix.Path("real"), 0700);
             ASSERT_EQ(symlink(prefix.Path("real").c_str(), p.c_str()), 0);
             ASSERT_EQ(lchown(p.c_str(), kOtherUser, kOtherUser), 0);
         }, EPERM, " belongs to another user (uid 65534)"},
        {"own link to an own folder", [](const dvtest::TempPrefix& prefix, const std::string& p) {
             Folder(prefix.Path("real"), 0700);
             ASSERT_EQ(symlink(prefix.Path("real").c_str(), p.c_str()), 0);
         }, ELOOP, " is a symbolic link"},
        {"a file", [](const dvtest::TempPrefix& prefix, const std::string& p) { File(prefix, p, 0600); }, ENOTDIR,
         " is not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const dvtest::TempPrefix prefix;
        const std::string path = prefix.Path("entry");
        c.make(prefix, path);
        const platform::Result<void> checked = platform::CheckOwnFolder(path);
        if (c.code == 0) {
            EXPECT_TRUE(checked) << checked.error().text();
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().code(), c.code);
        if (!c.words.empty()) {
            EXPECT_EQ(checked.error().text(), path + c.words);
        }
    }
}

TEST(ReadOwnFile, ReadsOnlyAnOwnFileThatNobodyElseCanWrite) {
    const Case cases[] = {
        {"own file", [](auto& prefix, const std::string& p) { File(prefix, p, 0600); }, 0, ""},
        {"readable by everyone", [](auto& prefix, const std::string& p) { File(prefix, p, 0644); }, 0, ""},
        {"group-writable", [](auto& prefix, const std::string& p) { File(prefix, p, 0620); }, EPERM,
         " can be written by other users (mode 0620)"},
        {"another user's", [](auto& prefix, const std::string& p) {
             File(prefix, p, 0600);
             ASSERT_EQ(lchown(p.c_str(), kOtherUser, kOtherUser), 0);
         }, EPERM, " belongs to another user (uid 65534)"},
        {"own link to an own file", [](const dvtest::TempPrefix& prefix, const std::string& p) {
             File(prefix, prefix.Path("real"), 0600);
             ASSERT_EQ(symlink(prefix.Path("real").c_str(), p.c_str()), 0);
         }, ELOOP, " is a symbolic link"},
        {"a folder", [](auto&, const std::string& p) { Folder(p, 0700); }, EINVAL, " is not a regular file"},
        {"larger than asked for", [](const dvtest::TempPrefix& prefix, const std::string& p) {
             prefix.WriteFile("entry", std::string(17, 'x'));
             ASSERT_EQ(chmod(p.c_str(), 0600), 0);
         }, EFBIG, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const dvtest::TempPrefix prefix;
        const std::string path = prefix.Path("entry");
        c.make(prefix, path);
        const platform::Result<std::string> read = platform::ReadOwnFile(path, 16);
        if (c.code == 0) {
            ASSERT_TRUE(read) << read.error().text();
            EXPECT_EQ(*read, "secret");
            continue;
        }
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().code(), c.code);
        if (!c.words.empty()) {
            EXPECT_EQ(read.error().text(), path + c.words);
        }
    }
}

}  // namespace
