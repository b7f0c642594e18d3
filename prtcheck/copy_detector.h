// The printer data file reader of the printer-check library, and the
// library's diagnostic output.
//
// The data file ("PrtDAT") lists printer model names; it is looked for under
// drive_c/ProgramData/Dovrane/PrtDAT, then in the system folder. Its layout
// is codec/printer_record.h; here a printer record's encrypted payload bytes
// are AES-128-CBC with the record key and a zero IV, decrypted in chunks of
// 256 bytes (DecryptChunked).
//
// Everything here runs on the caller's thread; the only library-wide value is
// the diagnostic level, set by ReadDebugLevel at the start of each export
// call (the library is called by one caller at a time).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/printer_record.h"
#include "platform/prefix.h"

namespace prtcheck {

// Results of the data file search.
inline constexpr int kDatFound = 0;
inline constexpr int kDatNotFound = 6000;
inline constexpr int kDatMissing = 6001;  // in neither place, or not openable
inline constexpr int kDatDamaged = 6002;  // unknown record type, wrong CRC text, or the file ends early

// A record's payload, and the part of it that a look-up hands out: the model
// name and the 16-bit value.
inline constexpr std::size_t kDatPayloadSize = printer_record::kPayloadSize;
inline constexpr std::size_t kDatRecordAreaSize = printer_record::kFieldsSize;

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

class DatScan;

// Look-ups of many names in one data file, as one export call makes them: the
// file is found and opened at the first look-up, and its records are decoded
// as far as the look-ups need and kept, so each record is read and decrypted
// once per call instead of once per look-up. Each Find answers exactly as
// iFindPrinterInDatFile would (the file is assumed not to change meanwhile).
// Up to kMaxKeptRecords records are kept; past them every look-up reads the
// file again, so memory stays bounded whatever the file's size.
class DatFileLookup {
public:
    static constexpr std::size_t kMaxKeptRecords = 65536;  // about 4 MiB

    explicit DatFileLookup(std::string fileName, std::size_t maxKeptRecords = kMaxKeptRecords);
    ~DatFileLookup();
    DatFileLookup(const DatFileLookup&) = delete;
    DatFileLookup& operator=(const DatFileLookup&) = delete;

    int Find(const char* name, unsigned char* recordArea);

private:
    static constexpr int kDatTooManyToKeep = -1;
    using Record = std::array<unsigned char, kDatRecordAreaSize>;

    // Copies `record` to `recordArea` (when not null); kDatFound.
    static int CopyRecord(const unsigned char* record, unsigned char* recordArea);

    std::string fileName_;
    std::size_t maxKeptRecords_;
    bool opened_ = false;
    std::unique_ptr<DatScan> scan_;  // the file, read up to the records kept
    std::vector<Record> records_;    // the printer records decoded so far
    std::optional<int> end_;         // how the file ended, once it has
};

// Decrypts a 74-byte payload with the record key and checks its CRC text:
// 0 with the model name and value in `recordArea`, -2 on a CRC mismatch
// (`recordArea` untouched).
int iDecodeDatRecord(const unsigned char* payload, unsigned char* recordArea);

// Decrypts `length` bytes in chunks of 256: within each chunk AES-128-CBC
// with a zero IV over the whole 16-byte blocks, the 0..15-byte tail copied.
// `out` receives `length` bytes (zeros if the cipher cannot be had).
void DecryptChunked(std::size_t length, const unsigned char* in, unsigned char* out, const unsigned char* key);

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
