// The read-only registry: a parser for regedit's export format and a cache of
// parsed hives.
//
// A parsed hive is immutable and shared (shared_ptr<const Hive>); the cache
// that maps a file to its hive is guarded by one mutex, and lookups run on the
// shared hive outside it. Any thread may call any function here.
//
// The parser is strict: whatever it does not understand makes the whole file
// an empty hive, reported once (per file version) on the debugger output with
// the file and line. A half-read hive could silently miss the one value that
// mattered; an empty one with a report is easier to see and to fix.
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/debug_output.h"
#include "platform/files.h"
#include "platform/prefix.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace platform {

// A key is created after its parent and after every earlier sibling, so its
// index is larger than its parent's and sibling order is index order.
struct ParsedHive {
    struct Key {
        std::string name;                  // as spelled where first seen
        std::size_t parent = 0;            // the root is its own parent
        std::size_t height = 0;            // levels of keys below this one
        std::vector<std::size_t> subkeys;  // indexes into keys, in file order
        std::unordered_map<std::string, std::size_t> subkeyByName;       // lower-case name
        std::unordered_map<std::string, RegistryValue> valueByName;      // lower-case name
    };

    std::vector<Key> keys = std::vector<Key>(1);  // keys[0] is the hive's root
    std::unordered_multimap<std::string, std::size_t> keysByName;  // every key but the root, by exact name

    // Adds the key at `key.path`, and the keys on its way, after their
    // existing siblings; values the key already has are kept.
    void Add(const RegistryViewKey& key) {
        std::size_t at = 0;
        for (const std::string& name : key.path) {
            std::string lower = ToLowerAscii(name);
            const auto found = keys[at].subkeyByName.find(lower);
            if (found != keys[at].subkeyByName.end()) {
                at = found->second;
                continue;
            }
            const std::size_t added = keys.size();
            keys.push_back(Key{name, at, 0, {}, {}, {}});
            keys[at].subkeys.push_back(added);
            keys[at].subkeyByName.emplace(std::move(lower), added);
            at = added;
        }
        for (const auto& [name, text] : key.strings) {
            RegistryValue value;
            value.text = text;
            keys[at].valueByName.emplace(ToLowerAscii(name), std::move(value));
        }
    }

    // Fills in what follows from the finished tree: heights and the name index.
    void Index() {
        for (Key& key : keys) key.height = 0;
        keysByName.clear();
        keysByName.reserve(keys.size());
        for (std::size_t i = keys.size(); i-- > 1;) {
            Key& parent = keys[keys[i].parent];
            parent.height = std::max(parent.height, keys[i].height + 1);
            keysByName.emplace(keys[i].name, i);
        }
    }
};

namespace {

// A larger file is not a registry this system would have; refusing it bounds
// the memory and time one file can cost.
constexpr std::size_t kMaxHiveFileBytes = 64u << 20;
// Files seen with different prefixes (tests use many); past this many the
// cache starts afresh.
constexpr std::size_t kMaxCachedFiles = 64;

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";

// REG_EXPAND_SZ and REG_MULTI_SZ as hex(n) types.
constexpr unsigned kHexExpandString = 2;
constexpr unsigned kHexMultiString = 7;

using Key = ParsedHive::Key;
using Hive = ParsedHive;

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `key` split at '\'. Empty names are kept for the parser, which refuses
// them, and dropped for lookups, which forgive "A\\B" and a trailing '\'.
// HKLM\SYSTEM\CurrentControlSet is the alias of ControlSet001, as on a
// default installation, so both spellings reach the same key.
std::vector<std::string_view> KeyNames(RegistryHive hive, std::string_view key, bool dropEmpty) {
    std::vector<std::string_view> names;
    std::size_t pos = 0;
    while (!key.empty() && pos <= key.size()) {
        std::size_t end = key.find('\\', pos);
        if (end == std::string_view::npos) end = key.size();
        const std::string_view name = key.substr(pos, end - pos);
        if (!name.empty() || !dropEmpty) names.push_back(name);
        pos = end + 1;
    }
    if (hive == RegistryHive::LocalMachine && names.size() >= 2 && EqualsIgnoringCase(names[0], "SYSTEM") &&
        EqualsIgnoringCase(names[1], "CurrentControlSet")) {
        names[1] = "ControlSet001";
    }
    return names;
}

// The UTF-16LE bytes of a hex(2)/hex(7) value as 16-bit units.
std::u16string Utf16Units(const std::vector<std::uint8_t>& bytes) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        units.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    return units;
}

