// The session's file receiver; see file_receiver.h. Service thread only,
// but for the hash that a running worker holds.
#include "broker/files/file_receiver.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

#include "broker/foundation/log.h"
#include "platform/disk_space.h"
#include "platform/prefix.h"
#include "platform/text.h"
#include "platform/uuid.h"

#define LOG_RECEIVER(function, ...) \
    BrokerLog("DvFileReceiver::" function, "DvFileReceiver", __LINE__, __VA_ARGS__)

namespace {

constexpr const char* kTempSubFolder = "Dovrane\\temp";
constexpr const char* kSessionFolderPrefix = "dv_";
constexpr const char* kNoDiskSpace = "Not enough disk space";
constexpr const char* kTooManyFolders = "too many sessions on this connection";
constexpr const char* kTooManyFiles = "Too many files in this session";
// A hash step that fails (on this thread or the worker) says so in the words
// of the other hash steps.
constexpr const char* kHashStepFailed = "BCryptHashData failed";
// Between two free-space queries a file writes at most this much, or an
// eighth of the reserve when that is less (see MeasureRoom).
constexpr std::uint64_t kMaxBytesBetweenQueries = std::uint64_t{1} << 20;

std::string ErrorCode(const char* what, int error) { return std::string(what) + std::to_string(error); }

std::string UpperHex(const Sha256Hasher::Digest& digest) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(digest.size() * 2);
    for (std::uint8_t byte : digest) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0f]);
    }
    return text;
}

// CON, PRN, AUX, NUL, COM1-COM9 and LPT1-LPT9, any case, alone or before a dot.
bool IsDeviceName(std::string_view name) {
    const std::string_view stem = name.substr(0, name.find('.'));
    std::string upper;
    for (char c : stem) upper.push_back(platform::ToUpperAscii(c));
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
           upper[3] <= '9';
}

// `percent` of `total`, without overflow for any file system size.
std::uint64_t PercentOf(std::uint64_t total, std::uint32_t percent) {
    return total / 100 * percent + total % 100 * percent / 100;
}

}  // namespace

std::uint64_t DiskReserve::For(std::uint64_t totalBytes) const {
    return std::min(PercentOf(totalBytes, percent), maxBytes);
}

std::uint64_t DiskReserve::InodesFor(std::uint64_t totalInodes) const { return PercentOf(totalInodes, inodePercent); }

DvFileReceiver::DvFileReceiver() : DvFileReceiver(MakeOpenSslSha256()) {}

DvFileReceiver::DvFileReceiver(std::unique_ptr<Sha256Hasher> hasher) : hasher_(std::move(hasher)) {}

DvFileReceiver::~DvFileReceiver() {
    // A session freed without Cleanup must not leave its files behind.
    CloseCurrentFile();
    if (folderToRemove_ || !earlierFolders_.empty() || !files_.empty()) Cleanup();
}

platform::Result<void> DvFileReceiver::MayInitialize() const {
    const std::size_t folders = earlierFolders_.size() + (folderToRemove_ ? 1 : 0);
    if (folders >= kMaxFolders) return platform::Error::Described(kTooManyFolders);
    const auto appData = platform::KnownFolder(platform::kCsidlCommonAppData);
    if (!appData) return {};
    // The folders go below Dovrane/temp, which may not exist yet.
    const auto parent = platform::AppendPath(*appData, kTempSubFolder);
    return CheckInodes(parent && platform::IsFolder(*parent) ? *parent : *appData);
}

platform::Result<void> DvFileReceiver::Initialize() {
    if (platform::Result<void> allowed = MayInitialize(); !allowed) return allowed;
    const auto appData = platform::KnownFolder(platform::kCsidlCommonAppData);
    if (!appData) return platform::Error::Described("SHGetFolderPathA failed");
    // drive_c/ProgramData/Dovrane/temp usually exists; a failure to make it
    // shows in the creation of the session folder below.
    const auto parent = platform::AppendPath(*appData, kTempSubFolder);
    if (parent) (void)platform::CreateFolders(*parent, platform::kDefaultFolder);
    const auto folder =
        parent ? platform::AppendPath(*parent, kSessionFolderPrefix + platform::NewUuid()) : std::nullopt;
    if (!folder) return platform::Error::Described(ErrorCode("CreateDirectoryA failed: ", ENAMETOOLONG), ENAMETOOLONG);
    // Created owner-only from the start, so it is never open to others.
    if (const platform::Result<void> created = platform::CreateFolder(*folder, platform::kOwnerOnlyFolder); !created) {
        return platform::Error::Described(ErrorCode("CreateDirectoryA failed: ", created.error().code()),
                                          created.error().code());
    }
    // A session may be initialized again; the folder made before is left to
    // Cleanup with the files in it, which keep their records. A file cut
    // short by this gets no more bytes.
    StopWorker();
    if (folderToRemove_) earlierFolders_.push_back(tempDir_);
    tempDir_ = *folder;
    folderToRemove_ = true;
    LOG_RECEIVER("Initialize", "DvFileReceiver::Initialize tempDir=[%s]", tempDir_.c_str());

    if (!SetTempDirACL()) {
        LOG_RECEIVER("Initialize", "DvFileReceiver::Initialize ACL 설정 실패 (계속 진행)");
    }
    state_ = State::Idle;
    return {};
}

