// Pipes on Unix sockets: name mapping, the pipe folder's protection, and
// message exchanges between a real listener and real clients.
#include "platform/pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/prefix.h"
#include "tests/support/temp_prefix.h"

namespace {

using namespace std::chrono_literals;
using platform::PipeStatus;

// Long enough that a passing test should not reach it; it turns a lost message into a failure
// instead of an endless wait.
constexpr auto kHangGuard = 20s;
const std::string kName = "\\\\.\\pipe\\DvTest_pipe";

// A name maps to one file directly inside the pipe folder, so separators of either kind and the
// names "." and ".." must be refused, or a name could lead elsewhere in the prefix.
TEST(PipeSocketPathTest, MapsOnlyPlainPipeNames) {
    dvtest::TempPrefix prefix;
    EXPECT_EQ(platform::PipeSocketPath(kName), prefix.root() + "/pipe/DvTest_pipe");
    // The explicit length 12 (nine bytes of pipe prefix, then a, NUL, b) keeps the part behind the
    // NUL, which a plain literal would lose. The 200-character name is longer than the path field
    // of a Unix socket address.
    const std::string refused[] = {
        "",
        "\\\\.\\pipe\\",
        "\\\\.\\pipe\\.",
        "\\\\.\\pipe\\..",
        "\\\\.\\pipe\\a\\b",
        "\\\\.\\pipe\\a/b",
        "\\\\.\\pipe\\..\\user.reg",
        std::string("\\\\.\\pipe\\a\0b", 12),
        "\\\\host\\pipe\\x",
        "//./pipe/x",
        "DvTest_pipe",
        "\\\\.\\pipe\\" + std::string(200, 'x'),
    };
    for (const std::string& name : refused) EXPECT_FALSE(platform::PipeSocketPath(name)) << name;
}

TEST(SecurePipeFolderTest, MakesTheFolderOwnerOnly) {
    dvtest::TempPrefix prefix;
    ASSERT_TRUE(platform::SecurePipeFolder());
    struct stat info {};
    ASSERT_EQ(::lstat(platform::PipeFolder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    // chmod ignores the umask, so the folder really is open to all before the second call, which
    // must tighten an existing folder and not just create a new one.
    ASSERT_EQ(::chmod(platform::PipeFolder().c_str(), 0777), 0);
    ASSERT_TRUE(platform::SecurePipeFolder());
    ASSERT_EQ(::lstat(platform::PipeFolder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// The link leads to a real directory, so a check that follows links would accept it. ENOTDIR shows
// that the link itself was examined.
TEST(SecurePipeFolderTest, RefusesALinkInsteadOfTheFolder) {
    dvtest::TempPrefix prefix;
    ::mkdir(prefix.Path("elsewhere").c_str(), 0777);
    ASSERT_EQ(::symlink(prefix.Path("elsewhere").c_str(), platform::PipeFolder().c_str()), 0);
    const platform::Result<void> secured = platform::SecurePipeFolder();
    ASSERT_FALSE(secured);
    EXPECT_EQ(secured.error().code(), ENOTDIR);
}

// A listener on kName in a prefix of its own.
class PipeTest : public ::testing::Test {
protected:
    // The folder must be secured before Listen puts a socket in it. A failed ASSERT here makes
    // GoogleTest skip the test body.
    void SetUp() override {
        ASSERT_TRUE(platform::SecurePipeFolder());
        const platform::Result<void> listening = listener_.Listen(kName);
        ASSERT_TRUE(listening) << listening.error().text();
        ASSERT_TRUE(stop_.Create());
    }

    // Accepts one client.
    platform::PipeConnection AcceptOne() {
        platform::PipeConnection connection;
        // EXPECT is used because ASSERT returns without a value and cannot stand in a function
        // that returns a connection. After a failure the caller still gets a connection object.
        EXPECT_EQ(listener_.Accept(connection, stop_), platform::PipeListener::AcceptResult::Connected);
        return connection;
    }

    // Members are destroyed in reverse order, so the listener goes before the prefix that holds
    // its socket.
    dvtest::TempPrefix prefix_;
    platform::PipeListener listener_;
    platform::ManualResetEvent stop_;
};

TEST_F(PipeTest, SocketIsOwnerOnlyAndGoesWithTheListener) {
    const std::string path = *platform::PipeSocketPath(kName);
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    listener_.Close();
    // Close must remove the socket file as well as stop listening.
    EXPECT_NE(::lstat(path.c_str(), &info), 0);
}

TEST_F(PipeTest, ASecondListenerNeitherTakesNorRemovesARunningPipe) {
    {
        // The inner scope destroys the refused listener before the client calls. Its destructor
        // must therefore leave the first listener's socket file alone, or the exchange below would
        // fail.
        platform::PipeListener second;
        const platform::Result<void> listening = second.Listen(kName);
        ASSERT_FALSE(listening);
        EXPECT_EQ(listening.error().code(), EADDRINUSE);
    }
    // CallPipe waits for the reply, so it needs a thread of its own while this one plays the
    // server.
    std::thread client([] {
        std::string reply;
        EXPECT_EQ(platform::CallPipe(kName, "ping", reply, kHangGuard), PipeStatus::Ok);
        EXPECT_EQ(reply, "pong");
    });
    platform::PipeConnection server = AcceptOne();
    std::string message;
    ASSERT_EQ(server.ReadMessage(message, 100, kHangGuard), PipeStatus::Ok);
    EXPECT_EQ(message, "ping");
    EXPECT_EQ(server.WriteMessage("pong", kHangGuard), PipeStatus::Ok);
    client.join();
}

TEST_F(PipeTest, EachWriteIsOneMessage) {
    platform::PipeConnection client;
    // Connecting succeeds before anyone accepts, which lets one thread hold both ends.
    ASSERT_EQ(platform::ConnectPipe(kName, client), PipeStatus::Ok);
    platform::PipeConnection server = AcceptOne();
    EXPECT_TRUE(server.PeerIsTrusted());
    EXPECT_EQ(server.PeerUid(), ::geteuid());

    // All six writes finish before the first read, so the 131099 bytes of text must fit in what
    // the connection buffers. Much larger messages here would time out.
    ASSERT_EQ(client.WriteMessage("first", kHangGuard), PipeStatus::Ok);
    ASSERT_EQ(client.WriteMessage("second", kHangGuard), PipeStatus::Ok);
    // The length 12 sends the NUL and "hidden" too; the reader below gets just "third", as the
    // text ends at the first NUL.
    ASSERT_EQ(client.WriteMessage(std::string("third\0hidden", 12), kHangGuard), PipeStatus::Ok);
    std::string big(65535, 'x');
    ASSERT_EQ(client.WriteMessage(big, kHangGuard), PipeStatus::Ok);
    ASSERT_EQ(client.WriteMessage(big + "y", kHangGuard), PipeStatus::Ok);
    ASSERT_EQ(client.WriteMessage("after", kHangGuard), PipeStatus::Ok);

    std::string message;
    std::size_t length = 0;
    EXPECT_EQ(server.ReadMessage(message, 65535, kHangGuard), PipeStatus::Ok);
    EXPECT_EQ(message, "first");
    EXPECT_EQ(server.ReadMessage(message, 65535, kHangGuard), PipeStatus::Ok);
    EXPECT_EQ(message, "second");
    EXPECT_EQ(server.ReadMessage(message, 65535, kHangGuard), PipeStatus::Ok);
    EXPECT_EQ(message, "third");
    EXPECT_EQ(server.ReadMessage(message, 65535, kHangGuard), PipeStatus::Ok);
    EXPECT_EQ(message, big);
    // One byte over the limit: 65536 against 65535. The message before it, of exactly 65535 bytes,
    // still passes. The true length is reported while the text is left empty.
    EXPECT_EQ(server.ReadMessage(message, 65535, kHangGuard, &length), PipeStatus::TooLong);
    EXPECT_EQ(length, 65536u);
    EXPECT_TRUE(message.empty());
    // The long message is gone whole; the next one reads as it was sent.
    EXPECT_EQ(server.ReadMessage(message, 65535, kHangGuard), PipeStatus::Ok);
    EXPECT_EQ(message, "after");

    client.Close();
    EXPECT_EQ(server.ReadMessage(message, 65535, kHangGuard), PipeStatus::Closed);
    // Writing to a closed peer must come back as a status; an unhandled SIGPIPE would end the
    // whole test process.
    EXPECT_EQ(server.WriteMessage("late", kHangGuard), PipeStatus::Closed);
}

TEST_F(PipeTest, ReadAndCallTimeOutWhenNothingComes) {
    platform::PipeConnection client;
    ASSERT_EQ(platform::ConnectPipe(kName, client), PipeStatus::Ok);
    platform::PipeConnection server = AcceptOne();
    std::string message;
    // The client stays open and silent, so the result is TimedOut and not Closed.
    EXPECT_EQ(server.ReadMessage(message, 100, 50ms), PipeStatus::TimedOut);

    // A server that reads the request but never answers.
    std::string reply;
    // No Accept runs for this second connection, so the call can end only by its own 200 ms limit.
    EXPECT_EQ(platform::CallPipe(kName, "hello", reply, 200ms), PipeStatus::TimedOut);
}

TEST_F(PipeTest, CallPipeReadsRepliesOfAnyLength) {
    const std::string longReply(200000, 'r');
    // The server runs beside the call because 200000 bytes may not fit in the socket buffers; the
    // write then finishes only while the client is reading.
    std::thread serverThread([this, &longReply] {
        platform::PipeConnection server = AcceptOne();
        std::string message;
        EXPECT_EQ(server.ReadMessage(message, 100, kHangGuard), PipeStatus::Ok);
        EXPECT_EQ(server.WriteMessage(longReply, kHangGuard), PipeStatus::Ok);
    });
    std::string reply;
    EXPECT_EQ(platform::CallPipe(kName, "q", reply, kHangGuard), PipeStatus::Ok);
    EXPECT_EQ(reply, longReply);
    serverThread.join();
}

TEST_F(PipeTest, AcceptEndsWhenTheStopEventIsSet) {
    std::thread stopper([this] {
        // The pause makes it likely that Accept is already waiting. If Set came first the test
        // would still pass, because the event stays set, as the check after Accept confirms.
        std::this_thread::sleep_for(50ms);
        stop_.Set();
    });
    platform::PipeConnection connection;
    EXPECT_EQ(listener_.Accept(connection, stop_), platform::PipeListener::AcceptResult::Stopped);
    EXPECT_FALSE(connection.is_open());
    EXPECT_TRUE(stop_.WaitFor(0ms));
    stopper.join();
}

TEST_F(PipeTest, ThePeerIsKnownByItsProcessAndSeenToHangUp) {
    platform::PipeConnection client;
    ASSERT_EQ(platform::ConnectPipe(kName, client), PipeStatus::Ok);
    platform::PipeConnection server = AcceptOne();
    // Both ends belong to this process, so the peer's process ID is our own.
    EXPECT_EQ(server.PeerPid(), ::getpid());
    EXPECT_FALSE(server.PeerHungUp());
    client.Close();
    EXPECT_TRUE(server.PeerHungUp());
    EXPECT_FALSE(platform::PipeConnection().PeerPid());
}

TEST_F(PipeTest, AReadEndsWhenTheStopEventIsSet) {
    platform::PipeConnection client;
    ASSERT_EQ(platform::ConnectPipe(kName, client), PipeStatus::Ok);
    platform::PipeConnection server = AcceptOne();
    std::thread stopper([this] {
        std::this_thread::sleep_for(50ms);
        stop_.Set();
    });
    std::string message;
    // Stopped must win long before the 20 s limit, and it is told apart from TimedOut. The
    // connection stays usable, as the read below shows.
    EXPECT_EQ(server.ReadMessage(message, 100, kHangGuard, nullptr, &stop_), PipeStatus::Stopped);
    stopper.join();
    // A message already waiting is still read while the event is unset.
    platform::ManualResetEvent unset;
    // stop_ is still set, so a fresh event is needed for a read that should succeed.
    ASSERT_TRUE(unset.Create());
    ASSERT_EQ(client.WriteMessage("late", kHangGuard), PipeStatus::Ok);
    EXPECT_EQ(server.ReadMessage(message, 100, kHangGuard, nullptr, &unset), PipeStatus::Ok);
    EXPECT_EQ(message, "late");
}

TEST(CallPipeTest, FailsForAPipeThatDoesNotExist) {
    dvtest::TempPrefix prefix;
    std::string reply;
    // A well-formed name without a listener fails with ENOENT, as its socket file is absent; a
    // name that maps to no path fails with EINVAL. Both arrive as an error in the Result, not as a
    // PipeStatus.
    const struct {
        std::string name;
        int error;
    } cases[] = {{kName, ENOENT}, {"not a pipe", EINVAL}, {"\\\\.\\pipe\\..", EINVAL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const platform::Result<PipeStatus> status = platform::CallPipe(c.name, "x", reply, 1s);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().code(), c.error);
        EXPECT_EQ(reply, "");
    }
}

}  // namespace
