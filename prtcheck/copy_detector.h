// The printer data file reader of the printer-check library, and the
// library's diagnostic output.
//
// The data file ("PrtDAT") lists printer model names; it is looked for under
// drive_c/ProgramData/Dovrane/PrtDAT, then in the system folder. Layout, all
// integers 32-bit little-endian: N (signed, the printer records to examine),
// then records of 78 bytes: a type (0 filler, skipped and not counted; 66 or
// 74 printer record; anything else marks the file damaged) and a 74-byte
// payload whose first 64 bytes are AES-128-CBC encrypted with the record key
// and a zero IV. A decrypted payload is an 8-character upper-case hex CRC-32
// of bytes 8..73, a NUL-padded 64-byte model name and a 16-bit value.
//
// Everything here runs on the caller's thread; the only library-wide value is
// the diagnostic level, set by ReadDebugLevel at the start of each export
// call (the library is called by one caller at a time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/prefix.h"

namespace prtcheck {

// Results of the data file search.
inline constexpr int kDatFound = 0;
inline constexpr int kDatNotFound = 6000;
inline constexpr int kDatMissing = 6001;  // in neither place, or not openable
inline constexpr int kDatDamaged = 6002;  // unknown record type, wrong CRC text, or the file ends early

inline constexpr std::size_t kDatPayloadSize = 74;
inline constexpr std::size_t kDatRecordAreaSize = 66;  // model name (64) and the 16-bit value
inline constexpr std::size_t kDatModelNameSize = 64;
inline constexpr int kDatFillerType = 0;
inline constexpr int kDatPrinterType66 = 66;
inline constexpr int kDatPrinterType74 = 74;

// Windows' MAX_PATH-sized text areas of the library.
inline constexpr std::size_t kTextAreaSize = platform::kMaxPath;

// Upper-cases a..z byte by byte (also inside double-byte characters) and
// removes every space, in place. `text` is NUL-terminated; null is ignored.
void NormalizeName(char* text);

// The full path of the data file `fileName` into `path`: 0 when it exists
// under ProgramData\Dovrane\PrtDAT or, failing that, in the system folder;
// 6001 when in neither (then `path` holds the system folder's candidate, or
// "" when no candidate can be formed). Logs which place was used.
int iGetPrinterInfoFile_PrtFile(std::string& path, const char* fileName);

// Looks `name` up in the data file `fileName`: 0 a record matched (left in
// `recordArea`, kDatRecordAreaSize bytes), 6000 none did, 6001 the file is
// missing or cannot be opened, 6002 a record is damaged or the file ends
// before N printer records were read. Reads the file once, front to back,
// and never more than the file holds, whatever N says.
int iFindPrinterInDatFile(const char* name, unsigned char* recordArea, const char* fileName);

// Decrypts a 74-byte payload with the record key and checks its CRC text:
// 0 with the model name and value in `recordArea`, -2 on a CRC mismatch
// (`recordArea` untouched).
int iDecodeDatRecord(const unsigned char* payload, unsigned char* recordArea);

// Decrypts `length` bytes in chunks of 256: within each chunk AES-128-CBC
// with a zero IV over the whole 16-byte blocks, the 0..15-byte tail copied.
// `out` receives `length` bytes (zeros if the cipher cannot be had).
void DecryptChunked(std::size_t length, const unsigned char* in, unsigned char* out, const unsigned char* key);

// CRC-32 of IEEE 802.3 / zlib.
std::uint32_t Crc32(const unsigned char* data, std::size_t length);

// Raises the diagnostic level to HKCU\SOFTWARE\Dovrane\DvZelBroker\Debug
// "DbgLog" when that value is above 0; otherwise the level stays.
void ReadDebugLevel();
// The current level; 0 after loading.
int DebugLevel();

// One line of diagnostic output (standard error) when the level is not 0 and
// is at least `level`: "%35s()[L%05d] message\t\t||source@DvZelBroker".
void PrtCheckLog(const char* function, const char* sourceFile, int line, int level, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

}  // namespace prtcheck
