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
#include <optional>
#include <string>
#include <string_view>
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

// Frees the parsed hives and the cache that holds them; the next read starts
// a new cache. Only for a shared library that links this layer and is about
// to be unloaded: no other thread may use the registry during the call, and
// values read before stay valid (they are copies).
void RegistryReleaseCache();

}  // namespace platform
