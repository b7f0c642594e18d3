// The broker's log destinations as the registry chooses them, seen from
// outside the process: its standard streams, its daily file, its threads.
#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "platform/text.h"
#include "tests/support/broker_process.h"
#include "tests/support/temp_prefix.h"
#include "tests/support/wss_client.h"

namespace dvtest {
namespace {

int ThreadCount(pid_t pid) {
    int count = 0;
    std::string path = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        closedir(dir);
    }
    return count;
}

struct BrokerRun {
    std::string out;
    std::string err;
    std::string logFolder;  // every file of the log folder, concatenated
    int threads = 0;
    int exitCode = -1;
};

// Runs a broker with `dbgLog` (or no value), talks to it once, stops it.
BrokerRun RunBrokerOnce(std::optional<unsigned> dbgLog) {
    TempPrefix prefix;
    if (dbgLog) prefix.SetDbgLog(*dbgLog);
    BrokerRun run;
    {
        BrokerProcess broker(prefix);
        EXPECT_TRUE(broker.Start());
        EXPECT_TRUE(broker.WaitUntilListening());
        WssClient client;
        EXPECT_TRUE(client.Open());
        EXPECT_TRUE(client.SendText("hello"));
        EXPECT_EQ(client.ReadText(), "-2002");
        run.threads = ThreadCount(broker.pid());
        client.Close();
        run.exitCode = broker.Stop(SIGTERM);
        run.out = broker.Stdout();
        run.err = broker.Stderr();
    }
    std::string folder = prefix.Path("drive_c/ProgramData/Dovrane/log");
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') run.logFolder += prefix.ReadFile(std::string("drive_c/ProgramData/Dovrane/log/") + entry->d_name);
        }
        closedir(dir);
    }
    return run;
}

const char* kListening = "WSS server listening on wss://127.0.0.1:19877";

TEST(BrokerLogDestination, EachDbgLogValueWritesToItsPlaceOnly) {
    BrokerRun off = RunBrokerOnce(std::nullopt);
    BrokerRun other = RunBrokerOnce(4);
    BrokerRun debugger = RunBrokerOnce(1);
    BrokerRun console = RunBrokerOnce(3);
    BrokerRun file = RunBrokerOnce(2);

    for (const BrokerRun* run : {&off, &other}) {
        EXPECT_EQ(run->exitCode, 0);
        EXPECT_EQ(run->out, "");
        // Only the two lines written whatever "DbgLog" says.
        EXPECT_EQ(run->err, "DvZelBroker serving: listening on wss://127.0.0.1:19877\nDvZelBroker stopped\n");
        EXPECT_EQ(run->logFolder, "");
        EXPECT_EQ(run->threads, off.threads);
    }
    EXPECT_NE(debugger.err.find(kListening), std::string::npos);
    EXPECT_EQ(debugger.out, "");
    EXPECT_EQ(debugger.threads, off.threads);
    EXPECT_NE(console.out.find(kListening), std::string::npos);
    EXPECT_EQ(console.threads, off.threads);

    // The file destination: one more thread (the writer), and every line,
    // the last one written during shutdown included, in the daily file.
    EXPECT_EQ(file.threads, off.threads + 1);
    EXPECT_EQ(file.out, "");
    std::string text = platform::Utf16ToUtf8(std::u16string(
        reinterpret_cast<const char16_t*>(file.logFolder.data()), file.logFolder.size() / 2));
    ASSERT_EQ(file.logFolder.size() % 2, 0u);
    EXPECT_NE(file.logFolder.compare(0, 2, "\xff\xfe"), 0) << "no byte-order mark";
    const std::regex entry(R"(\d\d:\d\d:\d\d \| \[\d+\] \| \[DvZelBroker\]::<main> )"
                           R"(WSS server listening on wss://127\.0\.0\.1:19877     \[main \(\d+L\)\]\r\n)");
    EXPECT_TRUE(std::regex_search(text, entry)) << text;
    EXPECT_NE(text.find("Client connected (origin: https://app.example.test)"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    EXPECT_NE(text.rfind("Broker stopped"), std::string::npos);
}

}  // namespace
}  // namespace dvtest
