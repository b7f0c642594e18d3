// Printer and port classification; see printer_type.h.
#include "prtcheck/printer_type.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "codec/aes_block.h"
#include "codec/base64.h"
#include "platform/printers.h"
#include "platform/registry.h"
#include "prtcheck/copy_detector.h"
#include "prtcheck/stored_settings.h"
#include "prtcheck/text_rules.h"

namespace prtcheck {
namespace {

using platform::RegistryHive;

// Sorts a printer into one of the kType results by running name, registry and port tests in a
// fixed order, where the first test that decides ends the work. iGetPrinterType drives the run:
// the host found for a port in the registry feeds the local address test, and the stored lists are
// decoded entry by entry as they are compared. iIsLocalHostAddress and iIsVirtualDriverDataFile
// answer 0 for yes, while the bool helpers answer true.
constexpr const char* kMonitorKeys[] = {
    "SYSTEM\\ControlSet001\\Control\\Print\\Monitors",
    "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors",
    "SYSTEM\\ControlSet002\\Control\\Print\\Monitors",
    "SYSTEM\\ControlSet003\\Control\\Print\\Monitors",
};
constexpr const char* kDriversKey = "SYSTEM\\ControlSet001\\Control\\Print\\Environments\\Windows NT x86\\Drivers";

// Windows keeps registry trees to 512 levels; a deeper key cannot be opened.
constexpr int kMaxKeyDepth = 512;

// The list key, rebuilt byte by byte from its stored form.
void CopyListKey(unsigned char key[16]) {
    // XOR with the same mask undoes the masking. The mask keeps only its low byte: for i = 5, 5 *
    // 0x3D is 0x131, and 0xA7 ^ 0x131 is 0x196, cut to 0x96.
    for (std::size_t i = 0; i < 16; ++i) key[i] = kStoredListKey[i] ^ StoredKeyMask(i);
}

// Whether `text` contains (case ignored) one of the `count` entries.
template <std::size_t FieldSize>
bool MatchesList(const char* text, const char (*entries)[FieldSize], std::size_t count) {
    char decoded[kNameAreaSize];
    for (std::size_t i = 0; i < count; ++i) {
        DecodeListEntry(entries[i], decoded);
        if (ContainsIgnoringCase(text, decoded)) return true;
    }
    return false;
}

// Whether `text` holds one of base1: .. base9: (case ignored).
bool HasNumberedPort(const char* text, const char* base) {
    for (int n = 1; n <= 9; ++n) {
        char port[16];
        // The colon closes the number: with base LPT the texts run from LPT1: to LPT9:, so LPT10:
        // does not match LPT1:.
        std::snprintf(port, sizeof port, "%s%d:", base, n);
        if (ContainsIgnoringCase(text, port)) return true;
    }
    return false;
}

// A REG_SZ value that fits, with its terminator, in a 260-byte area.
std::optional<std::string> ReadShortString(const std::string& key, const char* name) {
    std::optional<std::string> text = platform::RegistryReadString(RegistryHive::LocalMachine, key, name);
    if (!text || text->size() + 1 > kTextAreaSize) return std::nullopt;
    return text;
}

int FindPortHostName(const std::string& keyPath, const char* portName, char* hostArea, int depth) {
    if (depth > kMaxKeyDepth || !platform::RegistryKeyExists(RegistryHive::LocalMachine, keyPath)) return -1;
    for (const std::string& subkey : platform::RegistryEnumSubkeys(RegistryHive::LocalMachine, keyPath)) {
        const std::string path = keyPath + "\\" + subkey;
        // Children are searched before the subkey itself is compared. Their 0 means found or not
        // found alike, so this loop goes on after a deeper hit and a later match overwrites
        // hostArea, while -1 is passed straight up and ends the whole search.
        if (FindPortHostName(path, portName, hostArea, depth + 1) == -1) return -1;
        if (subkey != portName) continue;
        const std::optional<std::string> hostName = ReadShortString(path, "HostName");
        if (!hostName) continue;
        std::string host = *hostName;
        if (host.empty()) {
            const std::optional<std::string> address = ReadShortString(path, "IPAddress");
            // With HostName empty and no usable IPAddress, the 0 leaves hostArea as it was, so the
            // caller must have filled it beforehand.
            if (!address) return 0;
            host = *address;
        }
        CopyCut(hostArea, kTextAreaSize, host.c_str());
        return 0;
    }
    return 0;
}

// "127" before a "." within the first 16 characters.
bool StartsWith127Group(const std::string& text) {
    const std::size_t dot = text.find('.');
    return dot != std::string::npos && dot < 16 && text.compare(0, dot, "127") == 0;
}

// Step 12: the description of the spooler's first port of that name.
bool HasVirtualPortDescription(const char* portName) {
    for (const platform::SpoolerPort& port : platform::EnumerateSpoolerPorts()) {
        // A port without a description is passed over, but the first one of that name that has one
        // settles the answer, match or not.
        if (!EqualsIgnoringCase(port.name, portName) || !port.description) continue;
        char description[kNameAreaSize];
        CopyCut(description, sizeof description, port.description->c_str());
        NormalizeName(description);
        return MatchesList(description, kVirtualPortDescriptions, kVirtualPortDescriptionCount);
    }
    return false;
}

}  // namespace

void DecodeListEntry(const char* entry, char* out) {
    std::memset(out, 0, kNameAreaSize);
    if (entry == nullptr) return;
    // Stored entries fit their fields; a longer text is cut to what the
    // decoding area takes.
    char text[kListFieldSize + 1] = {};
    CopyCut(text, sizeof text, entry);
    unsigned char bytes[kListFieldSize];
    const int n = Base64Decode(bytes, text);
    unsigned char key[16];
    CopyListKey(key);
    // A full field of 30 base64 characters gives at most 22 bytes: one 16-byte block to decrypt
    // and a tail of 6. The zero fill above supplies the terminator.
    DecryptRun(bytes, static_cast<std::size_t>(n), reinterpret_cast<unsigned char*>(out), key);
    // The rebuilt key must not stay on the stack; unlike a plain memset of a dying local, this
    // call is not optimised away.
    OPENSSL_cleanse(key, sizeof key);
}

int iFindPortHostName(const char* keyPath, const char* portName, char* hostArea) {
    if (keyPath == nullptr || portName == nullptr || hostArea == nullptr) return -1;
    return FindPortHostName(keyPath, portName, hostArea, 0);
}

bool IsIPv4Text(const char* text) {
    const std::size_t length = std::strlen(text);
    if (length < 7 || length > 15) return false;
    int dots = 0;
    int run = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] == '.') {
            ++dots;
            run = 0;
        } else if (IsDecimalDigit(text[i])) {
            if (++run > 3) return false;
        } else {
            return false;
        }
    }
    return dots == 3;
}

