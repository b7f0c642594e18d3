// The real broker as a child process, for integration tests: started with
// $DVZEL_PREFIX set to the test's prefix, its standard output and error in
// files of that prefix. The destructor kills a broker that is still running
// and fails the test if the broker's standard error holds a sanitizer report.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

#include "tests/support/temp_prefix.h"

namespace dvtest {

inline constexpr int kBrokerPort = 19877;

// A descriptor limit (RLIMIT_NOFILE) to start the broker with.
struct DescriptorLimits {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
};

class BrokerProcess {
public:
    // `program` is the broker to run: the build's unless told.
    explicit BrokerProcess(const TempPrefix& prefix, std::string program = DVZEL_BROKER_BINARY);
    ~BrokerProcess();
    BrokerProcess(const BrokerProcess&) = delete;
    BrokerProcess& operator=(const BrokerProcess&) = delete;

    // The program's arguments; none unless set (before Start).
    void SetArguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }
    // Runs the program as user `uid` (its group the same, no supplementary
    // groups), as setpriv would, but keeping the parent-death signal; before
    // Start. Who owns the prefix is the caller's business.
    void RunAs(uid_t uid) { user_ = uid; }
    // Passes `sockets` (which the caller keeps owning) as systemd's socket
    // activation does: as descriptors 3, 4, ... with LISTEN_FDS and
    // LISTEN_PID set; before Start.
    void PassSockets(std::vector<int> sockets) { sockets_ = std::move(sockets); }

    // Starts the broker; false when it could not be spawned. `extraEnvironment`
    // entries ("NAME=value") replace inherited ones of the same name; one for
    // DVZEL_PREFIX runs the broker on another prefix (its output files stay
    // in the test's). With `descriptorLimits` the broker starts with that
    // limit instead of this process's.
    bool Start(const std::vector<std::string>& extraEnvironment = {},
               std::optional<DescriptorLimits> descriptorLimits = std::nullopt);

    // True once 127.0.0.1:19877 accepts connections (false if the broker ended).
    bool WaitUntilListening(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Waits for the broker to end; its exit code, or -1 on time-out, or
    // 128 + the signal when a signal ended it.
    int WaitForExit(std::chrono::milliseconds timeout);

    // Sends `signal` and waits for the exit as above.
    int Stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    std::string Stdout() const;
    std::string Stderr() const;

    // Polls standard output (or error) until it contains `text`.
    bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    bool WaitForFile(const std::string& file, const std::string& text, std::chrono::milliseconds timeout) const;

    const TempPrefix& prefix_;
    std::string program_;
    std::vector<std::string> arguments_;
    std::optional<uid_t> user_;
    std::vector<int> sockets_;
    pid_t pid_ = -1;
};

// True when `text` (a broker's standard error) holds a report of
// AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer or
// ThreadSanitizer.
bool HasSanitizerReport(const std::string& text);

// True when something accepts TCP connections on 127.0.0.1:port.
bool PortAcceptsConnections(int port);

}  // namespace dvtest
