// Hashes one file's bytes on a thread of its own, so that the service thread
// can decrypt and unmask the next frames of an upload while the worker
// hashes the bytes before them. SHA-256 is the dearest step of an upload on
// a machine without SHA instructions; the worker does nothing else, so that
// it keeps pace with one core's hashing rate.
//
// The file receiver makes one when a file grows past what it handles on the
// service thread, gives it the open file and the started hash, and feeds it
// in order with Append. The bytes travel in blocks of kBlockBytes; at most
// kBlocks of them exist (kMaxBytesHeld), whether being filled, queued or
// being hashed, so memory stays flat however fast a page sends. The owner
// writes each block to the file as it fills, on its own thread, and then
// queues it for the hash: one write call per block rather than per frame,
// and a failed write is known on the owner's thread at once. When every block is taken, Append
// waits until the worker has finished one: the time it takes to hash
// kBlockBytes, under half a millisecond on one core without SHA
// instructions. The service thread waits rather than holding the page's
// input back: pausing a connection's reads spins in libwebsockets 4.1.6, and
// a backlog of its frames would grow at network speed. Finish hands over the
// last bytes and waits until all are hashed, at most kMaxBytesHeld of work;
// Cancel drops whatever is queued and waits only for the block being hashed.
//
// Threads. The owner (the receiver, on the service thread) constructs,
// feeds, finishes and destroys the object; the worker thread is started by
// Start and joined by Finish, Cancel or the destructor, so it never
// outlives the object. They share only what is under `mutex_`. The file is
// written on the owner's thread only. The hasher belongs to the worker from
// Start until Finish or Cancel returns: the owner must not touch it
// meanwhile. The block being filled is the owner's; a
// block in `queued_` or being hashed is the worker's. The worker sleeps only
// when the queue is empty and the owner only when no block is free, and
// each is woken only then, so that a steady upload costs no wake-up per
// block.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "broker/files/sha256_hasher.h"
#include "platform/files.h"

class UploadWorker {
public:
    static constexpr std::size_t kBlockBytes = 128 * 1024;
    static constexpr std::size_t kBlocks = 8;
    static constexpr std::size_t kMaxBytesHeld = kBlockBytes * kBlocks;

    // What went wrong; the first failure stops the file.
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
    // hashes itself).
    bool Start();

    // Takes `length` bytes, in order after those taken before, writing each
    // block that they fill. False once a write or a hash step has failed
    // (failure() says which): no more bytes are taken. A failed write shows
    // at once, a failed hash step at the next block boundary or at Finish.
    bool Append(const void* data, std::size_t length);

    // Writes and hands over what is left and waits until every byte taken is
    // hashed; joins the thread. False when a write or a hash step failed.
    bool Finish();

    // Drops what is queued, waits for the block being hashed and joins the
    // thread. Harmless when the thread has ended already.
    void Cancel();

    // Bytes taken but not written to the file yet: those of the block being
    // filled. Owner only.
    std::size_t unwritten() const { return filling_.size; }

    // After Append or Finish returned false: what failed, and for a failed
    // write its errno. Owner only.
    Failure failure() const;
    int writeError() const { return writeError_; }

    const Waits& waits() const { return waits_; }

private:
    struct Block {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
    };

    void Run();
    // The owner's block to fill: a free one, a new one while fewer than
    // kBlocks exist, or, when all are taken, the next one the worker frees.
    // False once a hash step has failed.
    bool TakeBlock();
    // Writes the owner's block and queues it for the worker. False when the
    // write fails or a hash step has failed.
    bool HandOver();
    void Join();

    platform::OutputFile& file_;  // written by the owner only
    Sha256Hasher& hasher_;
    std::thread thread_;
    Block filling_;  // the owner's; empty `bytes` when it has none
    Waits waits_;    // owner only
    int writeError_ = 0;  // owner only: errno of a failed write, 0 when none

    mutable std::mutex mutex_;
    std::condition_variable workQueued_;  // the worker waits for a block or the end
    std::condition_variable blockFreed_;  // the owner waits for a free block
    // Under mutex_:
    std::deque<Block> queued_;
    std::vector<Block> free_;
    std::size_t blocks_ = 0;        // blocks made, at most kBlocks
    bool workerWaiting_ = false;    // the worker sleeps on workQueued_
    bool ownerWaiting_ = false;     // the owner sleeps on blockFreed_
    bool finishing_ = false;        // hash what is queued, then end
    bool cancelled_ = false;        // end after the current block
    bool failed_ = false;           // a hash step failed
};
