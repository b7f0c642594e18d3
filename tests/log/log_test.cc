// The diagnostic log: settings from the registry, the exact file format,
// the midnight roll-over, cut entries, the cross-process lock and draining,
// and the bounds that keep outside text and other processes from breaking or
// swelling the log: escaped control characters, the queue bound, the lock
// time-out, the day file's size limit, planted files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "broker/foundation/log.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/process_lock.h"
#include "platform/text.h"
#include "tests/support/temp_prefix.h"

namespace {

// 2026-12-15 13:04:05 UTC
constexpr std::int64_t kMidday = 1797339845000;

// Counts the threads of this process from /proc/self/task, where Linux keeps one directory per
// thread. Names starting with a dot are skipped, which leaves out "." and "..". A folder that
// cannot be opened gives 0.
int ThreadCount() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        closedir(dir);
    }
    return count;
}

std::string Utf16(const std::string& utf8) { return platform::Utf16LeBytes(platform::Utf8ToUtf16(utf8)); }

// The entries of a log file's UTF-16LE bytes, as UTF-8, without their line
// ends; a last entry without one (a cut entry) is kept as it is.
std::vector<std::string> Entries(const std::string& bytes) {
    std::u16string text;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // The low byte comes first: E9 00 becomes 0x00E9. Without the unsigned char casts a byte
        // of 0x80 or more could be sign-extended, and its set high bits would spoil the unit,
        // 0xFFE9 in this example. The shift binds tighter than the |, so just the second byte
        // moves up.
        text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                      static_cast<unsigned char>(bytes[i + 1]) << 8);
    }
    std::vector<std::string> entries;
    std::size_t start = 0;
    // Traced on "a\r\nb": the end is found at 1, "a" is stored, the start moves to 3, past both
    // units of the line end, and the next search fails. The "b" that is left is picked up after
    // the loop.
    for (std::size_t end = text.find(u"\r\n"); end != std::u16string::npos; end = text.find(u"\r\n", start)) {
        entries.push_back(platform::Utf16ToUtf8(text.substr(start, end - start)));
        start = end + 2;
    }
    if (start < text.size()) entries.push_back(platform::Utf16ToUtf8(text.substr(start)));
    return entries;
}

// The count of a line the writer wrote about itself, "<LogWriterThread> log
// lines dropped: N (...)", or -1 for any other entry.
long DroppedCount(const std::string& entry) {
    const std::string mark = "<LogWriterThread> log lines dropped: ";
    const std::size_t at = entry.find(mark);
    // strtol stops at the first character that is no digit, so "2 (the log lock ..." gives 2 and
    // the reason in brackets does not disturb the number.
    return at == std::string::npos ? -1 : std::strtol(entry.c_str() + at + mark.size(), nullptr, 10);
}

// Repeats bytes, not letters: a two-byte UTF-8 letter repeated 23 times is 46 bytes but 23 UTF-16
// units, which the file name limit test relies on.
std::string Repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// Permission bits of the entry itself: lstat does not follow a symbolic link, so a planted link is
// not mistaken for its target. An entry that does not exist gives 0, the same as one with mode
// 0000.
mode_t ModeOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Shared ground for the tests: a fixed clock in UTC and a prefix directory per test. The log
// behind TheLog() outlives the single test, so TearDown has to put it back. As a member, prefix_
// is destroyed after TearDown, when the log has already been stopped.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The expected entries spell out 13:04:05 and the file names the day 20261215, so the
        // result must not depend on the time zone of the machine. tzset makes the C library take
        // up the changed TZ.
        setenv("TZ", "UTC", 1);
        tzset();
        platform::SetClockForTesting(kMidday);
    }
    void TearDown() override {
        // A failed ASSERT leaves a test body early, possibly with the writer still running, so the
        // log is stopped here even though most tests have done it themselves. A second Stop()
        // therefore has to be harmless.
        TheLog().Stop();
        TheLog().Start(LogSettings{});  // logging off again for the next test
        platform::SetClockForTesting(std::nullopt);
    }

    // Settings for the file destination, with the other fields at their defaults for a test to
    // change before Start(). The folder is created here; mkdir -p also succeeds when it exists, so
    // a test may call this repeatedly. The check is an EXPECT because ASSERT needs a function
    // returning void.
    LogSettings FileSettings() const {
        LogSettings settings;
        settings.destination = LogDestination::File;
        settings.folder = prefix_.Path("drive_c/ProgramData/Dovrane/log");
        std::string command = "mkdir -p '" + settings.folder + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return settings;
    }

    std::string LogFile(const char* day) const {
        return prefix_.ReadFile(std::string("drive_c/ProgramData/Dovrane/log/Broker_") + day + ".log");
    }

    std::string Pid() const { return std::to_string(platform::CurrentProcessId()); }

    dvtest::TempPrefix prefix_;
};

