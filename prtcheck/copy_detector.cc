// The printer data file reader and the diagnostic output; see copy_detector.h.
#include "prtcheck/copy_detector.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/evp.h>

#include "codec/printer_record.h"
#include "platform/debug_output.h"
#include "platform/files.h"
#include "platform/prefix.h"
#include "platform/registry.h"
#include "prtcheck/stored_settings.h"
#include "prtcheck/text_rules.h"

namespace prtcheck {
namespace {

constexpr int kLogLevel = 4;
constexpr const char* kSourceName = "CopyDetector";
constexpr std::size_t kChunkSize = 256;

int debugLevel = 0;  // library-wide; see ReadDebugLevel

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// The record key, rebuilt four bytes at a time from its stored form.
void CopyRecordKey(unsigned char key[16]) {
    for (std::size_t i = 0; i < 16; i += 4) {
        for (std::size_t j = i; j < i + 4; ++j) key[j] = kStoredRecordKey[j] ^ StoredKeyMask(j);
    }
}

// Sequential reads of a data file through one buffer. Reading a field either
// delivers all its bytes or reports that the file ended (or failed).
class DatReader {
public:
    explicit DatReader(const std::string& path) : file_(path) {}

    // Only a regular file counts as open; anything else (a folder, a FIFO
    // that would block) counts as not openable.
    bool IsOpen() const { return file_.IsRegular(); }

    bool Read(unsigned char* out, std::size_t size) {
        while (size > 0) {
            if (at_ == end_ && !Fill()) return false;
            const std::size_t n = std::min(size, end_ - at_);
            std::memcpy(out, buffer_.data() + at_, n);
            at_ += n;
            out += n;
            size -= n;
        }
        return true;
    }

private:
    bool Fill() {
        const platform::Result<std::size_t> n = file_.Read(buffer_.data(), buffer_.size());
        if (!n || *n == 0) return false;
        at_ = 0;
        end_ = *n;
        return true;
    }

    platform::ReadOnlyFile file_;
    std::vector<unsigned char> buffer_ = std::vector<unsigned char>(64 * 1024);  // not on the caller's stack
    std::size_t at_ = 0;
    std::size_t end_ = 0;
};

// The length of the key text's prefix: up to the end of its first run of
// digits when a non-digit follows that run; 0 when there is no prefix.
std::size_t PrefixLength(const char* key) {
    std::size_t i = 0;
    while (key[i] != '\0' && !IsDecimalDigit(key[i])) ++i;
    if (key[i] == '\0') return 0;
    while (IsDecimalDigit(key[i])) ++i;
    return key[i] == '\0' ? 0 : i;
}

bool RecordMatches(const char* key, std::string_view prefix, const char* model) {
    if (EqualsIgnoringCase(key, model)) return true;
    if (prefix.empty()) return false;
    if (EqualsIgnoringCase(prefix, model)) return true;
    // The digit test looks at the position of the prefix's length from the
    // model's start, wherever the prefix was found.
    return std::string_view(model).find(prefix) != std::string_view::npos && !IsDecimalDigit(model[prefix.size()]);
}

// DecryptChunked through a context of the caller's, so that a scan of many
// records makes one context, not one per record.
void DecryptChunkedWith(EVP_CIPHER_CTX* context, std::size_t length, const unsigned char* in, unsigned char* out,
                        const unsigned char* key) {
    static const unsigned char kZeroIv[16] = {};
    for (std::size_t offset = 0; offset < length; offset += kChunkSize) {
        const std::size_t chunk = std::min(kChunkSize, length - offset);
        const std::size_t whole = chunk - chunk % 16;
        bool done = whole == 0;
        int written = 0;
        if (!done && context &&
            EVP_DecryptInit_ex(context, EVP_aes_128_cbc(), nullptr, key, kZeroIv) == 1 &&
            EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
            EVP_DecryptUpdate(context, out + offset, &written, in + offset, static_cast<int>(whole)) == 1 &&
            static_cast<std::size_t>(written) == whole) {
            done = true;
        }
        if (!done) std::memset(out + offset, 0, whole);
        std::memcpy(out + offset + whole, in + offset + whole, chunk - whole);
    }
}

// iDecodeDatRecord through a context of the caller's.
int DecodeRecord(EVP_CIPHER_CTX* context, const unsigned char* payload, unsigned char* recordArea) {
    unsigned char key[16];
    CopyRecordKey(key);
    unsigned char work[kDatPayloadSize];
    DecryptChunkedWith(context, sizeof work, payload, work, key);
    OPENSSL_cleanse(key, sizeof key);
    return printer_record::DecodePayload(work, recordArea) ? 0 : -2;
}

}  // namespace

// The printer records of one data file in order, each read and decrypted once
// through one cipher context.
class DatScan {
public:
    explicit DatScan(const std::string& path) : file_(path) {}