int iIsLocalHostAddress(const char* host) {
    if (host == nullptr || host[0] == '\0' || !IsIPv4Text(host)) return 1;
    // Only dotted numbers get here, so the name service is never asked.
    const std::optional<std::string> resolved = platform::ResolveHostIPv4(host, true);
    if (!resolved) return 1;
    const std::string hostText = host;
    const std::string resolvedText = resolved->substr(0, 15);
    if (hostText == "127.0.0.1" || resolvedText == "127.0.0.1") return 0;
    if (StartsWith127Group(hostText) || StartsWith127Group(resolvedText)) return 0;
    // Without the adapter list the host cannot be told apart from this
    // machine, and a port that may be local counts as local (fail closed).
    const std::optional<std::vector<std::string>> adapters = platform::AdapterIPv4Addresses();
    if (!adapters) return 0;
    for (const std::string& address : *adapters) {
        if (address == hostText || address == resolvedText) return 0;
    }
    return 1;
}

int iIsVirtualDriverDataFile(const char* driverText) {
    if (driverText == nullptr || !platform::RegistryKeyExists(RegistryHive::LocalMachine, kDriversKey)) return 1;
    const std::string drivers = kDriversKey;
    for (const std::string& version : platform::RegistryEnumSubkeys(RegistryHive::LocalMachine, drivers)) {
        const std::string versionKey = drivers + "\\" + version;
        for (const std::string& driver : platform::RegistryEnumSubkeys(RegistryHive::LocalMachine, versionKey)) {
            if (driver.size() + 1 > kTextAreaSize) continue;  // does not fit the enumeration's name area
            char name[kTextAreaSize];
            CopyCut(name, sizeof name, driver.c_str());
            NormalizeName(name);
            if (!EqualsIgnoringCase(name, driverText)) continue;
            const std::optional<std::string> dataFile = ReadShortString(versionKey + "\\" + driver, "Data File");
            if (!dataFile) continue;
            char normalized[kTextAreaSize];
            CopyCut(normalized, sizeof normalized, dataFile->c_str());
            NormalizeName(normalized);
            // No match here does not end the search: the same driver may also stand under another
            // version key with another data file.
            if (MatchesList(normalized, kVirtualDriverDataFiles, kVirtualDriverDataFileCount)) return 0;
        }
    }
    return 1;
}