class Parser {
public:
    Parser(RegistryHive hive, std::string_view text) : hive_(hive) {
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t end = text.find('\n', pos);
            if (end == std::string_view::npos) end = text.size();
            std::string_view line = text.substr(pos, end - pos);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            lines_.push_back(line);
            pos = end + 1;
        }
    }

    // False with error() and errorLine() set when the text is malformed.
    bool Run() {
        if (lines_.empty() || Trim(lines_[0]) != kHeader) {
            return Fail(0, "the first line is not \"" + std::string(kHeader) + "\"");
        }
        for (index_ = 1; index_ < lines_.size(); ++index_) {
            const std::string_view line = Trim(lines_[index_]);
            if (line.empty() || line.front() == ';') continue;
            bool ok = false;
            if (line.front() == '[') {
                ok = ParseSection(line);
            } else if (line.front() == '"' || line.front() == '@') {
                ok = ParseValue(line);
            } else {
                ok = Fail(index_, "neither a section, a value nor a comment");
            }
            if (!ok) return false;
        }
        return true;
    }

    Hive TakeHive() {
        result_.Index();
        return std::move(result_);
    }
    const std::string& error() const { return error_; }
    std::size_t errorLine() const { return errorLine_ + 1; }

private:
    bool Fail(std::size_t index, std::string why) {
        errorLine_ = index;
        error_ = std::move(why);
        return false;
    }

    bool ParseSection(std::string_view line) {
        if (line.size() < 2 || line.back() != ']') return Fail(index_, "a section line must end with ']'");
        std::string_view inner = line.substr(1, line.size() - 2);
        section_ = Section::Ignored;
        if (!inner.empty() && inner.front() == '-') return true;  // a deletion: nothing to read

        const std::size_t slash = inner.find('\\');
        const std::string_view root = inner.substr(0, slash);
        const std::string_view path = slash == std::string_view::npos ? "" : inner.substr(slash + 1);
        std::optional<RegistryHive> hive;
        if (EqualsIgnoringCase(root, "HKEY_CURRENT_USER") || EqualsIgnoringCase(root, "HKCU")) {
            hive = RegistryHive::CurrentUser;
        } else if (EqualsIgnoringCase(root, "HKEY_LOCAL_MACHINE") || EqualsIgnoringCase(root, "HKLM")) {
            hive = RegistryHive::LocalMachine;
        } else if (!EqualsIgnoringCase(root, "HKEY_CLASSES_ROOT") && !EqualsIgnoringCase(root, "HKEY_USERS") &&
                   !EqualsIgnoringCase(root, "HKEY_CURRENT_CONFIG")) {
            return Fail(index_, "unknown hive \"" + std::string(root) + "\"");
        }
        const std::vector<std::string_view> names = KeyNames(hive_, path, false);
        for (std::string_view name : names) {
            if (name.empty()) return Fail(index_, "empty key name in the section");
        }
        if (hive != hive_) return true;  // the other hive's keys are not this file's

        std::size_t key = 0;
        for (std::string_view name : names) {
            std::string lower = ToLowerAscii(name);
            const auto found = result_.keys[key].subkeyByName.find(lower);
            if (found != result_.keys[key].subkeyByName.end()) {
                key = found->second;
                continue;
            }
            const std::size_t added = result_.keys.size();
            result_.keys.emplace_back();
            result_.keys.back().name = std::string(name);
            result_.keys.back().parent = key;
            result_.keys[key].subkeys.push_back(added);
            result_.keys[key].subkeyByName.emplace(std::move(lower), added);
            key = added;
        }
        section_ = Section::Open;
        currentKey_ = key;
        return true;
    }

    // A quoted text at line[pos] ('"'), with the escapes \\ and \" that
    // regedit writes; `pos` ends after the closing quote.
    bool ParseQuoted(std::string_view line, std::size_t& pos, std::string& out) {
        out.clear();
        ++pos;
        while (pos < line.size()) {
            const char c = line[pos];
            if (c == '"') {
                ++pos;
                return true;
            }
            if (c == '\\') {
                if (pos + 1 >= line.size() || (line[pos + 1] != '\\' && line[pos + 1] != '"')) {
                    return Fail(index_, "unknown escape in a quoted text");
                }
                out.push_back(line[pos + 1]);
                pos += 2;
                continue;
            }
            out.push_back(c);
            ++pos;
        }
        return Fail(index_, "a quoted text has no closing quote");
    }

    bool ParseValue(std::string_view line) {
        if (section_ == Section::None) return Fail(index_, "a value outside any section");
        std::size_t pos = 0;
        std::string name;
        if (line.front() == '@') {
            pos = 1;
        } else if (!ParseQuoted(line, pos, name)) {
            return false;
        }
        std::string_view rest = Trim(line.substr(pos));
        if (rest.empty() || rest.front() != '=') return Fail(index_, "'=' expected after the value name");
        const std::string_view data = Trim(rest.substr(1));

        RegistryValue value;
        bool remove = false;
        if (!data.empty() && data.front() == '"') {
            std::size_t end = 0;
            if (!ParseQuoted(data, end, value.text)) return false;
            if (end != data.size()) return Fail(index_, "text after the closing quote");
            value.type = RegistryType::String;
        } else if (data == "-") {
            remove = true;
        } else if (StartsWithIgnoringCase(data, "dword:")) {
            if (!ParseDword(data.substr(6), value)) return false;
        } else if (StartsWithIgnoringCase(data, "hex")) {
            if (!ParseHexValue(data.substr(3), value)) return false;
        } else {
            return Fail(index_, "unknown kind of value data");
        }

        if (section_ != Section::Open) return true;
        Key& key = result_.keys[currentKey_];
        if (remove) {
            key.valueByName.erase(ToLowerAscii(name));
        } else {
            key.valueByName.insert_or_assign(ToLowerAscii(name), std::move(value));
        }
        return true;
    }

    bool ParseDword(std::string_view digits, RegistryValue& value) {
        if (digits.size() != 8) return Fail(index_, "a dword needs exactly 8 hex digits");
        std::uint32_t number = 0;
        for (char c : digits) {
            const int d = HexDigit(c);
            if (d < 0) return Fail(index_, "a dword needs exactly 8 hex digits");
            number = (number << 4) | static_cast<std::uint32_t>(d);
        }
        value.type = RegistryType::Dword;
        value.dword = number;
        return true;
    }

    // `rest` follows "hex": ":" or "(n):", then comma-separated bytes that
    // may go on over lines ending in '\'.
    bool ParseHexValue(std::string_view rest, RegistryValue& value) {
        const std::size_t firstLine = index_;
        unsigned kind = 3;  // plain hex: is REG_BINARY
        if (!rest.empty() && rest.front() == '(') {
            const std::size_t close = rest.find(')');
            if (close == std::string_view::npos || close < 2 || close > 9) {
                return Fail(index_, "bad hex(n) value type");
            }
            kind = 0;
            for (char c : rest.substr(1, close - 1)) {
                const int d = HexDigit(c);
                if (d < 0) return Fail(index_, "bad hex(n) value type");
                kind = (kind << 4) | static_cast<unsigned>(d);
            }
            rest.remove_prefix(close + 1);
        }
        if (rest.empty() || rest.front() != ':') return Fail(index_, "':' expected after hex");

        std::string bytesText(Trim(rest.substr(1)));
        while (!bytesText.empty() && bytesText.back() == '\\') {
            bytesText.pop_back();
            if (index_ + 1 >= lines_.size()) return Fail(index_, "a continued value ends with the file");
            ++index_;
            bytesText.append(Trim(lines_[index_]));
        }

        std::vector<std::uint8_t> bytes;
        const std::string_view all = Trim(bytesText);
        std::size_t pos = 0;
        while (!all.empty() && pos <= all.size()) {
            std::size_t end = all.find(',', pos);
            if (end == std::string_view::npos) end = all.size();
            const std::string_view token = Trim(all.substr(pos, end - pos));
            const int high = token.size() == 2 ? HexDigit(token[0]) : -1;
            const int low = token.size() == 2 ? HexDigit(token[1]) : -1;
            if (high < 0 || low < 0) {
                return Fail(firstLine, "bad hex byte \"" + std::string(token) + "\"");
            }
            bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
            pos = end + 1;
        }

        if (kind == kHexExpandString || kind == kHexMultiString) {
            if (bytes.size() % 2 != 0) return Fail(firstLine, "UTF-16 value data of odd length");
            const std::u16string units = Utf16Units(bytes);
            if (kind == kHexExpandString) {
                value.type = RegistryType::ExpandString;
                value.text = Utf16ToUtf8(std::u16string_view(units).substr(0, units.find(u'\0')));
            } else {
                // The list ends at its first empty string (the double NUL).
                value.type = RegistryType::MultiString;
                std::size_t start = 0;
                while (start < units.size()) {
                    std::size_t end = units.find(u'\0', start);
                    if (end == std::u16string::npos) end = units.size();
                    if (end == start) break;
                    value.strings.push_back(Utf16ToUtf8(std::u16string_view(units).substr(start, end - start)));
                    start = end + 1;
                }
            }
        } else {
            value.type = RegistryType::Binary;
            value.bytes = std::move(bytes);
        }
        return true;
    }

    enum class Section { None, Open, Ignored };

    RegistryHive hive_;
    std::vector<std::string_view> lines_;
    std::size_t index_ = 0;
    Section section_ = Section::None;
    std::size_t currentKey_ = 0;
    Hive result_;
    std::string error_;
    std::size_t errorLine_ = 0;
};

