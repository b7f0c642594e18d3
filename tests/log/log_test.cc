// The diagnostic log: settings from the registry, the exact file format,
// the midnight roll-over, cut entries, the cross-process lock and draining.
#include <dirent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <string>
#include <thread>

#include "broker/foundation/log.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/process_lock.h"
#include "platform/text.h"
#include "tests/support/temp_prefix.h"

namespace {

// 2026-12-15 13:04:05 UTC
constexpr std::int64_t kMidday = 1797339845000;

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

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        platform::SetClockForTesting(kMidday);
    }
    void TearDown() override {
        TheLog().Stop();
        TheLog().Start(LogSettings{});  // logging off again for the next test
        platform::SetClockForTesting(std::nullopt);
    }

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
        std::remove(prefix_.Path("user.reg").c_str());
        if (c.userReg != nullptr) prefix_.WriteFile("user.reg", header + key + c.userReg);
        LogSettings settings = ReadLogSettings();
        EXPECT_EQ(settings.destination, c.expected);
        if (c.expected == LogDestination::File) {
            EXPECT_EQ(settings.folder, prefix_.Path("drive_c/ProgramData/Dovrane/log"));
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
    EXPECT_EQ(ThreadCount(), before + 1);
    TheLog().Stop();
    EXPECT_EQ(ThreadCount(), before);
}

TEST_F(LogTest, ConsoleAndDebuggerLinesHaveTheLineFormat) {
    LogSettings settings;
    settings.destination = LogDestination::Console;
    TheLog().Start(settings);
    testing::internal::CaptureStdout();
    BrokerLog("DvPipeServer::HandleClient", "DvPipeServer", 17, "value=%d", 5);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[DvZelBroker]::<DvPipeServer::HandleClient> value=5     [DvPipeServer (17L)]\n");

    settings.destination = LogDestination::Debugger;
    TheLog().Start(settings);
    testing::internal::CaptureStderr();
    BrokerLog("main", "main", 3, "%s", "x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[DvZelBroker]::<main> x     [main (3L)]\n");

    settings.destination = LogDestination::None;
    TheLog().Start(settings);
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
    ASSERT_EQ(file.size(), DiagnosticLog::kMaxEntryUnits * 2);
    EXPECT_EQ(file.substr(file.size() - 2), Utf16("x"));
}

TEST_F(LogTest, LineQueuedBeforeMidnightGoesToTheDayItIsWritten) {
    LogSettings settings = FileSettings();
    settings.lockTimeout = std::chrono::seconds(20);
    platform::CrossProcessLock holder(DiagnosticLog::kLockName);
    ASSERT_TRUE(holder.Lock(std::chrono::seconds(1)));

    TheLog().Start(settings);
    platform::SetClockForTesting(1797379199000);  // 2026-12-15 23:59:59
    BrokerLog("main", "main", 1, "late");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the writer now waits for the lock
    platform::SetClockForTesting(1797379201000);  // 2026-12-16 00:00:01
    holder.Unlock();
    TheLog().Stop();

    EXPECT_EQ(LogFile("20261215"), "");
    EXPECT_EQ(LogFile("20261216"), Utf16("00:00:01 | [" + Pid() + "] | [DvZelBroker]::<main> late     [main (1L)]\r\n"));
}

TEST_F(LogTest, LinesAreDroppedWhileAnotherHolderKeepsTheLock) {
    LogSettings settings = FileSettings();
    settings.lockTimeout = std::chrono::milliseconds(100);
    platform::CrossProcessLock holder(DiagnosticLog::kLockName);
    ASSERT_TRUE(holder.Lock(std::chrono::seconds(1)));
    TheLog().Start(settings);
    BrokerLog("main", "main", 1, "dropped");
    TheLog().Stop();  // the writer gave up on the line
    holder.Unlock();

    TheLog().Start(settings);
    BrokerLog("main", "main", 2, "kept");
    TheLog().Stop();
    std::string file = LogFile("20261215");
    EXPECT_EQ(file.find(Utf16("dropped")), std::string::npos);
    EXPECT_NE(file.find(Utf16("kept")), std::string::npos);
}

TEST_F(LogTest, StopDrainsEveryQueuedLineFromEveryThread) {
    TheLog().Start(FileSettings());
    std::thread other([] {
        for (int i = 0; i < 500; ++i) BrokerLog("other", "main", i, "b%d", i);
    });
    for (int i = 0; i < 500; ++i) BrokerLog("main", "main", i, "a%d", i);
    other.join();
    TheLog().Stop();
    std::string file = LogFile("20261215");
    std::string lineEnd = Utf16("\r\n");
    std::size_t lines = 0;
    for (std::size_t at = file.find(lineEnd); at != std::string::npos; at = file.find(lineEnd, at + 2)) {
        if (at % 2 == 0) ++lines;
    }
    EXPECT_EQ(lines, 1000u);
    EXPECT_NE(file.find(Utf16("b499")), std::string::npos);
    EXPECT_NE(file.find(Utf16("a499")), std::string::npos);
}

}  // namespace