int iGetPrinterType(const char* printerName, const char* driverName, const char* portName, int inPrtOpt) {
    if (driverName == nullptr || driverName[0] == '\0' || printerName == nullptr || printerName[0] == '\0') {
        return kTypeNoName;
    }
    if (portName == nullptr || portName[0] == '\0') return kTypeNoPort;

    char printerText[kNameAreaSize];
    char driverText[kNameAreaSize];
    char portText[kNameAreaSize];
    CopyCut(printerText, sizeof printerText, printerName);
    CopyCut(driverText, sizeof driverText, driverName);
    CopyCut(portText, sizeof portText, portName);
    // printerText stays as given, and the raw portName is kept for the registry and spooler
    // lookups below, which compare it with the names stored there.
    NormalizeName(driverText);
    NormalizeName(portText);

    // In modes 31 and 32 a numbered port settles the type at once, by the printer name against the
    // driver name list. Any other port falls through to the common tests, without the network
    // test.
    if (inPrtOpt == kModeLptRule || inPrtOpt == kModeTs0Rule) {
        if (HasNumberedPort(portText, inPrtOpt == kModeLptRule ? "LPT" : "TS0")) {
            return MatchesList(printerText, kVirtualDriverNames, kVirtualDriverNameCount) ? kTypeVirtualPrinter
                                                                                         : kTypeOrdinary;
        }
    } else if (inPrtOpt == 0 || inPrtOpt == 2 || inPrtOpt == 4) {
        if (std::strstr(printerText, "\\\\") != nullptr || std::strstr(driverText, "\\\\") != nullptr ||
            std::strstr(portText, "\\\\") != nullptr) {
            return kTypeNetwork;
        }
    }

    if (std::strchr(portText, ',') != nullptr) return kTypeSeveralPorts;

    // The host area is filled once and keeps what an earlier key found.
    char host[kTextAreaSize] = {};
    for (const char* monitorKey : kMonitorKeys) {
        // A 0 from the search does not prove a hit, but a host still empty makes
        // iIsLocalHostAddress return 1, so the loop moves on. A monitor key that cannot be opened
        // gives -1 and is skipped.
        if (iFindPortHostName(monitorKey, portName, host) == 0 && iIsLocalHostAddress(host) == 0) {
            return kTypeLoopbackPort;
        }
    }

    // These two exemptions must precede the virtual tests, or a list entry could claim such a port
    // first. Unlike the next line, this match respects case.
    if (std::strstr(portText, "SS") != nullptr && std::strstr(portText, ".PDF") != nullptr) return kTypeOrdinary;
    if (ContainsIgnoringCase(portText, "INCOMFAXCE") && inPrtOpt == 5) return kTypeOrdinary;

    if (iIsVirtualDriverDataFile(driverText) == 0) return kTypeVirtualPrinter;
    if (MatchesList(portText, kVirtualPortNames, kVirtualPortNameCount)) return kTypeVirtualPort;
    if (MatchesList(driverText, kVirtualDriverNames, kVirtualDriverNameCount)) return kTypeVirtualPrinter;
    // This comes after the virtual lists, so a port text matching both kinds counts as virtual. A
    // hit here also keeps the port descriptions from overruling a local port.
    if (MatchesList(portText, kLocalPortPrefixes, kLocalPortPrefixCount)) return kTypeOrdinary;
    if (ContainsIgnoringCase(portText, "LPT") && std::strchr(portText, ':') != nullptr) return kTypeOrdinary;
    if (HasVirtualPortDescription(portName)) return kTypeVirtualPort;
    return kTypeOrdinary;
}

}  // namespace prtcheck
