// Hostile peers of the runtime's pipe, against the real broker: a client of
// another user, refused unanswered, and a socket that someone else put at the
// pipe's path, which the broker never removes while it keeps trying to
// listen.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/pipe.h"
#include "platform/prefix.h"
#include "platform/unique_fd.h"
#include "tests/session/broker_fixture.h"
#include "tests/session/session_tokens.h"
#include "tests/support/wait_until.h"

namespace dvtest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using platform::PipeStatus;

constexpr auto kHangGuard = 20s;
constexpr const char* kExeClosing = R"({"type":"exe_closing"})";
constexpr const char* kExeTerminated = R"({"type":"exe_terminated"})";

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// How a pipe exchange of a forked client ended, as its exit code.
enum ClientOutcome : int {
    kAnswered = 0,
    kClosedUnanswered = 1,
    kNotConnected = 2,
    kSetupFailed = 3,
    kHung = 4,
};

// Runs in a forked child of a single-threaded test process: only system
// calls, no allocation. Takes the effective uid `euid` (what the server
// sees through SO_PEERCRED) while keeping file system uid 0, so that the
// owner-only pipe folder can still be reached, then sends `request` on the
// socket `path` and waits for a reply.
[[noreturn]] void PipeClientChild(const char* path, uid_t euid, const char* request) {
    if (euid != 0 && ::seteuid(euid) != 0) ::_exit(kSetupFailed);
    ::setfsuid(0);
    if (::geteuid() != euid || ::setfsuid(static_cast<uid_t>(-1)) != 0) ::_exit(kSetupFailed);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(kNotConnected);
    if (::send(fd, request, std::strlen(request), MSG_NOSIGNAL) < 0) {
        ::_exit(errno == EPIPE || errno == ECONNRESET ? kClosedUnanswered : kSetupFailed);
    }
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kHangGuard).count())) <= 0) ::_exit(kHung);
    char reply[256];
    const ssize_t got = ::recv(fd, reply, sizeof reply, 0);
    ::_exit(got > 0 ? kAnswered : kClosedUnanswered);
}

int RunPipeClientAs(const std::string& path, uid_t euid, const char* request) {
    const pid_t child = ::fork();
    if (child == 0) PipeClientChild(path.c_str(), euid, request);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

class PipeAttackTest : public BrokerTest {
protected:
    // The page's session; its ack names the pipe.
    std::string OpenPage() {
        return json::parse(OpenSession(page_, "https://app.example.test"), nullptr, false).value("pipeName", "");
    }

    WssClient page_;
};

TEST_F(PipeAttackTest, AClientOfAnotherUserIsRefusedUnanswered) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    const std::string pipeName = OpenPage();
    const std::optional<std::string> path = platform::PipeSocketPath(pipeName);
    ASSERT_TRUE(path);
    ASSERT_TRUE(WaitUntilExists(*path, kHangGuard)) << *path;

    // The stranger first: had its closing notice been served, the page
    // would see two.
    EXPECT_EQ(RunPipeClientAs(*path, 65534, kExeClosing), kClosedUnanswered);
    // The same client as root, the broker's own user, is served.
    EXPECT_EQ(RunPipeClientAs(*path, 0, kExeClosing), kAnswered);
    EXPECT_EQ(page_.ReadText(kHangGuard), kExeTerminated);
    ASSERT_TRUE(page_.SendText("hello"));
    EXPECT_EQ(page_.ReadText(), "-2002");
}

// The broker starts while its pipe folder is a link, which it refuses and
// retries. The test then learns the pipe's name, puts a socket of its own at
// that path (a listening one, or one whose server is gone) and makes the
// folder real in one exchange.
class SquattedPipeTest : public PipeAttackTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        fs::create_directories(prefix_.Path("elsewhere"));
        fs::create_directory_symlink(prefix_.Path("elsewhere"), platform::PipeFolder());
        PipeAttackTest::SetUp();
    }

    bool SquatterListens() const { return GetParam(); }
};

TEST_P(SquattedPipeTest, ASocketAtThePipesPathIsNeverRemovedAndListeningIsRetried) {
    // Only the log tells that the link was refused, and below that each
    // attempt to listen.
    ASSERT_TRUE(broker_->WaitForStdout("DvPipeServer::ListenThread security attributes failed, retrying...", kHangGuard));
    const std::string pipeName = OpenPage();
    const std::string name = pipeName.substr(platform::kPipeNamePrefix.size());

    // The folder to be, owner-only, with the other socket at the pipe's name.
    const std::string ready = prefix_.Path("pipe.ready");
    ASSERT_EQ(::mkdir(ready.c_str(), 0700), 0);
    platform::UniqueFd squatter(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    ASSERT_GE(squatter.get(), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string readyPath = ready + "/" + name;
    ASSERT_LT(readyPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, readyPath.data(), readyPath.size());
    ASSERT_EQ(::bind(squatter.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(squatter.get(), 4), 0);
    if (!SquatterListens()) squatter.Close();  // its file stays
    ASSERT_EQ(::renameat2(AT_FDCWD, ready.c_str(), AT_FDCWD, platform::PipeFolder().c_str(), RENAME_EXCHANGE), 0);
    const std::string path = *platform::PipeSocketPath(pipeName);
    struct stat planted {};
    ASSERT_EQ(::lstat(path.c_str(), &planted), 0);

    // Two refused attempts to listen, and the socket is still the other one.
    const std::string addressInUse = "DvPipeServer::ListenThread CreateNamedPipe failed: " + std::to_string(EADDRINUSE);
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (Count(broker_->Stdout(), addressInUse) < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    struct stat now {};
    ASSERT_EQ(::lstat(path.c_str(), &now), 0) << "the socket was removed";
    EXPECT_TRUE(S_ISSOCK(now.st_mode));
    EXPECT_EQ(now.st_ino, planted.st_ino);
    EXPECT_EQ(now.st_dev, planted.st_dev);
    ASSERT_GE(Count(broker_->Stdout(), addressInUse), 2u) << broker_->Stdout();

    // Once the other socket is gone, the next attempt takes the pipe.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    squatter.Close();
    std::string reply;
    platform::Result<PipeStatus> status = platform::Error::Described("not called yet");
    const auto retryDeadline = std::chrono::steady_clock::now() + kHangGuard;
    while (std::chrono::steady_clock::now() < retryDeadline) {
        status = platform::CallPipe(pipeName, kExeClosing, reply, kHangGuard);
        if (status == PipeStatus::Ok) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(status, PipeStatus::Ok);
    EXPECT_EQ(reply, R"({"result":"ok"})");
    EXPECT_EQ(page_.ReadText(kHangGuard), kExeTerminated);
}

INSTANTIATE_TEST_SUITE_P(Sockets, SquattedPipeTest, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Listening" : "Stale"); });

}  // namespace
}  // namespace dvtest