    // False when the file is not open; otherwise reads the record count
    // (false-free: a file too short for it is damaged at the first Next).
    bool Open() {
        if (!file_.IsOpen()) return false;
        unsigned char field[printer_record::kCountSize];
        if (file_.Read(field, sizeof field)) {
            count_ = printer_record::ReadInt32(field);
        } else {
            damaged_ = true;
        }
        return true;
    }

    // The next printer record into `record`: kDatFound, or kDatNotFound when
    // N records were read, or kDatDamaged.
    int Next(unsigned char* record) {
        if (damaged_) return kDatDamaged;
        unsigned char field[printer_record::kTypeSize];
        unsigned char payload[kDatPayloadSize];
        while (examined_ < count_) {
            // The file ending before N printer records is a damaged file.
            if (!file_.Read(field, sizeof field) || !file_.Read(payload, sizeof payload)) return Damaged();
            const printer_record::RecordKind kind = printer_record::KindOf(printer_record::ReadInt32(field));
            if (kind == printer_record::RecordKind::kFiller) continue;
            if (kind == printer_record::RecordKind::kDamaged) return Damaged();
            if (DecodeRecord(context_.get(), payload, record) != 0) return Damaged();
            ++examined_;
            return kDatFound;
        }
        return kDatNotFound;
    }

private:
    int Damaged() {
        damaged_ = true;
        return kDatDamaged;
    }

    DatReader file_;
    CipherContext context_{EVP_CIPHER_CTX_new()};
    std::int32_t count_ = 0;
    std::int32_t examined_ = 0;
    bool damaged_ = false;
};

namespace {

// The model name of a decoded record as a NUL-terminated text.
struct ModelText {
    explicit ModelText(const unsigned char* record) { std::memcpy(text, record, printer_record::kModelNameSize); }
    char text[printer_record::kModelNameSize + 1] = {};
};

// The normalized look-up key and its prefix (see RecordMatches).
struct LookupKey {
    explicit LookupKey(const char* name) {
        CopyCut(text, sizeof text, name);
        NormalizeName(text);
        prefix = std::string_view(text, PrefixLength(text));
    }
    bool Matches(const unsigned char* record) const { return RecordMatches(text, prefix, ModelText(record).text); }

