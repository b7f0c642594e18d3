// One file's writes and hash on a thread of its own; see upload_worker.h.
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

bool UploadWorker::Start() {
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

bool UploadWorker::Append(const void* data, std::size_t length) {
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        if (!filling_.bytes && !TakeBlock()) return false;
        const std::size_t room = kBlockBytes - filling_.size;
        const std::size_t take = length < room ? length : room;
        std::memcpy(filling_.bytes.get() + filling_.size, bytes, take);
        filling_.size += take;
        taken_ += take;
        bytes += take;
        length -= take;
        if (filling_.size == kBlockBytes && !HandOver()) return false;
    }
    return true;
}

bool UploadWorker::Finish() {
    const auto start = Clock::now();
    bool handedOver = true;
    if (filling_.bytes && filling_.size > 0) handedOver = HandOver();
    {
        std::lock_guard lock(mutex_);
        finishing_ = true;
    }
    workQueued_.notify_one();
    Join();
    waits_.finishMs = MillisecondsSince(start);
    std::lock_guard lock(mutex_);
    return handedOver && failure_ == Failure::None;
}

void UploadWorker::Cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    workQueued_.notify_one();
    Join();
}

void UploadWorker::HoldWrites(const std::function<void(std::uint64_t unwritten)>& query) {
    std::lock_guard lock(mutex_);
    query(taken_ - written_);
}

UploadWorker::Failure UploadWorker::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

int UploadWorker::writeError() const {
    std::lock_guard lock(mutex_);
    return writeError_;
}

bool UploadWorker::TakeBlock() {
    std::unique_lock lock(mutex_);
    const auto available = [this] { return failure_ != Failure::None || !free_.empty() || blocks_ < kBlocks; };
    if (!available()) {
        const auto start = Clock::now();
        blockFreed_.wait(lock, available);
        const double waited = MillisecondsSince(start);
        ++waits_.count;
        waits_.totalMs += waited;
        if (waited > waits_.longestMs) waits_.longestMs = waited;
    }
    if (failure_ != Failure::None) return false;
    if (!free_.empty()) {
        filling_ = std::move(free_.back());
        free_.pop_back();
    } else {
        ++blocks_;
        lock.unlock();
        filling_.bytes.reset(new char[kBlockBytes]);
    }
    filling_.size = 0;
    return true;
}

bool UploadWorker::HandOver() {
    {
        std::lock_guard lock(mutex_);
        if (failure_ != Failure::None) return false;
        queued_.push_back(std::move(filling_));
    }
    filling_ = Block{};
    workQueued_.notify_one();
    return true;
}

void UploadWorker::Join() {
    if (thread_.joinable()) thread_.join();
}

void UploadWorker::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        workQueued_.wait(lock, [this] { return cancelled_ || finishing_ || !queued_.empty(); });
        if (cancelled_ || queued_.empty()) return;
        Block block = std::move(queued_.front());
        queued_.pop_front();
        if (failure_ == Failure::None) {
            // Written under the lock: see HoldWrites.
            if (!file_.Write(block.bytes.get(), block.size)) {
                failure_ = Failure::Write;
                writeError_ = errno;
            } else {
                written_ += block.size;
                lock.unlock();
                const bool hashed = hasher_.HashData(block.bytes.get(), block.size);
                lock.lock();
                if (!hashed) failure_ = Failure::Hash;
            }
        }
        // A failed file's later blocks are dropped unwritten; the owner
        // learns of the failure when it next needs a block or finishes.
        free_.push_back(std::move(block));
        blockFreed_.notify_one();
    }
}
