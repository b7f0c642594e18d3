// Diagnostic log. BrokerLog runs on any thread; the writer thread owns the
// file and the cross-process lock; the queue is guarded by queueMutex_.
#include "broker/foundation/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/files.h"
#include "platform/prefix.h"
#include "platform/process_lock.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

constexpr const char* kDebugKey = "SOFTWARE\\Dovrane\\DvZelBroker\\Debug";
constexpr const char* kDebugValue = "DbgLog";
constexpr const char* kLogSubFolder = "Dovrane\\log";
// The source name of the lines the log writes about itself.
constexpr const char* kLogSource = "log";
// Room kept below a day file's limit for the line that says it is reached.
constexpr std::uint64_t kCapNoticeRoom = 1024;

// printf into a string of exactly the needed size.
std::string FormatV(const char* format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    int needed = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (needed <= 0) return {};
    std::string text(static_cast<std::size_t>(needed), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    return text;
}

// "[DvZelBroker]::<function> message     [source (lineL)]". Concatenated
// rather than formatted, so that a message holding a NUL byte is not cut
// there.
std::string MakeLine(const char* function, const char* source, int line, const std::string& message) {
    std::string text;
    text.reserve(message.size() + 64);
    text.append("[").append(DiagnosticLog::kProgramTag).append("]::<").append(function).append("> ");
    text.append(message).append("     [").append(source).append(" (").append(std::to_string(line)).append("L)]");
    return text;
}

// `text` with every character that could end or rewrite a line in a log
// viewer escaped: C0 controls and DEL (\r, \n, \t, else \xNN), and, spelt in
// UTF-8, the C1 controls (NEL among them) and U+2028/U+2029 (\uNNNN). Other
// bytes, also those of invalid UTF-8, pass unchanged (the UTF-16 conversion
// turns the invalid ones into U+FFFD). A backslash is not escaped, so that
// Windows paths stay readable; the escapes are for safety, not reversible.
std::string EscapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char hex[8];
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const auto next = [&](std::size_t ahead) {
            return i + ahead < text.size() ? static_cast<unsigned char>(text[i + ahead]) : 0;
        };
        if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        } else if (byte == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) {
            std::snprintf(hex, sizeof hex, "\\u%04X", next(1));
            out += hex;
            i += 1;
        } else if (byte == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9)) {
            out += next(2) == 0xa8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

// The UTF-16 form of a file name's Windows form fits the file name area.
bool FileNameFits(const std::string& path) {
    const std::optional<std::string> windowsForm = platform::ToWindowsPath(path);
    return windowsForm && platform::Utf8ToUtf16(*windowsForm).size() <= DiagnosticLog::kMaxFileNameUnits;
}

}  // namespace

// A log file open for one batch: its name, the open file (closed when the
// open failed or the name does not fit) and its size.
struct DiagnosticLog::DayFile {
    std::string name;
    platform::OutputFile file;
    std::uint64_t size = 0;
};

LogSettings ReadLogSettings() {
    LogSettings settings;
    auto level = platform::RegistryReadDword(platform::RegistryHive::CurrentUser, kDebugKey, kDebugValue);
    if (!level) return settings;
    switch (*level) {
    case 1:
        settings.destination = LogDestination::Debugger;
        break;
    case 3:
        settings.destination = LogDestination::Console;
        break;
    case 2: {
        settings.destination = LogDestination::File;
        auto appData = platform::KnownFolder(platform::kCsidlCommonAppData);
        auto folder = appData ? platform::AppendPath(*appData, kLogSubFolder) : std::nullopt;
        if (folder) {
            // A failure here shows up as lines that cannot be appended.
            (void)platform::CreateFolders(*folder, platform::kDefaultFolder);
            settings.folder = *folder;
        }
        break;
    }
    default:
        break;
    }
    return settings;
}

DiagnosticLog::DiagnosticLog() = default;

DiagnosticLog::~DiagnosticLog() { Stop(); }

void DiagnosticLog::Start(const LogSettings& settings) {
    Stop();
    folder_ = settings.folder;
    lockTimeout_ = settings.lockTimeout;
    maxFileBytes_ = settings.maxFileBytes;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        maxQueuedLines_ = settings.maxQueuedLines;
    }
    if (settings.destination == LogDestination::File) {
        platform::Result<platform::CrossProcessLock> lock = platform::CrossProcessLock::Open(kLockName);
        if (lock) {
            logLock_ = std::make_unique<platform::CrossProcessLock>(std::move(*lock));
        } else {
            logLock_.reset();
            Enqueue(MakeLine("DiagnosticLog::Start", kLogSource, __LINE__,
                             Format("log lock %s not used (%s): the log is written without it",
                                    platform::CrossProcessLock::FilePath(kLockName).c_str(),
                                    lock.error().text().c_str())));
        }
        running_.store(true);
        writer_ = std::thread(&DiagnosticLog::WriterLoop, this);
    }
    destination_.store(settings.destination, std::memory_order_release);
}

void DiagnosticLog::Stop() {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        running_.store(false);
    }
    queueChanged_.notify_all();
    if (writer_.joinable()) writer_.join();
}

void DiagnosticLog::Deliver(std::string line) {
    switch (destination_.load(std::memory_order_acquire)) {
    case LogDestination::File:
        Enqueue(line);
        break;
    case LogDestination::Console:
        platform::ConsoleOutput(EscapeControls(line));
        break;
    case LogDestination::Debugger:
        platform::DebugOutput(EscapeControls(line));
        break;
    case LogDestination::None:
        break;
    }
}