    char text[kTextAreaSize] = {};
    std::string_view prefix;
};

}  // namespace

void NormalizeName(char* text) {
    if (text == nullptr) return;
    char* to = text;
    for (const char* from = text; *from != '\0'; ++from) {
        char c = *from;
        if (c == ' ') continue;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        *to++ = c;
    }
    *to = '\0';
}

int iGetPrinterInfoFile_PrtFile(std::string& path, const char* fileName) {
    path.clear();
    const std::string name = fileName != nullptr ? fileName : "";
    std::string first;
    if (const std::optional<std::string> common = platform::KnownFolder(platform::kCsidlCommonAppData)) {
        const std::optional<std::string> folder = platform::AppendPath(*common, "Dovrane\\PrtDAT");
        const std::optional<std::string> file = folder ? platform::AppendPath(*folder, name) : std::nullopt;
        if (file) {
            first = *file;
        } else if (folder) {
            first = *folder + "/" + name;  // cannot be formed: named in the log as given
        }
        if (file && platform::PathExists(*file)) {
            path = *file;
            PrtCheckLog("iGetPrinterInfoFile_PrtFile", kSourceName, __LINE__, kLogLevel,
                        "iGetPrinterInfoFile_PrtFile ::  cpDatFileName = [%s]", path.c_str());
            return kDatFound;
        }
    }
    PrtCheckLog("iGetPrinterInfoFile_PrtFile", kSourceName, __LINE__, kLogLevel,
                "iGetPrinterInfoFile_PrtFile :: programdata에 파일 없음 !! dat File path = [%s]", first.c_str());
    const std::optional<std::string> second = platform::AppendPath(platform::SystemDirectory(), name);
    if (!second) return kDatMissing;
    path = *second;
    return platform::PathExists(path) ? kDatFound : kDatMissing;
}

int iFindPrinterInDatFile(const char* name, unsigned char* recordArea, const char* fileName) {
    const LookupKey key(name);
    std::string path;
    if (iGetPrinterInfoFile_PrtFile(path, fileName) == kDatMissing) return kDatMissing;
    DatScan scan(path);
    if (!scan.Open()) return kDatMissing;
    unsigned char record[kDatRecordAreaSize];
    for (;;) {
        const int read = scan.Next(record);
        if (read != kDatFound) return read;
        if (recordArea != nullptr) std::memcpy(recordArea, record, sizeof record);
        if (key.Matches(record)) return kDatFound;
    }
}

DatFileLookup::DatFileLookup(std::string fileName, std::size_t maxKeptRecords)
    : fileName_(std::move(fileName)), maxKeptRecords_(maxKeptRecords) {}

DatFileLookup::~DatFileLookup() = default;

int DatFileLookup::Find(const char* name, unsigned char* recordArea) {
    if (!opened_) {
        opened_ = true;
        std::string path;
        if (iGetPrinterInfoFile_PrtFile(path, fileName_.c_str()) == kDatMissing) {
            end_ = kDatMissing;
        } else {
            scan_ = std::make_unique<DatScan>(path);
            if (!scan_->Open()) end_ = kDatMissing;
        }
    }
    if (end_ == kDatMissing) return kDatMissing;

    const LookupKey key(name);
    for (const Record& record : records_) {
        if (key.Matches(record.data())) return CopyRecord(record.data(), recordArea);
    }
    while (!end_) {
        Record record;
        const int read = scan_->Next(record.data());
        if (read != kDatFound) {
            end_ = read;
        } else if (records_.size() < maxKeptRecords_) {
            records_.push_back(record);
        } else {
            // Past what is kept, each look-up reads the file again, as one
            // look-up alone would.
            scan_.reset();
            records_.clear();
            end_ = kDatTooManyToKeep;
        }
        if (read == kDatFound && key.Matches(record.data())) return CopyRecord(record.data(), recordArea);
    }
    if (end_ == kDatTooManyToKeep) return iFindPrinterInDatFile(name, recordArea, fileName_.c_str());
    // As a scan leaves it: the area holds the last record read.
    if (!records_.empty()) CopyRecord(records_.back().data(), recordArea);
    return *end_;
}

int DatFileLookup::CopyRecord(const unsigned char* record, unsigned char* recordArea) {
    if (recordArea != nullptr) std::memcpy(recordArea, record, kDatRecordAreaSize);
    return kDatFound;
}

int iDecodeDatRecord(const unsigned char* payload, unsigned char* recordArea) {
    const CipherContext context(EVP_CIPHER_CTX_new());
    return DecodeRecord(context.get(), payload, recordArea);
}

void DecryptChunked(std::size_t length, const unsigned char* in, unsigned char* out, const unsigned char* key) {
    const CipherContext context(EVP_CIPHER_CTX_new());
    DecryptChunkedWith(context.get(), length, in, out, key);
}

void ReadDebugLevel() {
    const std::optional<std::uint32_t> value =
        platform::RegistryReadDword(platform::RegistryHive::CurrentUser, "SOFTWARE\\Dovrane\\DvZelBroker\\Debug", "DbgLog");
    if (value && static_cast<std::int32_t>(*value) > 0) debugLevel = static_cast<int>(*value);
}

int DebugLevel() { return debugLevel; }

void PrtCheckLog(const char* function, const char* sourceFile, int line, int level, const char* format, ...) {
    if (debugLevel == 0 || debugLevel < level) return;
    char message[4096];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    char prefix[kTextAreaSize];
    std::snprintf(prefix, sizeof prefix, "%35s()[L%05d]", function, line);
    // "%s %s\t\t||%s@%s\n", kept to 4095 bytes like the message.
    std::string text = std::string(prefix) + " " + message + "\t\t||" + sourceFile + "@DvZelBroker\n";
    if (text.size() > sizeof message - 1) text.resize(sizeof message - 1);
    platform::DebugOutput(text);
}

}  // namespace prtcheck
