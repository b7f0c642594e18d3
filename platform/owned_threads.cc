/*
 * Joins the worker threads of one owner: JoinAll waits for every thread, while JoinFinished takes
 * only those whose finished flag is set.
 */
#include "platform/owned_threads.h"

namespace platform {

void OwnedThreads::JoinAll() {
    for (Entry& entry : entries_) entry.thread.join();
    entries_.clear();
}

void OwnedThreads::JoinFinished() {
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        if (entry->finished.load()) {
            entry->thread.join();
            entry = entries_.erase(entry);
        } else {
            ++entry;
        }
    }
}

}  // namespace platform
