// Printer and port classification of the printer-check library: sorts one
// printer of the spooler's list by its printer, driver and port names, the
// port monitors' registry trees, the installed drivers' data files, the
// spooler's port descriptions, the machine's own addresses and the five
// stored name lists (stored_settings.h). Nothing is kept between calls;
// everything runs on the caller's thread and writes no diagnostic output.
#pragma once

#include <cstddef>

namespace prtcheck {

// Results of iGetPrinterType.
inline constexpr int kTypeOrdinary = 0;
inline constexpr int kTypeNetwork = 1;          // a name holds "\\" (network-test modes)
inline constexpr int kTypeVirtualPrinter = 2;   // by driver name, driver data file, or printer name (LPT/TS0 rules)
inline constexpr int kTypeSeveralPorts = 3;     // the port text holds a comma
inline constexpr int kTypeNoName = 4;           // printer or driver name missing or empty
inline constexpr int kTypeNoPort = 5;           // port name missing or empty
inline constexpr int kTypeVirtualPort = 6;      // by port name or port description
inline constexpr int kTypeLoopbackPort = 7;     // a network port whose host is this machine

// The check modes that switch rules here (see printer_list_export.h).
inline constexpr int kModeLptRule = 31;
inline constexpr int kModeTs0Rule = 32;

// Work areas of the classification.
inline constexpr std::size_t kNameAreaSize = 780;

// Classifies one printer; `inPrtOpt` is the export's check mode.
int iGetPrinterType(const char* printerName, const char* driverName, const char* portName, int inPrtOpt);

// Decodes one stored list entry into `out` (kNameAreaSize bytes, zero-filled
// here first): base64 (ending at the first character outside the alphabet),
// then each whole 16-byte block AES-128-decrypted on its own with the list
// key, a shorter tail copied as it is.
void DecodeListEntry(const char* entry, char* out);

// Depth-first search of HKLM\`keyPath` for a subkey named exactly
// `portName` with a "HostName" (or, when that is empty, "IPAddress") value,
// copied into `hostArea` (260 bytes). -1 when an argument is missing or the
// key (or a key below it, including one deeper than the registry's 512
// levels) cannot be opened; 0 otherwise, found or not.
int iFindPortHostName(const char* keyPath, const char* portName, char* hostArea);

// 0 when `host`, an IPv4 text, is this machine (127.x, or an address of one of
// its adapters); 1 when it is not or cannot be told.
int iIsLocalHostAddress(const char* host);

// 7 to 15 characters of digits and dots, exactly three dots, no run of more
// than three digits.
bool IsIPv4Text(const char* text);

// 0 when the installed driver whose normalised name equals `driverText` has a
// "Data File" that matches the virtual driver data file list; 1 otherwise.
int iIsVirtualDriverDataFile(const char* driverText);

}  // namespace prtcheck