void DiagnosticLog::Enqueue(const std::string& line) {
    std::u16string wide = platform::Utf8ToUtf16(EscapeControls(line));
    // The entry is cut at this length anyway; cutting here bounds the queue.
    if (wide.size() > kMaxEntryUnits) wide.resize(kMaxEntryUnits);
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (queue_.size() >= maxQueuedLines_) {
            ++overflowed_;
            return;
        }
        queue_.push_back(std::move(wide));
    }
    queueChanged_.notify_all();
}

void DiagnosticLog::WriterLoop() {
    std::unique_lock<std::mutex> lock(queueMutex_);
    for (;;) {
        queueChanged_.wait(lock, [this] { return !queue_.empty() || !running_.load(); });
        if (queue_.empty()) return;  // stopped and drained
        // Lines refused by the full queue all came after the ones in it.
        std::deque<std::u16string> batch;
        batch.swap(queue_);
        const std::size_t overflowed = std::exchange(overflowed_, 0);
        lock.unlock();
        WriteBatch(batch, overflowed);
        lock.lock();
    }
}

void DiagnosticLog::WriteBatch(const std::deque<std::u16string>& batch, std::size_t overflowed) {
    // Without a usable lock file the log is written unlocked (see the header).
    const bool useLock = logLock_ != nullptr;
    if (useLock && !logLock_->Lock(lockTimeout_)) {
        lockDropped_ += batch.size();
        overflowUnreported_ += overflowed;
        return;
    }
    DayFile day;
    if (lockDropped_ > 0) {
        AppendEntry(day, platform::Utf8ToUtf16(MakeLine(
                             "LogWriterThread", kLogSource, __LINE__,
                             Format("log lines dropped: %zu (the log lock was held elsewhere for more than %lld ms)",
                                    lockDropped_, static_cast<long long>(lockTimeout_.count())))));
        lockDropped_ = 0;
    }
    for (const std::u16string& line : batch) AppendEntry(day, line);
    overflowed += std::exchange(overflowUnreported_, 0);
    if (overflowed > 0) {
        std::size_t bound = 0;
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            bound = maxQueuedLines_;
        }
        AppendEntry(day, platform::Utf8ToUtf16(MakeLine(
                             "LogWriterThread", kLogSource, __LINE__,
                             Format("log lines dropped: %zu (more than %zu lines were waiting to be written)",
                                    overflowed, bound))));
    }
    (void)day.file.Close();
    if (useLock) logLock_->Unlock();
}

void DiagnosticLog::AppendEntry(DayFile& day, const std::u16string& line) {
    platform::LocalTime now = platform::NowLocal();
    std::string fileName = Format("%s/Broker_%04d%02d%02d.log", folder_.c_str(), now.year, now.month, now.day);
    if (cappedFile_ == fileName) return;
    if (fileName != day.name) {
        // A new day's file, or the first line of the batch. A name that does
        // not fit, or a file that is not this user's own, is not written.
        day.name = fileName;
        (void)day.file.Close();
        day.size = 0;
        if (FileNameFits(fileName)) {
            if (platform::Result<platform::OwnFileForAppend> opened =
                    platform::OpenOwnFileForAppend(fileName, platform::kOwnerOnlyFile)) {
                day.file = std::move(opened->file);
                day.size = opened->size;
            }
        }
    }
    if (!day.file.is_open()) return;

    const std::u16string timePrefix = platform::Utf8ToUtf16(
        Format("%02d:%02d:%02d | [%d] | ", now.hour, now.minute, now.second, platform::CurrentProcessId()));
    std::u16string entry = timePrefix + line + u"\r\n";
    if (entry.size() > kMaxEntryUnits) entry.resize(kMaxEntryUnits);  // cut, and so without its line end
    std::string bytes = platform::Utf16LeBytes(entry);

    if (day.size + bytes.size() + kCapNoticeRoom > maxFileBytes_) {
        // The day's file is full: one line says so, nothing more is added.
        // Another process, or this one started again, may add its own line;
        // the notice is written only while it fits, so the file stays within
        // the limit.
        cappedFile_ = fileName;
        bytes = platform::Utf16LeBytes(
            timePrefix +
            platform::Utf8ToUtf16(MakeLine(
                "LogWriterThread", kLogSource, __LINE__,
                Format("log file full: it has reached its limit of %llu bytes, later lines of this day are dropped",
                       static_cast<unsigned long long>(maxFileBytes_)))) +
            u"\r\n");
        if (day.size + bytes.size() > maxFileBytes_) return;
    }
    if (day.file.Write(bytes.data(), bytes.size())) day.size += bytes.size();
}

DiagnosticLog& TheLog() {
    static DiagnosticLog* log = new DiagnosticLog();  // never destroyed, see the header
    return *log;
}

void SetupBrokerLog() {
    LogSettings settings = ReadLogSettings();
    TheLog().Start(settings);
    if (settings.destination == LogDestination::File) {
        static bool registered = false;
        if (!registered) {
            registered = true;
            std::atexit([] { TheLog().Stop(); });
        }
    }
}

void BrokerLog(const char* function, const char* source, int line, const char* format, ...) {
    DiagnosticLog& log = TheLog();
    if (!log.enabled()) return;
    va_list args;
    va_start(args, format);
    std::string message = FormatV(format, args);
    va_end(args);
    log.Deliver(MakeLine(function, source, line, message));
}
