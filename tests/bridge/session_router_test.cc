// The session router against real processes: a launched runtime and its own
// child belong to the runtime's session, every other peer to the active one.
#include "broker/bridge/session_router.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace {

constexpr SessionId kPage = 1;
constexpr SessionId kRuntimeSession = 7;

// How long a forked process lives at most, should the test fail to end it.
constexpr unsigned kLifetimeSeconds = 60;

void Reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Three live processes: a stand-in runtime (a child of the test) with a
// child of its own, and a second child of the test that is no runtime.
// Every one of them is ended and reaped when the tree goes.
class ProcessTree {
public:
    ProcessTree() {
        int channel[2];
        if (::pipe2(channel, O_CLOEXEC) != 0) return;
        runtime_ = ::fork();
        if (runtime_ == 0) {
            // Only async-signal-safe calls in a forked child: the test
            // process has other threads.
            ::close(channel[0]);
            ::alarm(kLifetimeSeconds);
            pid_t child = ::fork();
            if (child == 0) {
                ::alarm(kLifetimeSeconds);
                for (;;) ::pause();
            }
            (void)!::write(channel[1], &child, sizeof child);
            ::close(channel[1]);
            if (child > 0) {
                int status;
                while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
                }
            }
            ::_exit(0);
        }
        ::close(channel[1]);
        if (runtime_ > 0 && ::read(channel[0], &runtimeChild_, sizeof runtimeChild_) != sizeof runtimeChild_) {
            runtimeChild_ = -1;
        }
        ::close(channel[0]);
        unrelated_ = ::fork();
        if (unrelated_ == 0) {
            ::alarm(kLifetimeSeconds);
            for (;;) ::pause();
        }
    }
    ~ProcessTree() {
        // The runtime ends when its child has ended and been reaped by it.
        if (runtimeChild_ > 0) ::kill(runtimeChild_, SIGKILL);
        if (runtime_ > 0) {
            if (runtimeChild_ <= 0) ::kill(runtime_, SIGKILL);
            Reap(runtime_);
        }
        if (unrelated_ > 0) {
            ::kill(unrelated_, SIGKILL);
            Reap(unrelated_);
        }
    }
    ProcessTree(const ProcessTree&) = delete;
    ProcessTree& operator=(const ProcessTree&) = delete;

    bool started() const { return runtime_ > 0 && runtimeChild_ > 0 && unrelated_ > 0; }
    pid_t runtime() const { return runtime_; }
    pid_t runtimeChild() const { return runtimeChild_; }
    pid_t unrelated() const { return unrelated_; }

private:
    pid_t runtime_ = -1;
    pid_t runtimeChild_ = -1;
    pid_t unrelated_ = -1;
};

enum class Peer { Runtime, RuntimeChild, Unrelated, Broker, Unknown };

TEST(SessionRouterTest, OwnerOfEachPeer) {
    ProcessTree tree;
    ASSERT_TRUE(tree.started());
    const auto pidOf = [&](Peer peer) -> std::optional<pid_t> {
        switch (peer) {
        case Peer::Runtime:
            return tree.runtime();
        case Peer::RuntimeChild:
            return tree.runtimeChild();
        case Peer::Unrelated:
            return tree.unrelated();
        case Peer::Broker:
            return ::getpid();
        case Peer::Unknown:
            break;
        }
        return std::nullopt;
    };

    struct Case {
        const char* name;
        Peer registered;  // launched for kRuntimeSession
        Peer peer;
        SessionId active;
        SessionId owner;
    };
    const Case cases[] = {
        {"the runtime", Peer::Runtime, Peer::Runtime, kPage, kRuntimeSession},
        {"the runtime's child", Peer::Runtime, Peer::RuntimeChild, kPage, kRuntimeSession},
        {"the runtime's child, none active", Peer::Runtime, Peer::RuntimeChild, kNoSession, kRuntimeSession},
        {"another process", Peer::Runtime, Peer::Unrelated, kPage, kPage},
        {"another process, none active", Peer::Runtime, Peer::Unrelated, kNoSession, kNoSession},
        {"the broker itself", Peer::Runtime, Peer::Broker, kPage, kPage},
        {"a peer of unknown id", Peer::Runtime, Peer::Unknown, kPage, kPage},
        {"a peer of unknown id, none active", Peer::Runtime, Peer::Unknown, kNoSession, kNoSession},
        // Ownership passes down to children, never up to parents.
        {"the parent of a runtime", Peer::RuntimeChild, Peer::Runtime, kPage, kPage},
        {"a child launched as runtime", Peer::RuntimeChild, Peer::RuntimeChild, kPage, kRuntimeSession},
    };
    for (const Case& c : cases) {
        SessionRouter router;
        router.RuntimeStarted(*pidOf(c.registered), kRuntimeSession);
        if (c.active != kNoSession) router.SetActiveSession(c.active);
        EXPECT_EQ(router.OwnerOf(pidOf(c.peer)), c.owner) << c.name;
    }
}

TEST(SessionRouterTest, EndedRuntimeAndClearedSessionAreForgotten) {
    ProcessTree tree;
    ASSERT_TRUE(tree.started());
    SessionRouter router;
    router.SetActiveSession(kPage);
    router.RuntimeStarted(tree.runtime(), kRuntimeSession);
    router.RuntimeStarted(tree.unrelated(), kRuntimeSession + 1);
    ASSERT_EQ(router.OwnerOf(tree.runtimeChild()), kRuntimeSession);

    router.RuntimeEnded(tree.runtime());
    EXPECT_EQ(router.OwnerOf(tree.runtime()), kPage);
    EXPECT_EQ(router.OwnerOf(tree.runtimeChild()), kPage);
    EXPECT_EQ(router.OwnerOf(tree.unrelated()), kRuntimeSession + 1);

    // Only the session that is active is cleared.
    router.ClearActiveSessionIf(kRuntimeSession);
    EXPECT_EQ(router.ActiveSession(), kPage);
    router.ClearActiveSessionIf(kPage);
    EXPECT_EQ(router.ActiveSession(), kNoSession);
    EXPECT_EQ(router.OwnerOf(tree.runtimeChild()), kNoSession);
    EXPECT_EQ(router.OwnerOf(tree.unrelated()), kRuntimeSession + 1);
}

}  // namespace
