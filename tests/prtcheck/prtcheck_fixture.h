// Fixtures of the printer-check tests: a registry (system.reg, user.reg) with
// printers, port monitors and installed drivers; printer data files, valid
// ones made by dvzel-dev datfile and damaged ones made here with the record
// key of the build's secrets; and the real DvPrtCheck_Broker.dll installed in
// a test prefix and loaded with dlopen.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/library.h"
#include "prtcheck/printer_list_export.h"
#include "tests/support/temp_prefix.h"

namespace prtcheck_test {

struct Printer {
    std::string name;
    std::string driver;
    std::string port;
};

// A regedit export of HKEY_LOCAL_MACHINE built section by section.
class SystemReg {
public:
    // A printer of the spooler (a key below ...\Control\Print\Printers).
    SystemReg& AddPrinter(const Printer& printer);
    // A port of a monitor: ...\Control\Print\Monitors\<monitor>\Ports\<port>,
    // with the given values ("Name"="text" pairs).
    SystemReg& AddPort(const std::string& monitor, const std::string& port,
                       const std::vector<std::pair<std::string, std::string>>& values);
    // Any key below HKLM with string values.
    SystemReg& AddKey(const std::string& path, const std::vector<std::pair<std::string, std::string>>& values = {});
    // An installed driver with its "Data File".
    SystemReg& AddDriver(const std::string& version, const std::string& driver, const std::string& dataFile);

    void WriteTo(const dvtest::TempPrefix& prefix) const;
    std::string text() const { return text_; }

private:
    std::string text_ = "Windows Registry Editor Version 5.00\r\n\r\n";
};

// A registry text value: '\' and '"' escaped as regedit writes them.
std::string QuoteRegText(const std::string& text);

// Writes user.reg with "DbgLog" = `level` (none when negative) and the given
// printer connections (",,host,queue" keys).
void WriteUserReg(const dvtest::TempPrefix& prefix, int level, const std::vector<Printer>& connections = {});

// The build's record key (16 ASCII letters).
std::string RecordKey();

// A data file record as the files are made, with a CRC text made by `crcFormat`
// ("%8.8X" for a correct one).
std::string DatRecord(std::int32_t type, const std::string& model, const char* crcFormat = "%8.8X");
std::string DatFiller();
std::string DatCount(std::int32_t n);

// Runs dvzel-dev datfile; the file's bytes.
std::string MakeDatFile(const std::string& path, const std::vector<std::string>& models);

// Installs the built library at drive_c/Program Files/Dovrane/ZelBroker/util
// and returns its path.
std::string InstallPrtCheck(const dvtest::TempPrefix& prefix);

// Installs a DvGetUPDinfo stand-in as drive_c/windows/system32/DvGetUPDinfo.dll.
void InstallUpdInfo(const dvtest::TempPrefix& prefix, bool withExport = true);

// DvPrtCheck_Broker.dll loaded from the prefix, its export bound.
class LoadedPrtCheck {
public:
    explicit LoadedPrtCheck(const std::string& path);
    PrinterListFunction function() const { return function_; }
    void Unload() { library_.Free(); }

private:
    platform::Library library_;
    PrinterListFunction function_ = nullptr;
};

struct ListResult {
    int code = -1;
    std::string text;  // the result area up to its NUL
};

// One call of the export with a fresh zero-filled 999,999-byte area.
ListResult CallExport(PrinterListFunction function, const char* datFileName, int mode);

// The records of a result string, each split into its fields.
std::vector<std::vector<std::string>> SplitRecords(const std::string& text);

}  // namespace prtcheck_test