// The file's bytes as UTF-8 text: UTF-16LE after an FF FE mark is converted,
// a UTF-8 mark is dropped. False for a UTF-16 file of odd length.
bool DecodeFile(const std::string& bytes, std::string& text) {
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        if (bytes.size() % 2 != 0) return false;
        std::u16string units;
        units.reserve(bytes.size() / 2 - 1);
        for (std::size_t i = 2; i < bytes.size(); i += 2) {
            units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                  (static_cast<unsigned char>(bytes[i + 1]) << 8)));
        }
        text = Utf16ToUtf8(units);
        return true;
    }
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text = bytes.substr(3);
    } else {
        text = bytes;
    }
    return true;
}

void Report(const std::string& path, const std::string& why) {
    DebugOutput("registry file " + path + ": " + why + "; it is read as an empty hive");
}

// Parses `bytes` of the file at `path` as `hive`; a malformed file is
// reported and gives an empty hive.
std::shared_ptr<const Hive> ParseHive(RegistryHive hive, const std::string& path, const std::string& bytes) {
    std::string text;
    if (!DecodeFile(bytes, text)) {
        Report(path, "UTF-16 text of odd length");
        return std::make_shared<const Hive>();
    }
    Parser parser(hive, text);
    if (!parser.Run()) {
        Report(path, "line " + std::to_string(parser.errorLine()) + ": " + parser.error());
        return std::make_shared<const Hive>();
    }
    return std::make_shared<const Hive>(parser.TakeHive());
}