TEST_F(LogTest, SettingsComeFromDbgLog) {
    struct Case {
        const char* userReg;  // nullptr: no user.reg at all
        LogDestination expected;
    };
    const std::string header = "Windows Registry Editor Version 5.00\r\n\r\n";
    const std::string key = "[HKEY_CURRENT_USER\\SOFTWARE\\Dovrane\\DvZelBroker\\Debug]\r\n";
    // Besides the plain values 0 to 3, the table fixes three rules: the value name is matched
    // without regard to case, a number beyond 3 means no logging, and a string "2" does not count
    // as the number 2. The empty text is a file with the key but no value, unlike nullptr.
    const Case cases[] = {
        {nullptr, LogDestination::None},
        {"", LogDestination::None},
        {"\"DbgLog\"=dword:00000000\r\n", LogDestination::None},
        {"\"DbgLog\"=dword:00000001\r\n", LogDestination::Debugger},
        {"\"DbgLog\"=dword:00000002\r\n", LogDestination::File},
        {"\"dbglog\"=dword:00000003\r\n", LogDestination::Console},
        {"\"DbgLog\"=dword:00000004\r\n", LogDestination::None},
        {"\"DbgLog\"=\"2\"\r\n", LogDestination::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.userReg == nullptr ? "(no file)" : c.userReg);
        // Clears the file of the previous case, so that the nullptr case really runs without one.
        // The result is ignored because there may be nothing to remove.
        std::remove(prefix_.Path("user.reg").c_str());
        if (c.userReg != nullptr) prefix_.WriteFile("user.reg", header + key + c.userReg);
        LogSettings settings = ReadLogSettings();
        EXPECT_EQ(settings.destination, c.expected);
        if (c.expected == LogDestination::File) {
            EXPECT_EQ(settings.folder, prefix_.Path("drive_c/ProgramData/Dovrane/log"));
            // This test does not call FileSettings(), so the folder found here does not come from
            // that helper's mkdir.
            EXPECT_TRUE(std::filesystem::is_directory(settings.folder));
        }
    }
}

TEST_F(LogTest, OnlyTheFileDestinationStartsAThread) {
    // ThreadSanitizer starts a helper thread of its own at the first thread
    // the process creates; have that happen before counting.
    std::thread([] {}).join();
    const int before = ThreadCount();
    for (LogDestination destination : {LogDestination::None, LogDestination::Debugger, LogDestination::Console}) {
        LogSettings settings;
        settings.destination = destination;
        TheLog().Start(settings);
        EXPECT_EQ(ThreadCount(), before);
        TheLog().Stop();
    }
    TheLog().Start(FileSettings());
    // The one extra thread is the log's writer. The count taken right after Stop() is back at its
    // old value, so Stop() must not return while the writer is still running.
    EXPECT_EQ(ThreadCount(), before + 1);
    TheLog().Stop();
    EXPECT_EQ(ThreadCount(), before);
}

