// Pipes on Unix sockets (SOCK_SEQPACKET). Every socket is close-on-exec.
#include "platform/pipe.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/files.h"
#include "platform/prefix.h"

namespace platform {

// A path of 107 bytes and its NUL fill sun_path exactly, so a path that PipeSocketPath lets
// through also fits in FillAddress.
static_assert(kMaxPipeSocketPathBytes + 1 == sizeof(sockaddr_un::sun_path));

namespace {

using Clock = std::chrono::steady_clock;

// Turns a passed deadline into 0, because poll takes a negative number as waiting without limit.
// Parts of a millisecond are dropped: 1.9 ms left gives 1, and 0.9 ms gives 0, with which poll
// looks once and returns.
int MillisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `fd` has `events`, the deadline passes or `stopFd` (when not
// -1) becomes readable: 1 ready (also when stopped too), 0 time-out, 2
// stopped, -1 failure (errno set).
int WaitForDescriptor(int fd, short events, Clock::time_point deadline, int stopFd = -1) {
    for (;;) {
        pollfd entries[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
        // The time left is worked out again on each round, so a signal that interrupts the wait
        // does not lengthen it. Without a stop descriptor the count of 1 keeps the second entry
        // out of the poll.
        const int ready = ::poll(entries, stopFd >= 0 ? 2 : 1, MillisecondsLeft(deadline));
        // What has arrived is taken even once the stop event is set.
        if (ready > 0 && entries[0].revents != 0) return 1;
        if (ready > 0) return 2;
        if (ready == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

bool FillAddress(const std::string& path, sockaddr_un& address) {
    // Zeroing the whole address also supplies the NUL after the path, since memcpy below copies
    // the path's own bytes alone.
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

void SetSendTimeout(int fd, std::chrono::milliseconds timeout) {
    // A zero timeval would mean no limit at all, so a time-out of zero or less becomes 1 ms. A
    // time-out of 2500 ms splits into 2 seconds and 500000 microseconds.
    const auto ms = timeout.count() > 0 ? timeout.count() : 1;
    timeval value{};
    value.tv_sec = static_cast<time_t>(ms / 1000);
    value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

}  // namespace

std::optional<std::string> PipeSocketPath(std::string_view windowsName) {
    if (windowsName.substr(0, kPipeNamePrefix.size()) != kPipeNamePrefix) return std::nullopt;
    const std::string_view name = windowsName.substr(kPipeNamePrefix.size());
    // The name must stay a single entry of the pipe folder, so "a/b" and ".." are refused. The
    // length of 3 keeps the NUL in the searched set, where a plain C string would end before it.
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
        return std::nullopt;
    }
    std::string path = PipeFolder() + "/" + std::string(name);
    // The limit counts folder, slash and name together: a pipe folder of 20 bytes leaves 86 for
    // the name.
    if (path.size() > kMaxPipeSocketPathBytes) return std::nullopt;
    return path;
}

bool SecurePipeFolder() {
    const std::string folder = PipeFolder();
    if (!CreateFolders(folder, kOwnerOnlyFolder)) return false;
    struct stat info {};
    // lstat describes a symbolic link itself and not its target, so a link to a folder fails the
    // next test with ENOTDIR.
    if (::lstat(folder.c_str(), &info) != 0) return false;
    if (!S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    if (info.st_uid != ::geteuid()) {
        errno = EPERM;
        return false;
    }
    // The mode is set only after type and owner have been checked, and it covers a folder that
    // existed before with wider access.
    return SetFolderMode(folder, kOwnerOnlyFolder);
}

// ---------------------------------------------------------------------------

void PipeConnection::Close() { fd_.reset(); }

std::optional<uid_t> PipeConnection::PeerUid() const {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (!fd_.is_open() || ::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        return std::nullopt;
    }
    return credentials.uid;
}

bool PipeConnection::PeerIsTrusted() const {
    const auto uid = PeerUid();
    // An unknown uid gives false, so a closed connection does not pass.
    return uid && (*uid == ::geteuid() || *uid == 0);
}

std::optional<pid_t> PipeConnection::PeerPid() const {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (!fd_.is_open() || ::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        return std::nullopt;
    }
    // The kernel gives 0 for a process that has no number in this process's pid namespace.
    if (credentials.pid <= 0) return std::nullopt;
    return credentials.pid;
}

bool PipeConnection::PeerHungUp() const {
    if (!fd_.is_open()) return true;
    // Only a peer that closed its whole end: one that merely ended its
    // sending half may still read the reply.
    pollfd entry{fd_.get(), 0, 0};
    // poll reports POLLHUP and POLLERR even when no events are asked for. A failed poll counts as
    // not hung up.
    if (::poll(&entry, 1, 0) <= 0) return false;
    return (entry.revents & (POLLHUP | POLLERR)) != 0;
}

// Waits for data, peeks at the length and only then takes the message. `message` is empty on every
// status but Ok, and error_ is set only together with Failed.
PipeStatus PipeConnection::ReadMessage(std::string& message, std::size_t maxBytes, std::chrono::milliseconds timeout,
                                       std::size_t* fullLength, const ManualResetEvent* stop) {
    message.clear();
    if (!fd_.is_open()) {
        error_ = EBADF;
        return PipeStatus::Failed;
    }
    const int ready = WaitForDescriptor(fd_.get(), POLLIN, Clock::now() + timeout, stop != nullptr ? stop->fd() : -1);
    if (ready == 2) return PipeStatus::Stopped;
    if (ready == 0) return PipeStatus::TimedOut;
    if (ready < 0) {
        error_ = errno;
        return PipeStatus::Failed;
    }
    // With MSG_TRUNC a seqpacket socket reports the whole message's length,
    // so its size is known before any buffer is sized for it.
    ssize_t length;
    do {
        length = ::recv(fd_.get(), nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    } while (length < 0 && errno == EINTR);
    if (length < 0) {
        error_ = errno;
        return PipeStatus::Failed;
    }
    // Set before the limit is checked, so that the caller learns the length of a message that is
    // TooLong. It also counts what the NUL cut below removes: the five bytes "ab\0cd" give 5 here
    // and a message of 2.
    if (fullLength != nullptr) *fullLength = static_cast<std::size_t>(length);
    if (static_cast<std::size_t>(length) > maxBytes) {
        char discard;
        // Receiving one byte takes the whole message off a seqpacket socket and drops the rest, so
        // the next read starts at the next message.
        while (::recv(fd_.get(), &discard, 1, MSG_DONTWAIT) < 0 && errno == EINTR) {
        }
        return PipeStatus::TooLong;
    }
    if (length == 0) return PipeStatus::Closed;
    message.resize(static_cast<std::size_t>(length));
    ssize_t got;
    do {
        got = ::recv(fd_.get(), message.data(), message.size(), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        error_ = errno;
        message.clear();
        return PipeStatus::Failed;
    }
    message.resize(static_cast<std::size_t>(got));
    const std::size_t nul = message.find('\0');
    if (nul != std::string::npos) message.resize(nul);
    return PipeStatus::Ok;
}

PipeStatus PipeConnection::WriteMessage(std::string_view message, std::chrono::milliseconds timeout) {
    if (!fd_.is_open()) {
        error_ = EBADF;
        return PipeStatus::Failed;
    }
    SetSendTimeout(fd_.get(), timeout);
    ssize_t sent;
    do {
        // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE, which by default
        // ends the process. A seqpacket socket sends a message whole or not at all, so there is no
        // remainder to send.
        sent = ::send(fd_.get(), message.data(), message.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        error_ = errno;
        // The socket is a blocking one, so EAGAIN means that the send time-out ran out.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return PipeStatus::TimedOut;
        return errno == EPIPE || errno == ECONNRESET ? PipeStatus::Closed : PipeStatus::Failed;
    }
    return PipeStatus::Ok;
}

// ---------------------------------------------------------------------------

PipeListener::~PipeListener() { Close(); }

// Works on a local descriptor and fills the members only once bind, lstat and listen have
// succeeded. As any earlier pipe is closed first, a failed call leaves the listener closed.
bool PipeListener::Listen(std::string_view windowsName) {
    Close();
    const auto path = PipeSocketPath(windowsName);
    sockaddr_un address;
    if (!path) {
        errno = EINVAL;
        return false;
    }
    if (!FillAddress(*path, address)) return false;
    // Non-blocking, so that an accept whose client has already gone returns to the poll in Accept
    // instead of hanging where the stop event is not seen.
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.is_open()) return false;
    // The file is made with the socket's own mode: owner-only from the start.
    ::fchmod(fd.get(), kOwnerOnlyFile);
    struct stat info {};
    // bind refuses a path that exists. The file's identity is read before listen, so no client can
    // connect until it is known.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::lstat(path->c_str(), &info) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
        return false;
    }
    fd_ = std::move(fd);
    path_ = *path;
    device_ = info.st_dev;
    inode_ = info.st_ino;
    return true;
}

PipeListener::AcceptResult PipeListener::Accept(PipeConnection& out, const ManualResetEvent& stop) {
    out.Close();
    for (;;) {
        pollfd entries[2] = {{fd_.get(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
        const int ready = ::poll(entries, stop.fd() >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return AcceptResult::Failed;
        }
        // The stop event wins over waiting clients here, the reverse of WaitForDescriptor. Without
        // a stop descriptor this entry is not polled and its revents stays 0.
        if (entries[1].revents != 0) return AcceptResult::Stopped;
        // The client does not inherit the listener's non-blocking mode on Linux, and WriteMessage
        // needs that: its time-out works only on a blocking socket.
        UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client.is_open()) {
            out = PipeConnection(std::move(client));
            return AcceptResult::Connected;
        }
        // A client that gave up between the wake-up and the accept is no failure.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
        return AcceptResult::Failed;
    }
}

void PipeListener::Close() {
    if (!fd_.is_open()) return;
    struct stat info {};
    // Device and inode tell whether the file at the path is still the one Listen made. A file that
    // has since taken its place stays.
    if (::lstat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_) {
        ::unlink(path_.c_str());
    }
    fd_.reset();
    path_.clear();
}

// ---------------------------------------------------------------------------

PipeStatus ConnectPipe(std::string_view windowsName, PipeConnection& out) {
    out.Close();
    const auto path = PipeSocketPath(windowsName);
    sockaddr_un address;
    if (!path) {
        out.error_ = EINVAL;
        return PipeStatus::Failed;
    }
    if (!FillAddress(*path, address)) {
        out.error_ = errno;
        return PipeStatus::Failed;
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd.is_open()) {
        out.error_ = errno;
        return PipeStatus::Failed;
    }
    // The number is kept because the descriptor moves into `connection`, which closes it on a
    // failed connect. `out` receives the connection only on success and otherwise just the errno.
    const int socketFd = fd.get();
    PipeConnection connection(std::move(fd));
    // Bounds the wait when the listener's backlog is full.
    SetSendTimeout(socketFd, std::chrono::seconds(10));
    int result;
    do {
        result = ::connect(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        out.error_ = errno;
        // EAGAIN means the backlog stayed full until the send time-out. A missing socket file
        // (ENOENT) or one nobody listens on (ECONNREFUSED) is Failed.
        return errno == EAGAIN ? PipeStatus::TimedOut : PipeStatus::Failed;
    }
    out = std::move(connection);
    return PipeStatus::Ok;
}

PipeStatus CallPipe(std::string_view windowsName, std::string_view request, std::string& reply,
                    std::chrono::milliseconds timeout, int* error) {
    reply.clear();
    const auto deadline = Clock::now() + timeout;
    PipeConnection connection;
    PipeStatus status = ConnectPipe(windowsName, connection);
    if (status == PipeStatus::Ok) status = connection.WriteMessage(request, timeout);
    if (status == PipeStatus::Ok) {
        // The reply gets what connecting and sending left over: of 1000 ms with 300 spent, 700
        // remain.
        const auto left = std::chrono::milliseconds(MillisecondsLeft(deadline));
        // The largest size_t as the limit means that no reply is TooLong.
        status = connection.ReadMessage(reply, static_cast<std::size_t>(-1), left);
    }
    if (error != nullptr) *error = status == PipeStatus::Failed ? connection.error() : 0;
    return status;
}

}  // namespace platform
