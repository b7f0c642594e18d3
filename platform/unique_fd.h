// UniqueFd: the one owner of a file descriptor. Move-only; the descriptor it
// holds is closed exactly once, when the owner is reset, closed or destroyed,
// unless it was released first. Not thread-safe: one thread at a time uses
// an owner, like the descriptor itself.
//
// Linux releases a descriptor even when close() reports an error (EINTR
// included), so a close is never retried: a retry could close a descriptor
// that another thread has been handed meanwhile.
#pragma once

#include <utility>

namespace platform {

class UniqueFd {
public:
    UniqueFd() = default;
    // Takes `fd`; a negative value means none (as a failed open returns).
    explicit UniqueFd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    bool is_open() const noexcept { return fd_ >= 0; }

    // Gives the descriptor up without closing it; the owner holds none.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

    // Closes the held descriptor, if any, and takes `fd`. errno is kept as it
    // was, so a caller may clean up after a failure and still report it.
    void reset(int fd = -1) noexcept;

    // Closes the held descriptor now: false (errno set) when close reported
    // an error, which matters for a written file. The owner holds none
    // afterwards either way. Closing when none is held is true.
    bool Close() noexcept;

private:
    int fd_ = -1;
};

}  // namespace platform
