// The system dispatcher and the brokers of two users, each running as its own
// user (setpriv) with its own HOME and prefix: every client reaches the
// broker of the user who made it, or is closed; registrations are the
// kernel's word for the user; a stalled broker, a burst and a restart of the
// dispatcher block nobody.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/descriptor_passing.h"
#include "platform/loopback_port.h"
#include "tests/session/session_tokens.h"
#include "tests/session/uploads.h"
#include "tests/support/broker_process.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_prefix.h"
#include "tests/support/user_socket.h"
#include "tests/support/wss_client.h"

namespace dvtest {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kDispatcherUser = 61000;
constexpr uid_t kUserA = 61001;
constexpr uid_t kUserB = 61002;
constexpr uid_t kUserWithoutBroker = 61003;
constexpr const char* kOrigin = "https://app.example.test";

void ChownTree(const std::string& root, uid_t uid) {
    ASSERT_EQ(lchown(root.c_str(), uid, uid), 0) << root;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        ASSERT_EQ(lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
    }
}

// An authenticated session on a connection made by a process of `uid`.
bool OpenSessionAs(WssClient& client, uid_t uid) {
    client.AdoptTcp(ConnectAsUser(uid));
    if (!client.HandshakeTls() || client.Upgrade({.origin = std::string(kOrigin)}) != 101) return false;
    if (!client.SendText(SessionInitText(TokenFor("sid-" + std::to_string(uid), kOrigin), kOrigin))) return false;
    return IsAcceptedSessionAck(client.ReadText().value_or(""));
}

// One user's broker, on a prefix and HOME that user owns.
struct UserBroker {
    explicit UserBroker(uid_t user) : uid(user), process(prefix) {}

    void Start(const std::string& dispatchSocket) {
        prefix.SetDbgLog(1);
        ChownTree(prefix.root(), uid);
        process.RunAs(uid);
        ASSERT_TRUE(process.Start({"HOME=" + prefix.root(), "DVZEL_DISPATCH_SOCKET=" + dispatchSocket}));
    }

    // Only the broker's own status line tells; a client sent before it would
    // be refused.
    bool WaitUntilRegistered() const {
        return process.WaitForStderr("DvZelBroker serving: registered with the dispatcher", 10s);
    }

    uid_t uid;
    TempPrefix prefix;
    BrokerProcess process;
};

class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A connection a broker drops fails a write instead of ending the test.
        signal(SIGPIPE, SIG_IGN);
        ASSERT_FALSE(PortAcceptsConnections(kBrokerPort)) << "port 19877 is already in use";
        char pattern[] = "/tmp/dvzd.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        socketFolder_ = pattern;
        ASSERT_EQ(chown(socketFolder_.c_str(), kDispatcherUser, kDispatcherUser), 0);
        ASSERT_EQ(chmod(socketFolder_.c_str(), 0755), 0);
        socketPath_ = socketFolder_ + "/d.sock";
        StartDispatcher();
        for (uid_t uid : {kUserA, kUserB}) {
            brokers_.push_back(std::make_unique<UserBroker>(uid));
            brokers_.back()->Start(socketPath_);
        }
        for (auto& broker : brokers_) ASSERT_TRUE(broker->WaitUntilRegistered()) << broker->process.Stderr();
    }

    void TearDown() override {
        for (auto& broker : brokers_) {
            if (broker->process.running()) {
                EXPECT_EQ(broker->process.Stop(SIGTERM), 0) << broker->process.Stderr();
            }
        }
        brokers_.clear();
        if (dispatcher_ && dispatcher_->running()) {
            EXPECT_EQ(dispatcher_->Stop(SIGTERM), 0) << dispatcher_->Stderr();
        }
        dispatcher_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(socketFolder_, ignored);
    }

    void StartDispatcher() {
        dispatcher_.emplace(dispatcherFiles_, DVZEL_DISPATCH_BINARY);
        dispatcher_->SetArguments({"--port", std::to_string(kBrokerPort), "--socket", socketPath_});
        dispatcher_->RunAs(kDispatcherUser);
        ASSERT_TRUE(dispatcher_->Start());
        // Its registration socket is bound before its port listens.
        ASSERT_TRUE(dispatcher_->WaitUntilListening(10s)) << dispatcher_->Stderr();
    }

    UserBroker& Broker(uid_t uid) {
        for (auto& broker : brokers_) {
            if (broker->uid == uid) return *broker;
        }
        std::abort();
    }

    // The upload of a page of `uid` lands in that user's own prefix.
    void ExpectOwnFiles(uid_t uid) {
        WssClient client;
        ASSERT_TRUE(OpenSessionAs(client, uid)) << client.responseHead();
        const std::string path = UploadFile(client, "doc.txt", "document of " + std::to_string(uid));
        EXPECT_EQ(path.rfind(Broker(uid).prefix.root() + "/", 0), 0U) << path;
        EXPECT_EQ(ReadWholeFile(path), "document of " + std::to_string(uid));
    }

    std::size_t DispatcherDescriptors() const {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(dispatcher_->pid()) + "/fd")) {
            ++count;
        }
        return count;
    }

    TempPrefix dispatcherFiles_;
    std::string socketFolder_;
    std::string socketPath_;
    std::optional<BrokerProcess> dispatcher_;
    std::vector<std::unique_ptr<UserBroker>> brokers_;
};