struct FileVersion {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtimeNanos = 0;

    static FileVersion Of(const struct stat& st) {
        return {st.st_dev, st.st_ino, st.st_size,
                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    bool operator==(const FileVersion&) const = default;
};

struct CachedHive {
    FileVersion version;
    std::shared_ptr<const Hive> hive;
};

class HiveCache {
public:
    std::shared_ptr<const Hive> Get(RegistryHive which) {
        const std::string path =
            which == RegistryHive::CurrentUser ? UserRegistryFile() : SystemRegistryFile();
        std::lock_guard<std::mutex> lock(mutex_);
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) {
            files_.erase(path);
            return empty_;  // a missing file is an empty hive, nothing to report
        }
        const auto found = files_.find(path);
        if (found != files_.end() && found->second.version == FileVersion::Of(st)) return found->second.hive;

        CachedHive loaded = Load(which, path, st);
        if (files_.size() >= kMaxCachedFiles) files_.clear();
        return files_.insert_or_assign(path, std::move(loaded)).first->second.hive;
    }

private:
    // Reads the file through one descriptor, so that the version recorded is
    // the version parsed even when the file is being replaced meanwhile.
    // `seen` is the path's stat, the version recorded when the file cannot
    // even be opened (so that the failure, too, is reported once).
    CachedHive Load(RegistryHive which, const std::string& path, const struct stat& seen) {
        CachedHive out{FileVersion::Of(seen), empty_};
        const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!fd.is_open()) {
            if (errno != ENOENT) Report(path, "cannot be opened: " + ErrorText(errno));
            return out;
        }
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) {
            Report(path, "cannot be read: " + ErrorText(errno));
            return out;
        }
        out.version = FileVersion::Of(st);
        if (!S_ISREG(st.st_mode)) {
            Report(path, "not a regular file");
        } else if (static_cast<unsigned long long>(st.st_size) > kMaxHiveFileBytes) {
            Report(path, "larger than 64 MiB");
        } else {
            std::string bytes;
            if (ReadAll(fd.get(), bytes)) {
                out.hive = ParseHive(which, path, bytes);
            } else if (bytes.size() > kMaxHiveFileBytes) {
                Report(path, "larger than 64 MiB");
            } else {
                Report(path, "cannot be read: " + ErrorText(errno));
            }
        }
        return out;
    }

    static bool ReadAll(int fd, std::string& out) {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (n == 0) return true;
            out.append(buffer, static_cast<std::size_t>(n));
            if (out.size() > kMaxHiveFileBytes) return false;
        }
    }

    std::mutex mutex_;
    std::unordered_map<std::string, CachedHive> files_;  // by path; guarded by mutex_
    const std::shared_ptr<const Hive> empty_ = std::make_shared<const Hive>();
};