TEST_F(LogTest, ConsoleAndDebuggerLinesHaveTheLineFormat) {
    LogSettings settings;
    settings.destination = LogDestination::Console;
    TheLog().Start(settings);
    // The capture has to be in place before the line is logged. Console lines carry neither the
    // time nor the process id that entries in the file start with, and they end in "\n" rather
    // than "\r\n".
    testing::internal::CaptureStdout();
    BrokerLog("DvPipeServer::HandleClient", "DvPipeServer", 17, "value=%d", 5);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[DvZelBroker]::<DvPipeServer::HandleClient> value=5     [DvPipeServer (17L)]\n");

    settings.destination = LogDestination::Debugger;
    // The destination is changed by another Start() without a Stop() between, which these
    // destinations without a thread must allow.
    TheLog().Start(settings);
    testing::internal::CaptureStderr();
    BrokerLog("main", "main", 3, "%s", "x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[DvZelBroker]::<main> x     [main (3L)]\n");

    settings.destination = LogDestination::None;
    TheLog().Start(settings);
    // Both streams are captured at once, so a line that went to either of them would be noticed.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    BrokerLog("main", "main", 3, "nothing");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(LogTest, FileEntriesAreUtf16AndAppended) {
    prefix_.WriteFile("drive_c/ProgramData/Dovrane/log/Broker_20261215.log", Utf16("old entry\r\n"));
    TheLog().Start(FileSettings());
    BrokerLog("Broker::getCommander", "Broker", 42, "caf\xc3\xa9 %d", 7);
    BrokerLog("main", "main", 1, "second");
    TheLog().Stop();

    // The whole file is compared byte for byte: the old entry must survive in front, and the UTF-8
    // bytes C3 A9 of the message must arrive as the single unit 00E9, stored as E9 00.
    std::string expected = Utf16("old entry\r\n") +
                           Utf16("13:04:05 | [" + Pid() +
                                 "] | [DvZelBroker]::<Broker::getCommander> caf\xc3\xa9 7     [Broker (42L)]\r\n") +
                           Utf16("13:04:05 | [" + Pid() + "] | [DvZelBroker]::<main> second     [main (1L)]\r\n");
    EXPECT_EQ(LogFile("20261215"), expected);
}

TEST_F(LogTest, LongEntriesAreCutWithoutLineEnd) {
    TheLog().Start(FileSettings());
    BrokerLog("main", "main", 1, "%s", std::string(5000, 'x').c_str());
    TheLog().Stop();
    std::string file = LogFile("20261215");
    // The limit counts the entry's leading time and process id too, at two bytes a unit. The exact
    // size also shows that a new file gets no byte order mark. With "x" as the last unit, both the
    // closing "[main (1L)]" and the line end have been cut off.
    ASSERT_EQ(file.size(), DiagnosticLog::kMaxEntryUnits * 2);
    EXPECT_EQ(file.substr(file.size() - 2), Utf16("x"));
}

TEST_F(LogTest, LineQueuedBeforeMidnightGoesToTheDayItIsWritten) {
    LogSettings settings = FileSettings();
    // Long enough that the writer is still waiting when the lock is released; with a short
    // time-out it would give the line up instead.
    settings.lockTimeout = std::chrono::seconds(20);
    // A second opening of the log's own lock, in the same process. It keeps the writer out just as
    // another process would, so these tests need no child process.
    platform::Result<platform::CrossProcessLock> holder = platform::CrossProcessLock::Open(DiagnosticLog::kLockName);
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->Lock(std::chrono::seconds(1)));

    TheLog().Start(settings);
    platform::SetClockForTesting(1797379199000);  // 2026-12-15 23:59:59
    BrokerLog("main", "main", 1, "late");
    // The pause lets the writer's wait span midnight. On a slow machine where the writer starts
    // later, the expected result is the same, because the clock then already shows the new day.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the writer now waits for the lock
    platform::SetClockForTesting(1797379201000);  // 2026-12-16 00:00:01
    // The lock must be released before Stop(), which waits for the writer to deal with what is
    // queued.
    holder->Unlock();
    TheLog().Stop();

    EXPECT_EQ(LogFile("20261215"), "");
    // Both the file name and the time stamp belong to the moment of writing: the line was logged
    // at 23:59:59 but reads 00:00:01.
    EXPECT_EQ(LogFile("20261216"), Utf16("00:00:01 | [" + Pid() + "] | [DvZelBroker]::<main> late     [main (1L)]\r\n"));
}

TEST_F(LogTest, LinesAreDroppedWhileAnotherHolderKeepsTheLockAndOneLineSaysHowMany) {
    LogSettings settings = FileSettings();
    settings.lockTimeout = std::chrono::milliseconds(100);
    platform::Result<platform::CrossProcessLock> holder = platform::CrossProcessLock::Open(DiagnosticLog::kLockName);
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->Lock(std::chrono::seconds(1)));
    TheLog().Start(settings);
    BrokerLog("main", "main", 1, "first");
    BrokerLog("main", "main", 2, "second");
    TheLog().Stop();  // the writer gave up on both lines, in one batch or two
    holder->Unlock();

    // The count of lost lines belongs to the log object and survives Stop() and Start(). The next
    // run that gets the lock reports it ahead of its own first line, hence the 2 in entries[0] and
    // "kept" in entries[1].
    TheLog().Start(settings);
    BrokerLog("main", "main", 3, "kept");
    TheLog().Stop();
    const std::vector<std::string> entries = Entries(LogFile("20261215"));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(DroppedCount(entries[0]), 2) << entries[0];
    EXPECT_NE(entries[0].find("the log lock was held elsewhere for more than 100 ms"), std::string::npos)
        << entries[0];
    EXPECT_NE(entries[1].find("<main> kept"), std::string::npos) << entries[1];
}

