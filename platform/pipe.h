// Named pipes in message mode, as Unix sockets of type SOCK_SEQPACKET in the
// prefix's owner-only pipe folder: the pipe "\\.\pipe\NAME" is the socket
// <prefix>/pipe/NAME, and one write is one message on the other side.
//
// A server makes a PipeListener and takes clients with Accept; each client is
// a PipeConnection that owns its socket. A client connects with ConnectPipe,
// or does a whole exchange of one request and one reply with CallPipe.
// Failures are return values with errno kept in the object (error()).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

#include "platform/event.h"
#include "platform/unique_fd.h"

namespace platform {

inline constexpr std::string_view kPipeNamePrefix = "\\\\.\\pipe\\";

// The longest socket path a Unix socket address holds (without its NUL).
inline constexpr std::size_t kMaxPipeSocketPathBytes = 107;

// The socket path of a pipe, or nothing when `windowsName` is not
// "\\.\pipe\NAME" with a NAME free of separators, NUL, "." and "..", or when
// the path would be longer than kMaxPipeSocketPathBytes.
std::optional<std::string> PipeSocketPath(std::string_view windowsName);

// Makes sure the pipe folder exists, is a folder of this user (not a link)
// and is owner-only. False with errno set otherwise (EPERM: another owner).
bool SecurePipeFolder();

enum class PipeStatus {
    Ok,
    TimedOut,  // nothing came (or could be sent) in time
    Closed,    // the peer went away, or sent an empty message
    TooLong,   // a message longer than the reader's limit; it was discarded
    Stopped,   // the reader's stop event was set first
    Failed,    // see error()
};

// One connected end of a pipe. Move-only; closes its socket when destroyed.
class PipeConnection {
public:
    PipeConnection() = default;

    bool is_open() const { return fd_.is_open(); }

    // The peer's user id, from the kernel's record of who connected.
    std::optional<uid_t> PeerUid() const;

    // True when the peer runs as this process's user or as root.
    bool PeerIsTrusted() const;

    // The process id of the peer when it connected.
    std::optional<pid_t> PeerPid() const;

    // True once the peer has closed its whole end (without waiting).
    bool PeerHungUp() const;

    // Reads the next message of at most `maxBytes` into `message`, waiting
    // up to `timeout`. A message is taken up to its end or its first NUL
    // byte. A longer message is consumed and reported as TooLong, with its
    // length in `fullLength` when given. The wait ends early, as Stopped,
    // when `stop` is given and set.
    PipeStatus ReadMessage(std::string& message, std::size_t maxBytes, std::chrono::milliseconds timeout,
                           std::size_t* fullLength = nullptr, const ManualResetEvent* stop = nullptr);

    // Sends `message` as one message, waiting up to `timeout` for room.
    PipeStatus WriteMessage(std::string_view message, std::chrono::milliseconds timeout);

    // errno of the last Failed status.
    int error() const { return error_; }

    void Close();

private:
    friend class PipeListener;
    friend PipeStatus ConnectPipe(std::string_view windowsName, PipeConnection& out);
    explicit PipeConnection(UniqueFd fd) : fd_(std::move(fd)) {}

    UniqueFd fd_;
    int error_ = 0;
};

// The listening side of one pipe. Its socket file is removed when the
// listener goes, unless another file has taken its place by then.
class PipeListener {
public:
    enum class AcceptResult { Connected, Stopped, Failed };

    PipeListener() = default;
    ~PipeListener();
    PipeListener(const PipeListener&) = delete;
    PipeListener& operator=(const PipeListener&) = delete;

    // Creates the socket of `windowsName` in the pipe folder (which
    // SecurePipeFolder must have prepared), owner-only, and listens. Fails
    // (errno EADDRINUSE) when the socket file exists: a pipe of a running
    // server is never taken over or removed.
    bool Listen(std::string_view windowsName);

    // Waits for the next client, or until `stop` is set. Failed leaves errno
    // set; the listener itself stays usable.
    AcceptResult Accept(PipeConnection& out, const ManualResetEvent& stop);

    bool is_listening() const { return fd_.is_open(); }

    void Close();

private:
    UniqueFd fd_;
    std::string path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// Connects to the pipe `windowsName`. Failed with out.error() set when there
// is no such pipe or nobody listens.
PipeStatus ConnectPipe(std::string_view windowsName, PipeConnection& out);

// One whole exchange: connects, sends `request` as one message and reads one
// reply of any length, all within `timeout`. `error`, when given, receives
// errno of a Failed status.
PipeStatus CallPipe(std::string_view windowsName, std::string_view request, std::string& reply,
                    std::chrono::milliseconds timeout, int* error = nullptr);

}  // namespace platform
