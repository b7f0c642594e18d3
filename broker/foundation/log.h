// The broker's diagnostic log.
//
// BrokerLog is the one log call of the broker, safe from every thread. The
// destination is chosen once, at set-up, from "DbgLog" under
// HKEY_CURRENT_USER\SOFTWARE\Dovrane\DvZelBroker\Debug:
//   1  the debugger output (standard error), one line each
//   2  the daily UTF-16LE file drive_c/ProgramData/Dovrane/log/Broker_YYYYMMDD.log,
//      appended by a writer thread under the cross-process lock
//   3  the console (standard output), flushed per line
//   anything else, or no value: nothing, and no thread is started.
// Callers of file logging never wait for the disk: they format, convert and
// queue. The writer drains the queue before Stop returns.
//
// Every line reaches its destination as one line: control characters in it
// (CR, LF, tab, the other C0 codes, DEL, the C1 codes and the Unicode line
// and paragraph separators) are written escaped ("\r", "\n", "\t", "\x1B",
// "\u0085", "\u2028"), so logged outside text cannot forge an entry.
//
// File logging is bounded everywhere outside text or another process could
// make it grow:
//   - the queue holds at most maxQueuedLines; later lines are counted and the
//     count is written in one line once the writer has caught up;
//   - the writer takes the whole queue as one batch and holds the lock for
//     that batch; when the lock is not had within lockTimeout, the batch is
//     dropped and one line with the count is written with the next batch;
//   - a lock file that is not safe to use (see platform/process_lock.h) is
//     not used: the log says so in one line and is written without the
//     cross-process lock, which only keeps entries of other processes from
//     interleaving; a log without it beats no log;
//   - an entry is cut at kMaxEntryUnits; a day's file stops before
//     maxFileBytes with one line saying so;
//   - the file is created 0600 and is only ever a regular file of this user
//     with one link: a link, FIFO or another user's file at its name is not
//     written (platform::OpenOwnFileForAppend).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/prefix.h"

namespace platform {
class CrossProcessLock;
}

enum class LogDestination { None, Debugger, File, Console };

struct LogSettings {
    LogDestination destination = LogDestination::None;
    std::string folder;  // the log folder; used by the file destination only
    std::chrono::milliseconds lockTimeout{5000};
    std::size_t maxQueuedLines = 4096;
    std::uint64_t maxFileBytes = std::uint64_t{64} << 20;  // per day's file
};

// Reads "DbgLog" and, for the file destination, finds and creates the log
// folder under the common application-data folder.
LogSettings ReadLogSettings();

class DiagnosticLog {
public:
    static constexpr const char* kProgramTag = "DvZelBroker";
    static constexpr const char* kLockName = "Global\\DovraneDvZelBrokerLogMutex";
    static constexpr std::size_t kMaxEntryUnits = 4095;  // without the terminator
    // Measured on the file name's Windows form (C:\ProgramData\...), which
    // must fit MAX_PATH with its terminator.
    static constexpr std::size_t kMaxFileNameUnits = platform::kMaxPath - 1;

    DiagnosticLog();
    ~DiagnosticLog();
    DiagnosticLog(const DiagnosticLog&) = delete;
    DiagnosticLog& operator=(const DiagnosticLog&) = delete;

    // Applies the settings: creates the cross-process lock and, for the file
    // destination, starts the writer thread. Call once, or again after Stop.
    void Start(const LogSettings& settings);

    // Ends file logging: the writer appends every line queued so far, then
    // ends and is joined. Harmless when not started. Never call it from the
    // writer thread.
    void Stop();

    bool enabled() const { return destination_.load(std::memory_order_acquire) != LogDestination::None; }

    // Delivers one finished line ("[tag]::<function> message     [source (nL)]").
    void Deliver(std::string line);

private:
    struct DayFile;

    void Enqueue(const std::string& line);
    void WriterLoop();
    void WriteBatch(const std::deque<std::u16string>& batch, std::size_t overflowed);
    void AppendEntry(DayFile& day, const std::u16string& line);

    std::atomic<LogDestination> destination_{LogDestination::None};
    // Set by Start while no writer runs; read by the writer.
    std::string folder_;
    std::chrono::milliseconds lockTimeout_{5000};
    std::uint64_t maxFileBytes_ = 0;

    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<std::u16string> queue_;  // guarded by queueMutex_
    std::size_t maxQueuedLines_ = 0;     // guarded by queueMutex_
    std::size_t overflowed_ = 0;         // lines refused by a full queue; guarded by queueMutex_
    std::atomic<bool> running_{false};
    std::thread writer_;

    // The writer's own. They outlive one writer (Start after Stop), so that a
    // count not yet written is written by the next one.
    std::unique_ptr<platform::CrossProcessLock> logLock_;
    std::size_t lockDropped_ = 0;         // lines dropped on lock time-outs, not yet reported
    std::size_t overflowUnreported_ = 0;  // queue overflow counted by a dropped batch
    std::string cappedFile_;              // the day's file that reached maxFileBytes_
};

// The process-wide log. It is never destroyed, so that a detached thread
// that logs late in the process's life cannot touch a dead object.
DiagnosticLog& TheLog();

// Start-up's log set-up: reads the settings, starts the process-wide log and
// registers its Stop to run at exit when the writer was started.
void SetupBrokerLog();

// Formats "[DvZelBroker]::<function> message     [source (lineL)]" and
// delivers it; returns at once when logging is off.
void BrokerLog(const char* function, const char* source, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The lines of the legacy command handler: its commands (legacy/) and its
// publisher signature check (trust/) log as "Broker::<function>".
#define LOG_BROKER(function, ...) BrokerLog("Broker::" function, "Broker", __LINE__, __VA_ARGS__)