TEST_F(LogTest, QueueBeyondItsBoundCountsTheLinesAndReportsThem) {
    // The writer takes its first batch and then waits for the held lock while
    // the rest arrives: at most two batches of the bound get through.
    LogSettings settings = FileSettings();
    settings.maxQueuedLines = 8;
    // Far longer than the test runs, so no line is lost to the time-out and the full queue is the
    // one reason left for dropping.
    settings.lockTimeout = std::chrono::minutes(10);
    platform::Result<platform::CrossProcessLock> holder = platform::CrossProcessLock::Open(DiagnosticLog::kLockName);
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->Lock(std::chrono::seconds(1)));
    TheLog().Start(settings);
    constexpr int kLines = 100;
    for (int i = 0; i < kLines; ++i) BrokerLog("main", "main", 1, "n%d", i);
    holder->Unlock();
    TheLog().Stop();

    long written = 0;
    long reported = 0;
    int reports = 0;
    // Starts below 0 so that n0 passes the strict comparison. Gaps are expected where lines were
    // dropped, but a repeated or swapped number fails.
    int lastNumber = -1;
    for (const std::string& entry : Entries(LogFile("20261215"))) {
        const long dropped = DroppedCount(entry);
        if (dropped >= 0) {
            EXPECT_NE(entry.find("(more than 8 lines were waiting to be written)"), std::string::npos) << entry;
            reported += dropped;
            ++reports;
            continue;
        }
        const std::size_t at = entry.find("<main> n");
        ASSERT_NE(at, std::string::npos) << entry;
        // 8 is the length of "<main> n", so atoi begins at the digits and stops at the blanks
        // after them.
        const int number = std::atoi(entry.c_str() + at + 8);
        EXPECT_GT(number, lastNumber) << "lines out of order";
        lastNumber = number;
        ++written;
    }
    // The writer can hold one batch of up to 8 lines while another 8 wait, which makes 16. If its
    // first batch was just n0, 9 lines are written and 91 reported; the sum must be 100 either
    // way, so no line vanishes unreported.
    EXPECT_LE(written, 16);
    EXPECT_GE(reports, 1);
    EXPECT_EQ(written + reported, kLines);
}

TEST_F(LogTest, ControlCharactersAreWrittenEscaped) {
    struct Case {
        const char* message;
        const char* written;
    };
    // Line ends and tabs get their short names, other control characters below 0x80 two hex
    // digits, and those above, like the two Unicode separators, four. Backslashes already in a
    // message are not doubled, so a "\n" read in the log may also have been written that way. The
    // last literals are split because "\xa0C" would be read as one longer hex escape.
    const Case cases[] = {
        {"a\r\n13:04:05 | [1] | [DvZelBroker]::<main> forged", "a\\r\\n13:04:05 | [1] | [DvZelBroker]::<main> forged"},
        {"tab\there", "tab\\there"},
        {"\x1b[31mred", "\\x1B[31mred"},
        {"bell\x07 del\x7f", "bell\\x07 del\\x7F"},
        {"nel\xc2\x85 csi\xc2\x9b", "nel\\u0085 csi\\u009B"},
        {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
        // Printable text, a no-break space and Windows paths are kept.
        {"caf\xc3\xa9\xc2\xa0" "C:\\ProgramData\\x", "caf\xc3\xa9\xc2\xa0" "C:\\ProgramData\\x"},
    };
    TheLog().Start(FileSettings());
    for (const Case& c : cases) BrokerLog("main", "main", 1, "%s", c.message);
    // The zero goes in through %c because %s would end at it. The text after it must still be
    // written, so the length of the message may not be taken from the first zero byte.
    BrokerLog("main", "main", 1, "nul%cend", 0);
    TheLog().Stop();

    const std::vector<std::string> entries = Entries(LogFile("20261215"));
    // Seven cases and the line with the zero make 8 entries. If the line end in the first message
    // got through unescaped, there would be one more, with forged text at its start.
    ASSERT_EQ(entries.size(), std::size(cases) + 1);
    const std::string head = "13:04:05 | [" + Pid() + "] | [DvZelBroker]::<main> ";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(entries[i], head + cases[i].written + "     [main (1L)]");
    }
    EXPECT_EQ(entries.back(), head + "nul\\x00end     [main (1L)]");

    // The console and the debugger output are line by line too.
    for (LogDestination destination : {LogDestination::Console, LogDestination::Debugger}) {
        LogSettings settings;
        settings.destination = destination;
        TheLog().Start(settings);
        const bool console = destination == LogDestination::Console;
        console ? testing::internal::CaptureStdout() : testing::internal::CaptureStderr();
        BrokerLog("main", "main", 1, "%s", cases[0].message);
        const std::string out =
            console ? testing::internal::GetCapturedStdout() : testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, std::string("[DvZelBroker]::<main> ") + cases[0].written + "     [main (1L)]\n");
    }
}

