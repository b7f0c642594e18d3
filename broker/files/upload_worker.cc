// One file's hash on a thread of its own; see upload_worker.h.
#include "broker/files/upload_worker.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

UploadWorker::UploadWorker(platform::OutputFile& file, Sha256Hasher& hasher) : file_(file), hasher_(hasher) {}

UploadWorker::~UploadWorker() { Cancel(); }

// On failure thread_ stays unjoinable, so Cancel and the destructor still work without a running
// thread.
bool UploadWorker::Start() {
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

// Copies the bytes, so the caller may reuse its buffer on return. With 10 bytes of room left, a
// 25-byte call copies 10, hands the full block over and puts 15 into the next one.
bool UploadWorker::Append(const void* data, std::size_t length) {
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        if (!filling_.bytes && !TakeBlock()) return false;
        const std::size_t room = kBlockBytes - filling_.size;
        const std::size_t take = length < room ? length : room;
        std::memcpy(filling_.bytes.get() + filling_.size, bytes, take);
        filling_.size += take;
        bytes += take;
        length -= take;
        if (filling_.size == kBlockBytes && !HandOver()) return false;
    }
    return true;
}

bool UploadWorker::Finish() {
    const auto start = Clock::now();
    bool handedOver = true;
    // The last block is usually only part full. Even if handing it over fails, the steps below
    // still run, so the thread has ended when this returns.
    if (filling_.bytes && filling_.size > 0) handedOver = HandOver();
    {
        std::lock_guard lock(mutex_);
        finishing_ = true;
    }
    workQueued_.notify_one();
    Join();
    waits_.finishMs = MillisecondsSince(start);
    std::lock_guard lock(mutex_);
    return handedOver && !failed_;
}

UploadWorker::Failure UploadWorker::failure() const {
    // A failed write takes precedence over a failed hash. writeError_ is set by the owner's
    // thread, not by Run, so it needs no lock.
    if (writeError_ != 0) return Failure::Write;
    std::lock_guard lock(mutex_);
    return failed_ ? Failure::Hash : Failure::None;
}

void UploadWorker::Cancel() {
    {
        std::lock_guard lock(mutex_);
        // Run tests this before taking a block, so queued blocks are dropped, but a HashData call
        // already under way is waited for.
        cancelled_ = true;
    }
    workQueued_.notify_one();
    Join();
}

bool UploadWorker::TakeBlock() {
    if (writeError_ != 0) return false;
    std::unique_lock lock(mutex_);
    const auto available = [this] { return failed_ || !free_.empty() || blocks_ < kBlocks; };
    if (!available()) {
        const auto start = Clock::now();
        ownerWaiting_ = true;
        blockFreed_.wait(lock, available);
        ownerWaiting_ = false;
        const double waited = MillisecondsSince(start);
        ++waits_.count;
        waits_.totalMs += waited;
        if (waited > waits_.longestMs) waits_.longestMs = waited;
    }
    if (failed_) return false;
    if (!free_.empty()) {
        filling_ = std::move(free_.back());
        free_.pop_back();
    } else {
        // Blocks are allocated only when none is free, up to kBlocks; the new one is counted under
        // the lock and allocated outside it, so the worker is not held up.
        ++blocks_;
        lock.unlock();
        filling_.bytes.reset(new char[kBlockBytes]);
    }
    filling_.size = 0;
    return true;
}

bool UploadWorker::HandOver() {
    // After a failed write filling_ still holds its bytes; this keeps Finish from writing them
    // again.
    if (writeError_ != 0) return false;
    if (const platform::Result<void> written = file_.Write(filling_.bytes.get(), filling_.size); !written) {
        // A write that fails without telling why still fails.
        writeError_ = written.error().code() != 0 ? written.error().code() : EIO;
        return false;
    }
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (failed_) return false;
        queued_.push_back(std::move(filling_));
        // A worker that is not waiting looks at the queue under the lock before it sleeps, so it
        // needs no wake-up.
        wake = workerWaiting_;
    }
    filling_ = Block{};
    if (wake) workQueued_.notify_one();
    return true;
}

void UploadWorker::Join() {
    if (thread_.joinable()) thread_.join();
}

void UploadWorker::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!cancelled_ && !finishing_ && queued_.empty()) {
            workerWaiting_ = true;
            workQueued_.wait(lock, [this] { return cancelled_ || finishing_ || !queued_.empty(); });
            workerWaiting_ = false;
        }
        // Finishing ends the loop only once the queue is empty; cancelling ends it at once.
        if (cancelled_ || queued_.empty()) return;
        Block block = std::move(queued_.front());
        queued_.pop_front();
        if (!failed_) {
            // Hashing runs unlocked so that the owner can queue and take blocks meanwhile; this
            // block has already left the queue.
            lock.unlock();
            const bool hashed = hasher_.HashData(block.bytes.get(), block.size);
            lock.lock();
            if (!hashed) failed_ = true;
        }
        // A failed file's later blocks are dropped unhashed; the owner
        // learns of the failure when it next needs a block or finishes.
        free_.push_back(std::move(block));
        if (ownerWaiting_ || failed_) blockFreed_.notify_one();
    }
}
