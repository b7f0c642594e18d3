// The session's file receiver.
//
// A page uploads each document as file_start, binary frames and file_end. The
// receiver writes the bytes into the session's private folder
// drive_c/ProgramData/Dovrane/temp/dv_<uuid> (mode 0700, files 0600), hashes
// them as they arrive (nothing of a file is kept in memory), and accepts a
// file only when its SHA-256 matches what the page announced and, when a size
// was announced, its size too. It keeps a record of every file it opened, in
// arrival order, with its local path and whether it was verified.
//
// A page may upload without end, so the receiver keeps a reserve of the file
// system that holds the session folder free (DiskReserve): a file whose
// announced size would eat into it is refused at its start, and so is each
// write that would. A write that fails, for this or any other reason, removes
// the partial file at once. The reserve counts inodes too, since empty files
// and folders use them up while every byte stays free: no folder or file is
// made while fewer than a share of the file system's inodes are free. A
// session also keeps at most kMaxFolders folders and kMaxFiles file records,
// so that neither its folders nor its records in memory grow without end.
//
// A file's chunks are written and hashed on the calling thread as they
// arrive while the file stays within kInlineBytes. From the chunk that takes
// it beyond, its bytes go, in order, into the blocks of an UploadWorker of
// the file's own (upload_worker.h): each block is written on the calling
// thread as it fills and hashed on the worker's thread while the caller
// receives the next ones. The disk reserve is still checked on the calling
// thread for each chunk, counting the bytes of the block not written yet. A
// failed write is reported by the chunk that filled its block, or by
// FinishWrites (and EndFile) for the last block; a failed hash step on the
// worker by the next WriteChunk or FinishWrites; each with the same text as
// on the calling thread, and the partial file is removed then. Small files
// thus never start a thread, and a large one is verified only once every
// byte is written and hashed.
//
// Each session record owns one receiver; it is used on the service thread
// only and has no lock: only its worker's queue is shared, under the
// worker's lock, and the hash belongs to the worker while it runs.
// What can fail returns a Result whose error text is the one the page is
// told. Cleanup(), and the destructor when Cleanup() has not run since
// a folder was made, stop and join a running worker, close any open file and
// remove the session's files and every folder made for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "broker/files/sha256_hasher.h"
#include "broker/files/upload_worker.h"
#include "platform/disk_space.h"
#include "platform/files.h"
#include "platform/output_files.h"

// How much of the file system that holds the session folder uploads must
// leave free: `percent` of the file system's size, but never more than
// `maxBytes`. The default keeps a large disk 1 GiB away from full and a small
// one 5 % away, so that the broker's log, the runtime and the rest of the
// machine can still write however much pages upload. Of the file system's
// inodes `inodePercent` stay free, since empty files and folders cost none of
// its bytes.
struct DiskReserve {
    std::uint64_t maxBytes = std::uint64_t{1} << 30;
    std::uint32_t percent = 5;
    std::uint32_t inodePercent = 5;

    // The reserve on a file system of `totalBytes`.
    std::uint64_t For(std::uint64_t totalBytes) const;
    // The inodes to keep free on a file system of `totalInodes` (0 on one
    // that has no fixed number of them).
    std::uint64_t InodesFor(std::uint64_t totalInodes) const;
};

struct ReceivedFile {
    std::string name;          // as given in file_start
    std::string expectedHash;  // as given in file_start; may be empty
    std::string path;          // the full local path: the session folder, '/', name
    std::uint32_t size = 0;    // announced size in bytes; 0 when none was announced
    std::uint32_t received = 0;  // bytes taken so far; all written and hashed once EndFile returns
    bool verified = false;     // set by a successful EndFile
};

class DvFileReceiver {
public:
    enum class State : std::int32_t { Idle = 0, Receiving = 1, Verified = 3, Failed = 4 };

    // The bytes of a file up to this many are written and hashed by the
    // caller of WriteChunk one chunk at a time; beyond, written a block at a
    // time and hashed by the file's worker thread.
    static constexpr std::uint32_t kInlineBytes = 256 * 1024;
    // Folders that Initialize makes before a Cleanup, and records of received
    // files a session holds (failed or verified).
    static constexpr std::size_t kMaxFolders = 64;
    static constexpr std::size_t kMaxFiles = 4096;

    DvFileReceiver();
    // For tests: a hasher that fails on demand.
    explicit DvFileReceiver(std::unique_ptr<Sha256Hasher> hasher);
    ~DvFileReceiver();
    DvFileReceiver(const DvFileReceiver&) = delete;
    DvFileReceiver& operator=(const DvFileReceiver&) = delete;

    // Creates the session's folder (and drive_c/ProgramData/Dovrane/temp
    // above it when missing) owner-only, and stores its path. Failure of the
    // protection step is logged and does not fail this. Called after each
    // accepted session token: every call makes a new folder, and the files of
    // earlier folders keep their records until Cleanup removes them all.
    // Refused, with nothing changed, as MayInitialize refuses.
    platform::Result<void> Initialize();

    // Whether Initialize may make one more folder: refused with "too many
    // sessions on this connection" when kMaxFolders were made since the last
    // Cleanup, and with "Not enough disk space" when the file system that
    // holds the session folders has fewer free inodes than the reserve keeps.
    // A file system that cannot be asked refuses nothing here (the folder's
    // creation then reports it).
    platform::Result<void> MayInitialize() const;