TEST_F(LogTest, NewFileIsOwnerOnlyAndAnExistingFileKeepsItsMode) {
    const std::string folder = FileSettings().folder;
    const std::string today = folder + "/Broker_20261215.log";
    const std::string tomorrow = folder + "/Broker_20261216.log";
    prefix_.WriteFile("drive_c/ProgramData/Dovrane/log/Broker_20261215.log", Utf16("old\r\n"));
    ASSERT_EQ(::chmod(today.c_str(), 0640), 0);

    // The mask applies to the whole process. No ASSERT stands between this line and the one that
    // restores it, so the test cannot leave early with the mask at 0.
    const mode_t oldMask = ::umask(0);  // the mode is the log's, not the umask's
    TheLog().Start(FileSettings());
    BrokerLog("main", "main", 1, "today");
    TheLog().Stop();
    platform::SetClockForTesting(kMidday + 24 * 3600 * 1000LL);
    TheLog().Start(FileSettings());
    BrokerLog("main", "main", 1, "tomorrow");
    TheLog().Stop();
    ::umask(oldMask);

    EXPECT_EQ(ModeOf(today), 0640u);
    EXPECT_EQ(ModeOf(tomorrow), 0600u);
    // The old entry and the new one: the existing file was really written to, not just left with
    // its mode.
    EXPECT_EQ(Entries(LogFile("20261215")).size(), 2u);
    EXPECT_EQ(Entries(LogFile("20261216")).size(), 1u);
}

