// OwnedThreads: threads that each do one piece of work, owned by one object
// that joins them, so that no thread outlives what its work uses.
//
// Start joins the threads whose work has finished before it starts another,
// so a long run of short pieces of work keeps no growing list: only the
// threads still working (and those just finishing) are held. JoinAll waits
// for the rest; whatever makes their work end (a stop event, say) is the
// owner's to set first. The destructor joins too.
//
// Threads: one thread at a time uses the object (its owner's); the work
// runs on the threads it starts.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/result.h"

namespace platform {

class OwnedThreads {
public:
    OwnedThreads() = default;
    ~OwnedThreads() { JoinAll(); }
    OwnedThreads(const OwnedThreads&) = delete;
    OwnedThreads& operator=(const OwnedThreads&) = delete;

    // Runs `work` (a callable taking nothing, moved onto the new thread) on
    // a thread of its own. An error (the errno of the failed start) when no
    // thread could be started: `work` and what it holds have then gone
    // without running.
    template <typename Work>
    Result<void> Start(Work work) {
        JoinFinished();
        Entry& entry = entries_.emplace_back();
        try {
            entry.thread = std::thread([&finished = entry.finished, work = std::move(work)]() mutable {
                work();
                finished.store(true);
            });
            return {};
        } catch (const std::system_error& error) {
            entries_.pop_back();
            return Error::FromErrno(error.code().value());
        }
    }

    // Waits for every thread and forgets it.
    void JoinAll();

    // Threads not yet joined.
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::atomic<bool> finished{false};
        std::thread thread;
    };

    void JoinFinished();

    std::list<Entry> entries_;
};

}  // namespace platform
