/*
 * Watches descriptors through one epoll instance and turns its reports into ReadyEvent values.
 * Create must succeed first, since the other calls use the descriptor it opens. Add and Change
 * hand the caller's key to the kernel and Wait gets it back from there, so no table of descriptors
 * is kept here.
 */
#include "platform/poller.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>

namespace platform {
namespace {

epoll_event EventFor(std::uint64_t key, bool writable) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | (writable ? EPOLLOUT : 0U);
    event.data.u64 = key;
    return event;
}

}  // namespace

Result<void> Poller::Create() {
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_.is_open()) return Error::LastErrno("epoll");
    return {};
}

Result<void> Poller::Add(int fd, std::uint64_t key, bool writable) {
    epoll_event event = EventFor(key, writable);
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) return Error::LastErrno("epoll add");
    return {};
}

Result<void> Poller::Change(int fd, std::uint64_t key, bool writable) {
    epoll_event event = EventFor(key, writable);
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event) != 0) return Error::LastErrno("epoll change");
    return {};
}

void Poller::Remove(int fd) { ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr); }

bool Poller::Wait(std::vector<ReadyEvent>& ready, int timeoutMs) {
    // The capacity, not the size, limits the events of one call: a vector with room for 64 takes
    // up to 64. One without storage still gets room for 1, because epoll_wait refuses 0.
    const std::size_t room = std::max<std::size_t>(ready.capacity(), 1);
    std::vector<epoll_event> events(room);
    ready.clear();
    int count = 0;
    do {
        count = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(room), timeoutMs);
    } while (count < 0 && errno == EINTR);
    if (count < 0) return false;
    for (int i = 0; i < count; ++i) {
        const std::uint32_t flags = events[static_cast<std::size_t>(i)].events;
        ready.push_back({events[static_cast<std::size_t>(i)].data.u64, (flags & EPOLLIN) != 0, (flags & EPOLLOUT) != 0,
                         (flags & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0});
    }
    return true;
}

}  // namespace platform
