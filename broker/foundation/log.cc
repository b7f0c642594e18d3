// Diagnostic log. BrokerLog runs on any thread; the writer thread owns the
// file and the cross-process lock; the queue is guarded by queueMutex_.
#include "broker/foundation/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string_view>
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

}  // namespace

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
            platform::CreateFolders(*folder, platform::kDefaultFolder);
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
    if (settings.destination == LogDestination::File) {
        logLock_ = std::make_unique<platform::CrossProcessLock>(kLockName);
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
    case LogDestination::File: {
        std::u16string wide = platform::Utf8ToUtf16(line);
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            queue_.push_back(std::move(wide));
        }
        queueChanged_.notify_all();
        break;
    }
    case LogDestination::Console:
        platform::ConsoleOutput(line);
        break;
    case LogDestination::Debugger:
        platform::DebugOutput(line);
        break;
    case LogDestination::None:
        break;
    }
}

void DiagnosticLog::WriterLoop() {
    std::unique_lock<std::mutex> lock(queueMutex_);
    for (;;) {
        queueChanged_.wait(lock, [this] { return !queue_.empty() || !running_.load(); });
        if (queue_.empty()) return;  // stopped and drained
        while (!queue_.empty()) {
            std::u16string line = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            AppendToFile(line);
            lock.lock();
        }
    }
}

void DiagnosticLog::AppendToFile(const std::u16string& line) {
    if (!logLock_ || !logLock_->valid()) return;
    if (!logLock_->Lock(lockTimeout_)) return;

    platform::LocalTime now = platform::NowLocal();
    std::string fileName = Format("%s/Broker_%04d%02d%02d.log", folder_.c_str(), now.year, now.month, now.day);
    std::u16string entry = platform::Utf8ToUtf16(
        Format("%02d:%02d:%02d | [%d] | ", now.hour, now.minute, now.second, platform::CurrentProcessId()));
    entry += line;
    entry += u"\r\n";
    if (entry.size() > kMaxEntryUnits) entry.resize(kMaxEntryUnits);  // cut, and so without its line end

    if (platform::Utf8ToUtf16(fileName).size() <= kMaxFileNameUnits) {
        platform::AppendToFile(fileName, platform::Utf16LeBytes(entry));
    }
    logLock_->Unlock();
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
    // Concatenated rather than formatted, so that a message holding a NUL
    // byte is not cut there.
    std::string text;
    text.reserve(message.size() + 64);
    text.append("[").append(DiagnosticLog::kProgramTag).append("]::<").append(function).append("> ");
    text.append(message).append("     [").append(source).append(" (").append(std::to_string(line)).append("L)]");
    log.Deliver(std::move(text));
}
