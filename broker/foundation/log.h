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
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform {
class CrossProcessLock;
}

enum class LogDestination { None, Debugger, File, Console };

struct LogSettings {
    LogDestination destination = LogDestination::None;
    std::string folder;  // the log folder; used by the file destination only
    std::chrono::milliseconds lockTimeout{5000};
};

// Reads "DbgLog" and, for the file destination, finds and creates the log
// folder under the common application-data folder.
LogSettings ReadLogSettings();

class DiagnosticLog {
public:
    static constexpr const char* kProgramTag = "DvZelBroker";
    static constexpr const char* kLockName = "Global\\DovraneDvZelBrokerLogMutex";
    static constexpr std::size_t kMaxEntryUnits = 4095;  // without the terminator
    static constexpr std::size_t kMaxFileNameUnits = 259;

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
    void WriterLoop();
    void AppendToFile(const std::u16string& line);

    std::atomic<LogDestination> destination_{LogDestination::None};
    std::string folder_;
    std::chrono::milliseconds lockTimeout_{5000};

    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<std::u16string> queue_;
    std::atomic<bool> running_{false};
    std::thread writer_;
    std::unique_ptr<platform::CrossProcessLock> logLock_;  // touched by the writer only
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