// Made on first use and never destroyed, since threads may read at exit;
// only RegistryReleaseCache (for a library about to be unloaded) frees it.
std::atomic<HiveCache*> cacheInstance{nullptr};
std::mutex cacheCreation;

HiveCache& Cache() {
    HiveCache* cache = cacheInstance.load(std::memory_order_acquire);
    if (cache != nullptr) return *cache;
    std::lock_guard<std::mutex> lock(cacheCreation);
    cache = cacheInstance.load(std::memory_order_relaxed);
    if (cache == nullptr) {
        cache = new HiveCache;
        cacheInstance.store(cache, std::memory_order_release);
    }
    return *cache;
}

// The index of the key at `key` in `hive`, or nothing.
std::optional<std::size_t> FindKey(const Hive& hive, RegistryHive which, std::string_view key) {
    std::size_t current = 0;
    for (std::string_view name : KeyNames(which, key, true)) {
        const auto& byName = hive.keys[current].subkeyByName;
        const auto found = byName.find(ToLowerAscii(name));
        if (found == byName.end()) return std::nullopt;
        current = found->second;
    }
    return current;
}

thread_local RegistrySnapshot* activeSnapshot = nullptr;

}  // namespace

RegistrySnapshot::RegistrySnapshot() : active_(activeSnapshot == nullptr) {
    if (active_) activeSnapshot = this;
}

RegistrySnapshot::~RegistrySnapshot() {
    if (active_) activeSnapshot = nullptr;
}

std::shared_ptr<const ParsedHive> RegistrySnapshot::Pinned(RegistryHive hive) {
    std::shared_ptr<const ParsedHive>& slot = pinned_[hive == RegistryHive::CurrentUser ? 0 : 1];
    if (slot == nullptr) slot = Cache().Get(hive);
    return slot;
}

void RegistrySnapshot::AddKeys(RegistryHive hive, const std::vector<RegistryViewKey>& keys) {
    if (!active_ || keys.empty()) return;
    // A copy, so the cached hive that other threads read stays as it is.
    auto view = std::make_shared<ParsedHive>(*Pinned(hive));
    for (const RegistryViewKey& key : keys) view->Add(key);
    view->Index();
    pinned_[hive == RegistryHive::CurrentUser ? 0 : 1] = std::move(view);
}