bool DvFileReceiver::SetTempDirACL() {
    // Owner-only: the owning user (and root) only, nothing inherited from
    // the parent folder's mode.
    if (const platform::Result<void> set = platform::SetFolderMode(tempDir_, platform::kOwnerOnlyFolder); !set) {
        LOG_RECEIVER("SetTempDirACL", "DvFileReceiver::SetTempDirACL SetNamedSecurityInfo failed: %u",
                     static_cast<unsigned>(set.error().code()));
        return false;
    }
    LOG_RECEIVER("SetTempDirACL", "DvFileReceiver::SetTempDirACL OK [%s]", tempDir_.c_str());
    return true;
}

bool DvFileReceiver::IsValidFileName(const std::string& name) {
    if (name.empty() || name == "." || name.find("..") != std::string::npos) return false;
    for (char c : name) {
        const auto code = static_cast<unsigned char>(c);
        if (code < 32) return false;
        // "^" and "|" separate the paths on the runtime's command line.
        if (std::string_view("/\\:<>|*?\"^").find(c) != std::string_view::npos) return false;
    }
    return !IsDeviceName(name);
}

platform::Result<void> DvFileReceiver::StartFile(const std::string& name, std::uint32_t size,
                                                 const std::string& expectedHash) {
    if (state_ == State::Receiving) return platform::Error::Described("Already receiving a file");
    if (tempDir_.empty()) return Fail("No temp folder: the receiver was not initialized");
    if (!IsValidFileName(name)) {
        return Fail("Invalid filename: " + name);
    }
    // The name was validated above: it cannot leave the folder.
    std::string path = tempDir_ + "/" + name;
    const auto windowsPath = platform::ToWindowsPath(path);
    if (!windowsPath || windowsPath->size() + 1 > platform::kMaxPath) {
        return Fail("Path too long");
    }
    // A file of this name whose upload failed is replaced, record and all,
    // so that one failed upload does not block the launch for good.
    auto failed = std::find_if(files_.begin(), files_.end(),
                               [&name](const ReceivedFile& file) { return file.name == name && !file.verified; });
    if (failed == files_.end() && files_.size() >= kMaxFiles) return Fail(kTooManyFiles);
    // The announced size must fit above the reserve; an unannounced file
    // starts only while the reserve is intact, and each write checks again.
    platform::DiskSpace space;
    if (const platform::Result<void> room = MeasureRoom(&space); !room) return Fail(room.error().text());
    if (size > roomLeft_) return Fail(kNoDiskSpace);
    if (const platform::Result<void> inodes = CheckInodes(space); !inodes) return Fail(inodes.error().text());
    if (failed != files_.end()) (void)platform::RemoveFile(failed->path);
    file_ = platform::OutputFile();
    platform::Result<platform::OutputFile> created = outputFiles_->Create(path, platform::kOwnerOnlyFile);
    if (!created) {
        return Fail(ErrorCode("CreateFileA failed: ", created.error().code()));
    }
    file_ = std::move(created).value();
    ReceivedFile record{name, expectedHash, std::move(path), size, 0, false};
    if (failed != files_.end()) {
        *failed = std::move(record);
        currentIndex_ = static_cast<std::int32_t>(failed - files_.begin());
    } else {
        files_.push_back(std::move(record));
        currentIndex_ = static_cast<std::int32_t>(files_.size() - 1);
    }

    if (!hasher_->OpenAlgorithm()) {
        CloseCurrentFile();
        return Fail("BCryptOpenAlgorithmProvider failed");
    }
    if (!hasher_->CreateHash()) {
        CloseCurrentFile();
        return Fail("BCryptCreateHash failed");
    }
    workerRefused_ = false;
    state_ = State::Receiving;
    LOG_RECEIVER("StartFile", "DvFileReceiver::StartFile [%s] size=[%u] hash=[%s]", name.c_str(), size,
                 expectedHash.c_str());
    return {};
}

