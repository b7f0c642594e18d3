// Writes and hashes one file's bytes on a thread of its own, so that the
// service thread can decrypt and unmask the next frames of an upload while
// the worker writes and hashes the bytes before them.
//
// The file receiver makes one when a file grows past what it handles on the
// service thread, gives it the open file and the started hash, and feeds it
// in order with Append. The bytes travel in blocks of kBlockBytes; at most
// kBlocks of them exist (kMaxBytesHeld), whether being filled, queued or
// being written, so memory stays flat however fast a page sends. When every
// block is taken, Append waits until the worker has finished one: the time
// it takes to write and hash kBlockBytes, about a quarter of a millisecond
// on one core without SHA instructions. The service thread waits rather
// than holding the page's input back: pausing a connection's reads spins in
// libwebsockets 4.1.6, and a backlog of its frames would grow at network
// speed. Finish hands over the last bytes and waits until all are written
// and hashed, at most kMaxBytesHeld of work; Cancel drops whatever is
// queued and waits only for the block being written.
//
// Threads. The owner (the receiver, on the service thread) constructs,
// feeds, finishes and destroys the object; the worker thread is started by
// Start and joined by Finish, Cancel or the destructor, so it never
// outlives the object. They share only what is under `mutex_`. The file and
// the hasher belong to the worker from Start until Finish or Cancel
// returns: the owner must not touch them meanwhile. The block being filled
// is the owner's; a block in `queued_` or being written is the worker's.
// Each write, with the count of bytes written, happens under `mutex_`, so
// that HoldWrites sees every block either on disk and counted or neither.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "broker/files/sha256_hasher.h"
#include "platform/files.h"

class UploadWorker {
public:
    static constexpr std::size_t kBlockBytes = 64 * 1024;
    static constexpr std::size_t kBlocks = 4;
    static constexpr std::size_t kMaxBytesHeld = kBlockBytes * kBlocks;

    // What went wrong on the worker; the first failure stops the file.
    enum class Failure { None, Write, Hash };

    // How long the owner waited for the worker, for the log.
    struct Waits {
        std::uint32_t count = 0;        // Append calls that found every block taken
        double totalMs = 0;             // their waits together
        double longestMs = 0;           // the longest of them
        double finishMs = 0;            // Finish, from its call until all was done
    };

    // `file` is open and `hasher` has a hash started; both must outlive the
    // worker's use of them (until Finish, Cancel or the destructor returns).
    UploadWorker(platform::OutputFile& file, Sha256Hasher& hasher);
    // Cancels what is still queued and joins the thread.
    ~UploadWorker();
    UploadWorker(const UploadWorker&) = delete;
    UploadWorker& operator=(const UploadWorker&) = delete;

    // Starts the thread; false when the system refuses one (the owner then
    // writes and hashes itself).
    bool Start();

    // Takes `length` bytes, in order after those taken before. False once
    // the worker has failed (failure() says how): no more bytes are taken.
    // A failure shows at the latest at the next block boundary or at Finish.
    bool Append(const void* data, std::size_t length);

    // Hands over what is left and waits until every byte taken is written
    // and hashed; joins the thread. False when a write or a hash failed.
    bool Finish();

    // Drops what is queued, waits for the block being written and joins the
    // thread. Harmless when the thread has ended already.
    void Cancel();

    // Runs `query` while no block is being written, with the number of bytes
    // taken but not written yet.
    void HoldWrites(const std::function<void(std::uint64_t unwritten)>& query);

    // After Append or Finish returned false: what failed, and for a failed
    // write its errno.
    Failure failure() const;
    int writeError() const;

    const Waits& waits() const { return waits_; }

private:
    struct Block {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
    };

    void Run();
    // The owner's block to fill: a free one, a new one while fewer than
    // kBlocks exist, or, when all are taken, the next one the worker frees.
    // False once the worker has failed.
    bool TakeBlock();
    // Queues the owner's block for the worker. False once it has failed.
    bool HandOver();
    void Join();

    platform::OutputFile& file_;
    Sha256Hasher& hasher_;
    std::thread thread_;
    Block filling_;  // the owner's; empty `bytes` when it has none
    std::uint64_t taken_ = 0;  // owner only: bytes given to Append
    Waits waits_;              // owner only

    mutable std::mutex mutex_;
    std::condition_variable workQueued_;  // the worker waits for a block or the end
    std::condition_variable blockFreed_;  // the owner waits for a free block
    // Under mutex_:
    std::deque<Block> queued_;
    std::vector<Block> free_;
    std::size_t blocks_ = 0;        // blocks made, at most kBlocks
    std::uint64_t written_ = 0;     // bytes written to the file
    bool finishing_ = false;        // write what is queued, then end
    bool cancelled_ = false;        // end after the current block
    Failure failure_ = Failure::None;
    int writeError_ = 0;
};