// Whatever sits at the day file's name and is not this user's own regular
// file with one name is left as it is, and the writer does not hang on it.
TEST_F(LogTest, PlantedEntriesAtTheFileNameAreNeverWritten) {
    const std::string folder = FileSettings().folder;
    const std::string logFile = folder + "/Broker_20261215.log";
    const std::string target = prefix_.Path("target");
    // plant is a plain function pointer, so the lambdas in the table cannot capture and receive
    // both paths as arguments. A failed ASSERT inside one ends that lambda, not the test.
    struct Case {
        const char* what;
        bool needsRoot;
        void (*plant)(const std::string& logFile, const std::string& target);
    };
    const Case cases[] = {
        {"a symbolic link to a file", false,
         [](const std::string& logFile, const std::string& target) {
             ASSERT_EQ(::symlink(target.c_str(), logFile.c_str()), 0);
         }},
        {"a hard link to a file", false,
         [](const std::string& logFile, const std::string& target) {
             ASSERT_EQ(::link(target.c_str(), logFile.c_str()), 0);
         }},
        {"another user's file", true,
         [](const std::string& logFile, const std::string&) {
             const int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
             ::close(fd);
         }},
        {"a folder", false,
         [](const std::string& logFile, const std::string&) { ASSERT_EQ(::mkdir(logFile.c_str(), 0755), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) continue;  // chown needs root
        // Removes what the previous case planted. For a symbolic link this deletes the link and
        // not its target.
        std::filesystem::remove_all(logFile);
        prefix_.WriteFile("target", "kept");
        ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
        c.plant(logFile, target);
        std::error_code ignored;
        // Taken without following links, so a symbolic link is compared as a link. Sizes are read
        // for regular files alone: 4 bytes for the hard link to "kept", 0 for the other user's new
        // file.
        const auto before = std::filesystem::symlink_status(logFile, ignored).type();
        const mode_t modeBefore = ModeOf(logFile);
        const bool regular = before == std::filesystem::file_type::regular;
        const auto sizeBefore = regular ? std::filesystem::file_size(logFile) : 0;

        TheLog().Start(FileSettings());
        BrokerLog("main", "main", 1, "planted");
        TheLog().Stop();

        // Both kinds of link lead to this file, so an entry written or a mode changed through
        // either would show here.
        EXPECT_EQ(prefix_.ReadFile("target"), "kept");
        EXPECT_EQ(ModeOf(target), 0640u);
        EXPECT_EQ(std::filesystem::symlink_status(logFile, ignored).type(), before);
        EXPECT_EQ(ModeOf(logFile), modeBefore);
        if (regular) {
            EXPECT_EQ(std::filesystem::file_size(logFile), sizeBefore);
        }
    }

    // A FIFO with a reader: an open for writing would succeed at once, so
    // only the check of what was opened keeps the entry out of it.
    std::filesystem::remove_all(logFile);
    ASSERT_EQ(::mkfifo(logFile.c_str(), 0600), 0);
    // Opening without blocking lets the read end succeed before there is a writer. The reader must
    // exist first: without one, a non-blocking open for writing would fail by itself and the test
    // would prove nothing.
    const int reader = ::open(logFile.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    TheLog().Start(FileSettings());
    BrokerLog("main", "main", 1, "into the fifo");
    TheLog().Stop();
    char buffer[64];
    // Nothing in the pipe gives 0 when no writer has it open and -1 when one does, so both pass.
    // Any positive count would be bytes of the entry, which stay in the pipe while this reader is
    // open.
    EXPECT_LE(::read(reader, buffer, sizeof buffer), 0);
    ::close(reader);
}

TEST_F(LogTest, DayFileStopsAtItsLimitWithOneLineSayingSo) {
    LogSettings settings = FileSettings();
    settings.maxFileBytes = 4096;
    TheLog().Start(settings);
    constexpr int kLines = 40;  // some 180 bytes each: far beyond the limit
    for (int i = 0; i < kLines; ++i) BrokerLog("main", "main", 1, "n%02d %s", i, std::string(50, 'x').c_str());
    TheLog().Stop();

    const std::string file = LogFile("20261215");
    EXPECT_LE(file.size(), 4096u);
    std::vector<std::string> entries = Entries(file);
    ASSERT_GE(entries.size(), 2u);
    EXPECT_NE(entries.back().find("<LogWriterThread> log file full: it has reached its limit of 4096 bytes"),
              std::string::npos)
        << entries.back();
    // With the notice taken off, the entries left must be n00, n01 and so on without a gap: the
    // limit cuts off the tail and does not let a later line slip in.
    entries.pop_back();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        char expected[32];
        std::snprintf(expected, sizeof expected, "<main> n%02zu ", i);
        EXPECT_NE(entries[i].find(expected), std::string::npos) << entries[i];
    }

    // A broker started again the same day does not push the file past the
    // limit; the next day has a file of its own.
    DiagnosticLog restarted;
    // A separate log object knows nothing of the limit reached by the first one, so it has to go
    // by the size of the file it finds. Deliver() is handed a line that is already formatted.
    restarted.Start(settings);
    for (int i = 0; i < kLines; ++i) restarted.Deliver("[DvZelBroker]::<main> again     [main (1L)]");
    restarted.Stop();
    EXPECT_LE(LogFile("20261215").size(), 4096u);

    platform::SetClockForTesting(kMidday + 24 * 3600 * 1000LL);
    TheLog().Start(settings);
    BrokerLog("main", "main", 1, "next day");
    TheLog().Stop();
    // Exactly one entry: the new day starts without a notice about the full file or about lines
    // that did not fit into it.
    ASSERT_EQ(Entries(LogFile("20261216")).size(), 1u);
    EXPECT_NE(Entries(LogFile("20261216"))[0].find("<main> next day"), std::string::npos);
}

// The 259-unit limit of the file name applies to its Windows form
// (C:\ProgramData\...), in UTF-16 units, wherever the prefix lies.
TEST_F(LogTest, FileNameLimitIsMeasuredOnTheWindowsForm) {
    // With 23 letters the name has 36 + 200 + 23 = 259 units and is written; with 24 it has 260
    // and no file appears. The accented letters take two bytes but one unit each, so a limit
    // counted in bytes would wrongly refuse the third case.
    struct Case {
        std::string second;  // the folder below a 200-letter one in ProgramData
        bool written;
    };
    // "C:\ProgramData\" + 200 + "\" + second + "\Broker_20261215.log" is
    // 36 + 200 + the second name's units.
    const Case cases[] = {
        {Repeat("b", 23), true},          // 259 units
        {Repeat("b", 24), false},         // 260 units
        {Repeat("\xc3\xa9", 23), true},  // 259 units in 282 bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second);
        LogSettings settings;
        settings.destination = LogDestination::File;
        settings.folder = prefix_.Path("drive_c/ProgramData/" + std::string(200, 'a') + "/" + c.second);
        std::filesystem::create_directories(settings.folder);
        const std::string file = settings.folder + "/Broker_20261215.log";
        ASSERT_GT(file.size(), DiagnosticLog::kMaxFileNameUnits);  // the POSIX path alone would not fit
        TheLog().Start(settings);
        BrokerLog("main", "main", 1, "long name");
        TheLog().Stop();
        EXPECT_EQ(std::filesystem::exists(file), c.written);
    }
}

// A lock file that is not safe to use is left alone; the log says so once
// and goes on without the cross-process lock.
TEST_F(LogTest, RefusedLockFileIsLeftAloneAndTheLogGoesOnWithoutIt) {
    const std::string folder = prefix_.Path("drive_c/ProgramData/Mutex");
    const std::string lockFile = folder + "/Global_DovraneDvZelBrokerLogMutex";
    std::filesystem::create_directories(folder);
    // Sets the folder's mode whatever the umask, so that the refusal comes from the lock file's
    // second link, as the expected message says, and not from the folder.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    prefix_.WriteFile("secret", "secret");
    ASSERT_EQ(::chmod(prefix_.Path("secret").c_str(), 0640), 0);
    ASSERT_EQ(::link(prefix_.Path("secret").c_str(), lockFile.c_str()), 0);

    TheLog().Start(FileSettings());
    BrokerLog("main", "main", 1, "after");
    TheLog().Stop();

    // The lock file and "secret" are two names of one file, so a chmod or a write through the
    // lock's name would change what is read here.
    EXPECT_EQ(ModeOf(prefix_.Path("secret")), 0640u);
    EXPECT_EQ(prefix_.ReadFile("secret"), "secret");
    const std::vector<std::string> entries = Entries(LogFile("20261215"));
    // The notice comes from Start() and so stands ahead of the first logged line.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[0].find("<DiagnosticLog::Start> log lock " + lockFile +
                              " not used (the file has 2 links): the log is written without it"),
              std::string::npos)
        << entries[0];
    EXPECT_NE(entries[1].find("<main> after"), std::string::npos) << entries[1];
}