platform::Result<void> DvFileReceiver::WriteChunk(const void* data, std::size_t length) {
    if (state_ != State::Receiving || !file_.is_open()) return platform::Error::Described("Not in receiving state");
    ReceivedFile& record = files_[static_cast<std::size_t>(currentIndex_)];
    // Byte counts are 32-bit: a file may not grow past what they can hold.
    std::string failure;
    if (length > UINT32_MAX - record.received) {
        failure = ErrorCode("WriteFile failed: ", EFBIG);
    } else if (data == nullptr && length > 0) {
        failure = ErrorCode("WriteFile failed: ", EINVAL);
    } else if (const platform::Result<void> room = length > 0 ? TakeRoom(length) : platform::Result<void>(); !room) {
        failure = room.error().text();
    } else if (UseWorker(record.received, length)) {
        if (!worker_->Append(data, length)) return TakeWorkerFailure();
        record.received += static_cast<std::uint32_t>(length);
        return {};
    } else if (const platform::Result<void> written = file_.Write(data, length); !written) {
        failure = ErrorCode("WriteFile failed: ", written.error().code());
    }
    // This file cannot become valid any more: its bytes go now, not at
    // Cleanup, so that a failed upload does not hold on to disk space.
    if (!failure.empty()) {
        DiscardCurrentFile();
        return Fail(std::move(failure));
    }
    if (!hasher_->HashData(data, length)) {
        DiscardCurrentFile();
        return Fail(kHashStepFailed);
    }
    record.received += static_cast<std::uint32_t>(length);
    return {};
}

platform::Result<void> DvFileReceiver::FinishWrites() {
    if (!worker_) return {};
    if (!worker_->Finish()) return TakeWorkerFailure();
    const UploadWorker::Waits& waits = worker_->waits();
    LOG_RECEIVER("FinishWrites",
                 "DvFileReceiver::FinishWrites waited %u times for the worker, %.3f ms in all, longest %.3f ms; "
                 "its last bytes %.3f ms",
                 waits.count, waits.totalMs, waits.longestMs, waits.finishMs);
    worker_.reset();
    return {};
}

platform::Result<void> DvFileReceiver::EndFile(const std::string& hash) {
    if (state_ != State::Receiving || !file_.is_open()) return platform::Error::Described("Not in receiving state");
    if (platform::Result<void> finished = FinishWrites(); !finished) return finished;
    // A write-back that fails shows only here: the file is not what was sent.
    if (const platform::Result<void> closed = outputFiles_->Close(file_); !closed) {
        DiscardCurrentFile();
        return Fail(ErrorCode("CloseHandle failed: ", closed.error().code()));
    }
    Sha256Hasher::Digest digest{};
    if (!hasher_->FinishHash(digest)) return Fail("BCryptFinishHash failed");
    const std::string computed = UpperHex(digest);
    LOG_RECEIVER("EndFile", "DvFileReceiver::EndFile computed=[%s] expected=[%s]", computed.c_str(), hash.c_str());

    ReceivedFile& record = files_[static_cast<std::size_t>(currentIndex_)];
    std::string failure;
    if (!platform::EqualsIgnoringCase(computed, hash)) {
        failure = "SHA256 mismatch (file_end)";
    } else if (!record.expectedHash.empty() && !platform::EqualsIgnoringCase(computed, record.expectedHash)) {
        failure = "SHA256 mismatch (file_start)";
    } else if (record.size != 0 && record.size != record.received) {
        char text[80];
        std::snprintf(text, sizeof text, "Size mismatch: expected=%u received=%u", record.size, record.received);
        failure = text;
    }
    if (!failure.empty()) {
        (void)platform::RemoveFile(record.path);
        return Fail(std::move(failure));
    }
    record.verified = true;
    state_ = State::Verified;
    LOG_RECEIVER("EndFile", "DvFileReceiver::EndFile verified OK [%s]", record.path.c_str());
    return {};
}

void DvFileReceiver::Cleanup() {
    // A transfer cut short: close it first, so its file goes too.
    CloseCurrentFile();
    for (const ReceivedFile& record : files_) {
        if (!record.path.empty()) (void)platform::RemoveFile(record.path);
    }
    files_.clear();
    for (const std::string& folder : earlierFolders_) {
        (void)platform::RemoveTree(folder);
        LOG_RECEIVER("Cleanup", "DvFileReceiver::Cleanup removed [%s]", folder.c_str());
    }
    earlierFolders_.clear();
    if (!tempDir_.empty()) {
        // Whatever else is in the folder goes with it; links are not followed.
        (void)platform::RemoveTree(tempDir_);
        LOG_RECEIVER("Cleanup", "DvFileReceiver::Cleanup removed [%s]", tempDir_.c_str());
    }
    folderToRemove_ = false;
    state_ = State::Idle;
    currentIndex_ = -1;
}