TEST_F(DispatchTest, EachUsersPageReachesItsOwnBrokerAndNoOtherIsServed) {
    ExpectOwnFiles(kUserA);
    ExpectOwnFiles(kUserB);
    // A user without a broker, and root (which has none either), are closed
    // before TLS, by the dispatcher.
    for (uid_t uid : {kUserWithoutBroker, uid_t{0}}) {
        platform::UniqueFd connection = ConnectAsUser(uid);
        ASSERT_TRUE(connection.is_open());
        EXPECT_TRUE(ClosedUnanswered(connection)) << "uid " << uid;
    }
    // The web application's broker check tells root's page that no broker
    // of its user runs, although the port listens.
    EXPECT_FALSE(platform::LoopbackPortListens(kBrokerPort));
}

TEST_F(DispatchTest, RegistrationIsTheKernelsWordForTheUserAndOnlyOnce) {
    // Whatever this process says, it registers as root, and gets none of
    // user A's connections.
    platform::Result<platform::UniqueFd> impostor = platform::ConnectPacketSocket(socketPath_);
    ASSERT_TRUE(impostor);
    ASSERT_EQ(platform::ReceivePacket(impostor->get(), 64, 5000).text, "registered");
    ASSERT_EQ(platform::SendPacket(impostor->get(), "uid " + std::to_string(kUserA)), platform::SendStatus::Sent);
    ExpectOwnFiles(kUserA);
    EXPECT_EQ(platform::ReceivePacket(impostor->get(), 64, 200).kind, platform::Packet::Kind::WouldBlock);

    // A second registration for root is refused while the first holds.
    platform::Result<platform::UniqueFd> second = platform::ConnectPacketSocket(socketPath_);
    ASSERT_TRUE(second);
    EXPECT_EQ(platform::ReceivePacket(second->get(), 64, 5000).text, "refused: uid 0 has a broker already");

    // So is a second broker of user A, which then ends with a line.
    UserBroker twin(kUserA);
    twin.Start(socketPath_);
    EXPECT_EQ(twin.process.WaitForExit(10s), 1);
    EXPECT_NE(twin.process.Stderr().find("the dispatcher refused it (refused: uid 61001 has a broker already)"),
              std::string::npos)
        << twin.process.Stderr();
    ExpectOwnFiles(kUserA);
}

TEST_F(DispatchTest, AStalledBrokerAndABurstOfConnectionsBlockNobody) {
    // Root's "broker" registers and never takes a descriptor.
    platform::Result<platform::UniqueFd> stalled = platform::ConnectPacketSocket(socketPath_);
    ASSERT_TRUE(stalled);
    ASSERT_EQ(platform::ReceivePacket(stalled->get(), 64, 5000).text, "registered");
    constexpr int kBurst = 10000;
    int connected = 0;
    for (int i = 0; i < kBurst; ++i) {
        platform::UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kBrokerPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) ++connected;
        // Each client vanishes at once, often before the dispatcher looks it
        // up; those it still finds go to the stalled queue, oldest closed.
    }
    EXPECT_EQ(connected, kBurst);
    ExpectOwnFiles(kUserA);
    ExpectOwnFiles(kUserB);
    // The stalled broker's connections do not pile up in the dispatcher.
    EXPECT_LT(DispatcherDescriptors(), 24 + 64);
}

TEST_F(DispatchTest, BrokersRegisterAgainWhenTheDispatcherReturns) {
    WssClient open;
    ASSERT_TRUE(OpenSessionAs(open, kUserA));
    ASSERT_EQ(dispatcher_->Stop(SIGKILL), 128 + SIGKILL);
    StartDispatcher();
    // The open session lives on: it was never the dispatcher's.
    EXPECT_FALSE(UploadFile(open, "still.txt", "still open").empty());
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    bool served = false;
    while (!served && std::chrono::steady_clock::now() < deadline) {
        WssClient client;
        client.AdoptTcp(ConnectAsUser(kUserB));
        served = client.HandshakeTls();
        if (!served) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(served);
    ExpectOwnFiles(kUserA);
    ExpectOwnFiles(kUserB);
}

TEST_F(DispatchTest, ABrokerThatEndsHasItsUsersConnectionsClosed) {
    ASSERT_EQ(Broker(kUserB).process.Stop(SIGTERM), 0);
    EXPECT_NE(Broker(kUserB).process.Stderr().find("DvZelBroker stopped"), std::string::npos);
    platform::UniqueFd connection = ConnectAsUser(kUserB);
    ASSERT_TRUE(connection.is_open());
    EXPECT_TRUE(ClosedUnanswered(connection));
    ExpectOwnFiles(kUserA);
}

TEST_F(DispatchTest, NoUserCanTakeThePortWhileTheDispatcherHoldsIt) {
    const ProcessResult bind = RunProcess(AsUser(kUserWithoutBroker, {DVZEL_CONNECT_AND_PASS, "--bind", "19877"}));
    EXPECT_EQ(bind.status, 2) << bind.errors;
}

}  // namespace
}  // namespace dvtest