    // Opens a new file `name` in the session folder and starts its hash. A
    // record of that name whose upload failed is replaced (its file removed,
    // its place in the list kept); a verified file of that name is never
    // replaced. Refused while a file is being received, without a session
    // folder, for an invalid name, for a path that does not fit the 260-byte
    // limit, and with "Too many files in this session" when kMaxFiles records
    // are held and none is to be replaced. Refused with "Not enough disk
    // space" when the free space, less the announced size (0 when none),
    // would fall below the disk reserve, or the free inodes are below it;
    // nothing is created then.
    platform::Result<void> StartFile(const std::string& name, std::uint32_t size, const std::string& expectedHash);

    // Writes and hashes one binary frame's bytes, or, past kInlineBytes of
    // the file, hands them to its worker's blocks. `data` is read only after
    // the state and the size bound were checked; a file may not grow beyond
    // 32-bit byte counts. A write that would leave less than the disk reserve
    // free is refused with "Not enough disk space", announced size or not.
    // On any failure, also the worker's with earlier bytes, the partial file
    // is removed (its record stays, unverified) and the state is Failed.
    // The call may wait for the worker to free room for the bytes: at most
    // the time it takes to hash UploadWorker::kBlockBytes.
    platform::Result<void> WriteChunk(const void* data, std::size_t length);

    // Writes the worker's last block and waits until every byte WriteChunk
    // took is hashed, at most the work of UploadWorker::kMaxBytesHeld; true
    // at once when the file's bytes never left the calling thread or nothing
    // is being received. The error of a failed WriteChunk when writing or
    // hashing them failed.
    platform::Result<void> FinishWrites();

    // Finishes the writes (FinishWrites; a failure there fails this with its
    // text), closes the file and checks it against `hash` (from file_end),
    // the hash from file_start and the announced size. A close that reports
    // an error (a write-back that failed) fails the file with "CloseHandle
    // failed: " and the errno. A file that fails is deleted; its record
    // stays, unverified.
    platform::Result<void> EndFile(const std::string& hash);

    // Stops and joins a running worker, closes a file still being received,
    // deletes every received file and every folder Initialize made since the
    // last Cleanup, with whatever is in them; back to Idle.
    void Cleanup();

    // Replaces the default disk reserve; takes effect at the next StartFile.
    void SetDiskReserve(const DiskReserve& reserve) { diskReserve_ = reserve; }
    // For tests: where files are created and closed from the next StartFile
    // on; `files` must outlive the receiver.
    void SetOutputFiles(platform::OutputFiles& files) { outputFiles_ = &files; }

    State GetState() const { return state_; }
    std::string TempDir() const { return tempDir_; }
    // The path of the file being received or last received; "" when none.
    std::string CurrentFilePath() const;
    const std::vector<ReceivedFile>& Files() const { return files_; }

    // Whether `name` may name a received file: not empty, not ".", no "..",
    // none of / \ : < > | * ? " ^ and no control character (NUL included),
    // and not a device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, any case,
    // alone or with an extension).
    static bool IsValidFileName(const std::string& name);

private:
    bool SetTempDirACL();
    // The current file fails with `text`: the state is Failed.
    platform::Error Fail(std::string text);
    // Whether a chunk of `length` bytes after `received` goes to the
    // file's worker; starts it when the chunk is the first past kInlineBytes.
    bool UseWorker(std::uint64_t received, std::size_t length);
    // Stops the worker, if one runs, dropping what it has not written or
    // hashed, and takes back the hash.
    void StopWorker();
    // After the worker's write or hash step failed: stops it, removes the
    // partial file and takes over its failure.
    platform::Error TakeWorkerFailure();
    void CloseCurrentFile();
    // Closes the current file and removes it from the disk; the record stays.
    void DiscardCurrentFile();
    // Also hands the file system's answer to `answer` when given one.
    platform::Result<void> MeasureRoom(platform::DiskSpace* answer = nullptr);
    // "Not enough disk space" when the free inodes of the file system that
    // holds `path` (or that gave `space`) are below the reserve.
    platform::Result<void> CheckInodes(const std::string& path) const;
    platform::Result<void> CheckInodes(const platform::DiskSpace& space) const;
    platform::Result<void> TakeRoom(std::uint64_t length);

    State state_ = State::Idle;
    std::string tempDir_;
    std::vector<ReceivedFile> files_;
    platform::OutputFiles* outputFiles_ = &platform::OutputFiles::System();
    platform::OutputFile file_;
    std::int32_t currentIndex_ = -1;
    std::unique_ptr<Sha256Hasher> hasher_;
    // The current file's worker, once it has grown past kInlineBytes; set
    // only while Receiving. When the system would not start a thread for it,
    // that file is hashed here to its end.
    std::unique_ptr<UploadWorker> worker_;
    bool workerRefused_ = false;
    bool folderToRemove_ = false;  // the folder exists as far as we know and Cleanup has not run
    // Folders of earlier Initialize calls since the last Cleanup, oldest first.
    std::vector<std::string> earlierFolders_;
    DiskReserve diskReserve_;
    // What may still be written before the free space falls below the
    // reserve, as the file system last told it, less what was written since;
    // and how much may be written before the file system is asked again.
    std::uint64_t roomLeft_ = 0;
    std::uint64_t writtenSinceQuery_ = 0;
    std::uint64_t querySlice_ = 0;
};
