// Read-only registry of the emulated system.
//
// HKEY_CURRENT_USER is <prefix>/user.reg and HKEY_LOCAL_MACHINE is
// <prefix>/system.reg, in the text format that regedit exports (first line
// "Windows Registry Editor Version 5.00", "[HIVE\key\path]" sections,
// "Name"="text", "Name"=dword:0000002a, @="default", hex:, hex(2): and
// hex(7): values with '\' line continuations), UTF-8 or UTF-16LE with a BOM.
// Key and value names compare without regard to ASCII case; subkeys enumerate
// in file order. A missing file is an empty hive; a malformed file is an empty
// hive too, reported once per file version on the debugger output.
//
// A hive file is parsed once and reused until the file changes (size, mtime
// or inode), so walking many keys does not re-read it. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

enum class RegistryHive { CurrentUser, LocalMachine };

enum class RegistryType { String, ExpandString, MultiString, Dword, Binary };

struct RegistryValue {
    RegistryType type = RegistryType::String;
    std::string text;                      // String, ExpandString (UTF-8)
    std::vector<std::string> strings;      // MultiString (UTF-8)
    std::uint32_t dword = 0;               // Dword
    std::vector<std::uint8_t> bytes;       // Binary and other hex(n) types
};

// `key` is the path below the hive root, '\'-separated ("SOFTWARE\Dovrane\X").
// `name` "" is the key's default value (@).
bool RegistryKeyExists(RegistryHive hive, std::string_view key);
std::optional<RegistryValue> RegistryReadValue(RegistryHive hive, std::string_view key,
                                               std::string_view name);
// Only a Dword value; nothing when absent or of another type.
std::optional<std::uint32_t> RegistryReadDword(RegistryHive hive, std::string_view key,
                                               std::string_view name);
// Only a String or ExpandString value; nothing when absent or of another type.
std::optional<std::string> RegistryReadString(RegistryHive hive, std::string_view key,
                                              std::string_view name);
// Names of the direct subkeys, in file order (as spelled where first seen).
std::vector<std::string> RegistryEnumSubkeys(RegistryHive hive, std::string_view key);

struct ParsedHive;

// A key that a snapshot adds to its view of a hive: the names of its path
// below the root, one per level, and its text (REG_SZ) values.
struct RegistryViewKey {
    std::vector<std::string> path;
    std::vector<std::pair<std::string, std::string>> strings;
};

// One key of one parsed version of a hive. The handle keeps that version, so
// a walk over many keys resolves no path twice and sees no change of the file
// midway. Cheap to copy; any thread may use its own copies.
class RegistryKey {
public:
    // The key at `key` below the hive root ("" is the root), or nothing.
    static std::optional<RegistryKey> Open(RegistryHive hive, std::string_view key);

    // As spelled where first seen; "" for the hive's root.
    const std::string& name() const;
    // The direct subkeys, in file order.
    std::vector<RegistryKey> Subkeys() const;
    // The direct subkey `name` (case ignored), or nothing.
    std::optional<RegistryKey> Subkey(std::string_view name) const;
    // The value `name` (case ignored; "" is the default value), or nothing.
    std::optional<RegistryValue> ReadValue(std::string_view name) const;
    // Only a String or ExpandString value; nothing when absent or of another type.
    std::optional<std::string> ReadString(std::string_view name) const;

    // Levels of keys below this one: 0 for a key without subkeys.
    std::size_t height() const;
    // The direct subkeys that are named `name` or have a key of that name
    // somewhere below them, in file order. The name is matched exactly, case
    // counted, as it is spelled in the file; found through an index of the
    // hive's key names, so the cost follows the keys of that name, not the
    // size of the tree.
    std::vector<RegistryKey> SubkeysLeadingTo(std::string_view name) const;

private:
    RegistryKey(std::shared_ptr<const ParsedHive> hive, std::size_t index) : hive_(std::move(hive)), index_(index) {}

    std::shared_ptr<const ParsedHive> hive_;
    std::size_t index_ = 0;
};

// While one lives, every read on the thread that made it sees each hive as it
// was at its first read within it: the file's change check runs once per hive
// instead of once per read, and a listing made of many reads sees one
// version. Made on a caller's stack around one whole operation; a snapshot
// made while another is active on the same thread defers to that one.
class RegistrySnapshot {
public:
    RegistrySnapshot();
    ~RegistrySnapshot();
    RegistrySnapshot(const RegistrySnapshot&) = delete;
    RegistrySnapshot& operator=(const RegistrySnapshot&) = delete;

    // Whether this snapshot is the one in force (no outer one was active).
    bool active() const { return active_; }

    // Adds `keys` to what the reads of `hive` see while this snapshot lives:
    // a missing key is made after its existing siblings, and an existing key
    // keeps its values, gaining only those it lacks. The file is not
    // touched. Nothing happens on a snapshot that is not in force.
    void AddKeys(RegistryHive hive, const std::vector<RegistryViewKey>& keys);

private:
    friend class RegistryKey;

    // The hive pinned for `hive`, loaded on first use.
    std::shared_ptr<const ParsedHive> Pinned(RegistryHive hive);

    bool active_ = false;  // false when an outer snapshot was already active
    std::shared_ptr<const ParsedHive> pinned_[2];
};

// Frees the parsed hives and the cache that holds them; the next read starts
// a new cache. Only for a shared library that links this layer and is about
// to be unloaded: no other thread may use the registry during the call, and
// values read before stay valid (they are copies).
void RegistryReleaseCache();

}  // namespace platform