TEST_F(LogTest, StopDrainsEveryQueuedLineFromEveryThread) {
    TheLog().Start(FileSettings());
    std::thread other([] {
        for (int i = 0; i < 500; ++i) BrokerLog("other", "main", i, "b%d", i);
    });
    for (int i = 0; i < 500; ++i) BrokerLog("main", "main", i, "a%d", i);
    // Both threads must be done logging before Stop(), so that all 1000 lines are queued by then.
    // The queue bound keeps its default, and the test counts on it not being reached.
    other.join();
    TheLog().Stop();
    std::string file = LogFile("20261215");
    std::string lineEnd = Utf16("\r\n");
    std::size_t lines = 0;
    for (std::size_t at = file.find(lineEnd); at != std::string::npos; at = file.find(lineEnd, at + 2)) {
        // The search runs over bytes, so 0D 00 0A 00 could also match across unit borders. A real
        // line end starts at an even offset.
        if (at % 2 == 0) ++lines;
    }
    EXPECT_EQ(lines, 1000u);
    // The last line of each thread is the one most likely to be lost if Stop() ended the writer
    // before the queue was empty.
    EXPECT_NE(file.find(Utf16("b499")), std::string::npos);
    EXPECT_NE(file.find(Utf16("a499")), std::string::npos);
}

}  // namespace