std::optional<RegistryKey> RegistryKey::Open(RegistryHive hive, std::string_view key) {
    std::shared_ptr<const ParsedHive> loaded =
        activeSnapshot != nullptr ? activeSnapshot->Pinned(hive) : Cache().Get(hive);
    const std::optional<std::size_t> index = FindKey(*loaded, hive, key);
    if (!index) return std::nullopt;
    return RegistryKey(std::move(loaded), *index);
}

const std::string& RegistryKey::name() const { return hive_->keys[index_].name; }

std::size_t RegistryKey::height() const { return hive_->keys[index_].height; }

std::vector<RegistryKey> RegistryKey::Subkeys() const {
    const std::vector<std::size_t>& indexes = hive_->keys[index_].subkeys;
    std::vector<RegistryKey> subkeys;
    subkeys.reserve(indexes.size());
    for (std::size_t index : indexes) subkeys.push_back(RegistryKey(hive_, index));
    return subkeys;
}

std::optional<RegistryKey> RegistryKey::Subkey(std::string_view name) const {
    const auto& byName = hive_->keys[index_].subkeyByName;
    const auto found = byName.find(ToLowerAscii(name));
    if (found == byName.end()) return std::nullopt;
    return RegistryKey(hive_, found->second);
}

std::optional<RegistryValue> RegistryKey::ReadValue(std::string_view name) const {
    const auto& byName = hive_->keys[index_].valueByName;
    const auto found = byName.find(ToLowerAscii(name));
    if (found == byName.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> RegistryKey::ReadString(std::string_view name) const {
    std::optional<RegistryValue> value = ReadValue(name);
    if (!value || (value->type != RegistryType::String && value->type != RegistryType::ExpandString)) {
        return std::nullopt;
    }
    return std::move(value->text);
}

std::vector<RegistryKey> RegistryKey::SubkeysLeadingTo(std::string_view name) const {
    const std::vector<Key>& keys = hive_->keys;
    std::vector<std::size_t> found;
    const auto [first, last] = hive_->keysByName.equal_range(std::string(name));
    for (auto match = first; match != last; ++match) {
        // Up from the match to the subkey of this key on its way, if any.
        std::size_t at = match->second;
        while (at != 0 && keys[at].parent != index_) at = keys[at].parent;
        if (at != 0) found.push_back(at);
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    std::vector<RegistryKey> subkeys;
    subkeys.reserve(found.size());
    for (std::size_t index : found) subkeys.push_back(RegistryKey(hive_, index));
    return subkeys;
}

bool RegistryKeyExists(RegistryHive hive, std::string_view key) { return RegistryKey::Open(hive, key).has_value(); }

std::optional<RegistryValue> RegistryReadValue(RegistryHive hive, std::string_view key, std::string_view name) {
    const std::optional<RegistryKey> found = RegistryKey::Open(hive, key);
    if (!found) return std::nullopt;
    return found->ReadValue(name);
}

std::optional<std::uint32_t> RegistryReadDword(RegistryHive hive, std::string_view key, std::string_view name) {
    const std::optional<RegistryValue> value = RegistryReadValue(hive, key, name);
    if (!value || value->type != RegistryType::Dword) return std::nullopt;
    return value->dword;
}

std::optional<std::string> RegistryReadString(RegistryHive hive, std::string_view key, std::string_view name) {
    const std::optional<RegistryKey> found = RegistryKey::Open(hive, key);
    if (!found) return std::nullopt;
    return found->ReadString(name);
}

std::vector<std::string> RegistryEnumSubkeys(RegistryHive hive, std::string_view key) {
    std::vector<std::string> names;
    const std::optional<RegistryKey> found = RegistryKey::Open(hive, key);
    if (!found) return names;
    for (const RegistryKey& subkey : found->Subkeys()) names.push_back(subkey.name());
    return names;
}

void RegistryReleaseCache() {
    std::lock_guard<std::mutex> lock(cacheCreation);
    delete cacheInstance.exchange(nullptr, std::memory_order_acq_rel);
}

}  // namespace platform