std::string DvFileReceiver::CurrentFilePath() const {
    if (currentIndex_ < 0 || static_cast<std::size_t>(currentIndex_) >= files_.size()) return "";
    return files_[static_cast<std::size_t>(currentIndex_)].path;
}

platform::Error DvFileReceiver::Fail(std::string text) {
    state_ = State::Failed;
    return platform::Error::Described(std::move(text));
}

// Whether this chunk of the current file goes to its worker: every chunk
// once one runs, and the first that takes the file past kInlineBytes starts
// it. A refused thread leaves the file to this thread.
bool DvFileReceiver::UseWorker(std::uint64_t received, std::size_t length) {
    if (worker_) return true;
    if (workerRefused_ || received + length <= kInlineBytes) return false;
    worker_ = std::make_unique<UploadWorker>(file_, *hasher_);
    if (worker_->Start()) return true;
    worker_.reset();
    workerRefused_ = true;
    LOG_RECEIVER("WriteChunk", "DvFileReceiver::WriteChunk no worker thread: the file is hashed here");
    return false;
}

void DvFileReceiver::StopWorker() {
    if (!worker_) return;
    worker_->Cancel();
    worker_.reset();
}

platform::Error DvFileReceiver::TakeWorkerFailure() {
    const UploadWorker::Failure failure = worker_->failure();
    const int error = worker_->writeError();
    DiscardCurrentFile();
    return Fail(failure == UploadWorker::Failure::Write ? ErrorCode("WriteFile failed: ", error) : kHashStepFailed);
}

void DvFileReceiver::CloseCurrentFile() {
    StopWorker();
    (void)file_.Close();
    hasher_->Close();
}

void DvFileReceiver::DiscardCurrentFile() {
    CloseCurrentFile();
    (void)platform::RemoveFile(files_[static_cast<std::size_t>(currentIndex_)].path);
}

// Asks the session folder's file system afresh: roomLeft_ becomes what may be
// written before its free space falls below the reserve, less the bytes the
// worker's block holds unwritten. Other writers on the
// same file system (other sessions, other programs) go unseen until the next
// query, so a file asks again after each slice of at most 1 MiB or an eighth
// of the reserve: they can take only that much of the reserve unnoticed, and
// a 4 GiB upload costs a few thousand queries, not one per frame. An error
// when the query fails or the free space is below the reserve already.
platform::Result<void> DvFileReceiver::MeasureRoom(platform::DiskSpace* answer) {
    roomLeft_ = 0;
    writtenSinceQuery_ = 0;
    const platform::Result<platform::DiskSpace> space = platform::QueryDiskSpace(tempDir_);
    if (!space) {
        return platform::Error::Described(ErrorCode("GetDiskFreeSpaceExA failed: ", space.error().code()),
                                          space.error().code());
    }
    const std::uint64_t reserve = diskReserve_.For(space->totalBytes);
    querySlice_ = std::min(kMaxBytesBetweenQueries, reserve / 8);
    const std::uint64_t unwritten = worker_ ? worker_->unwritten() : 0;
    const std::uint64_t available = space->availableBytes > unwritten ? space->availableBytes - unwritten : 0;
    if (available < reserve) return platform::Error::Described(kNoDiskSpace, ENOSPC);
    roomLeft_ = available - reserve;
    if (answer != nullptr) *answer = *space;
    return {};
}

platform::Result<void> DvFileReceiver::CheckInodes(const std::string& path) const {
    // A query that fails refuses nothing here: MeasureRoom, or the creation
    // that follows, reports it.
    const platform::Result<platform::DiskSpace> space = platform::QueryDiskSpace(path);
    return space ? CheckInodes(*space) : platform::Result<void>{};
}

platform::Result<void> DvFileReceiver::CheckInodes(const platform::DiskSpace& space) const {
    if (space.availableInodes < diskReserve_.InodesFor(space.totalInodes)) {
        return platform::Error::Described(kNoDiskSpace, ENOSPC);
    }
    return {};
}

// Takes `length` bytes of the room for a write, asking the file system again
// when the room known is too small or the slice is used up. An error when the
// write would cross the reserve.
platform::Result<void> DvFileReceiver::TakeRoom(std::uint64_t length) {
    if (length > roomLeft_ || writtenSinceQuery_ + length > querySlice_) {
        if (platform::Result<void> measured = MeasureRoom(); !measured) return measured;
        if (length > roomLeft_) return platform::Error::Described(kNoDiskSpace, ENOSPC);
    }
    roomLeft_ -= length;
    writtenSinceQuery_ += length;
    return {};
}
