// The export of the printer-check library: lists the spooler's printers,
// classifies each (printer_type.h), looks ordinary printers up in the data
// file (copy_detector.h) and writes the result string described in
// printer_list_export.h. Built only into the shared object; library-wide
// state is UpdInfoLib, made at load and released at unload.
#include "prtcheck/printer_list_export.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/library.h"
#include "platform/printers.h"
#include "platform/spooler_view.h"
#include "prtcheck/copy_detector.h"
#include "prtcheck/printer_type.h"
#include "prtcheck/text_rules.h"

namespace prtcheck {
namespace {

constexpr std::size_t kNameFieldLimit = 128;

// iDvGetUPDinfo(printer, driver, scratch, model area, scratch, scratch, kind)
using UpdInfoFunction = int (*)(const char*, const char*, char*, char*, char*, char*, int);

// The outside model-information library, bound for the life of this one.
class UpdInfoLib {
public:
    UpdInfoLib() {
        if (platform::Library::Load("DvGetUPDinfo.dll", library_)) {
            function_ = reinterpret_cast<UpdInfoFunction>(library_.Symbol("iDvGetUPDinfo"));
        }
    }
    UpdInfoLib(const UpdInfoLib&) = delete;
    UpdInfoLib& operator=(const UpdInfoLib&) = delete;

    UpdInfoFunction function() const { return function_; }

private:
    platform::Library library_;
    UpdInfoFunction function_ = nullptr;
};

// Made before UpdInfoLib, so destroyed after it: the registry's parsed hives
// go with the library instead of being left behind at unload.
struct RegistryCacheRelease {
    ~RegistryCacheRelease() { platform::RegistryReleaseCache(); }
} registryCacheRelease;

UpdInfoLib updInfoLib;


bool LookupIsOn(int inPrtOpt) { return inPrtOpt != 2 && inPrtOpt != 3 && inPrtOpt != 31 && inPrtOpt != 32; }

struct UniversalDriver {
    const char* name;
    int kind;
};

// In this order; the first that the driver name contains decides.
constexpr UniversalDriver kUniversalDrivers[] = {
    {"Samsung Universal Print", 0},
    {"HP Universal Printing PCL 6", 2},
    {"Multi-model Print Driver 2", 1},
    {"Canon Generic Plus", 2},
};

int Reason(const platform::SpoolerPrinter& printer, int inPrtOpt) {
    if (ContainsIgnoringCase(printer.driver, "XPS") || ContainsIgnoringCase(printer.driver, "WRITER")) return 2;
    switch (iGetPrinterType(printer.name.c_str(), printer.driver.c_str(), printer.port.c_str(), inPrtOpt)) {
        case kTypeNetwork:
            return 1;
        case kTypeVirtualPrinter:
        case kTypeVirtualPort:
            return 2;
        case kTypeSeveralPorts:
        case kTypeNoName:
        case kTypeNoPort:
        case kTypeLoopbackPort:
            return 3;
        default:
            return 0;
    }
}

// The model of a universal driver into `driverText` (zero-filled first), when
// the model-information library can tell it. `numberArea` is the area the
// record's numbers are formatted in.
void AskUniversalDriverModel(const platform::SpoolerPrinter& printer, const char* nameText, char* driverText,
                             char* numberArea) {
    for (const UniversalDriver& universal : kUniversalDrivers) {
        if (!ContainsIgnoringCase(printer.driver, universal.name)) continue;
        std::memset(driverText, 0, kTextAreaSize);
        const UpdInfoFunction function = updInfoLib.function();
        if (function != nullptr) {
            if (universal.kind == 0) {
                char scratch[kTextAreaSize] = {};
                function(nameText, printer.driver.c_str(), scratch, driverText, scratch, scratch, universal.kind);
            } else {
                function(printer.name.c_str(), printer.driver.c_str(), numberArea, driverText, numberArea,
                         numberArea, universal.kind);
            }
            driverText[kTextAreaSize - 1] = '\0';
        }
        return;
    }
}

std::string NameField(const char* nameText) {
    const std::string_view name(nameText);
    if (name.find_first_of("^|") == std::string_view::npos) return std::string(name);
    std::string escaped = ReplaceAll(ReplaceAll(name, "^", "&#94;"), "|", "&#124;");
    escaped.resize(CutLength949(escaped, kNameFieldLimit));
    return escaped;
}

int ListPrinters(char* szResult, const char* szDatFileName, int inPrtOpt) {
    // One version of the registry, with the print server's queues asked
    // once, and one reading of the data file serve every printer of the call.
    const platform::SpoolerSnapshot spoolerSnapshot;
    DatFileLookup datFile(szDatFileName);
    const bool lookup = LookupIsOn(inPrtOpt);
    const std::vector<platform::SpoolerPrinter> printers = platform::EnumerateSpoolerPrinters();
    if (printers.empty()) return kPrinterListNoPrinter;

    std::size_t used = strnlen(szResult, kPrinterListResultSize);
    std::string record;
    for (const platform::SpoolerPrinter& printer : printers) {
        int regFlag = lookup ? 1 : 0;
        char driverText[kTextAreaSize];
        CopyCut(driverText, sizeof driverText, printer.driver.c_str());
        char nameText[kTextAreaSize];
        CopyCut(nameText, sizeof nameText, printer.name.c_str());
        nameText[CutLength949(nameText, kNameFieldLimit)] = '\0';
        char numberArea[kTextAreaSize] = {};

        const int reason = Reason(printer, inPrtOpt);
        if (lookup && reason == 0) {
            AskUniversalDriverModel(printer, nameText, driverText, numberArea);
            if (std::strlen(driverText) <= 3) CopyCut(driverText, sizeof driverText, printer.driver.c_str());
            unsigned char recordArea[kDatRecordAreaSize] = {};
            const int found = datFile.Find(driverText, recordArea);
            if (found == kDatMissing || found == kDatDamaged) return kPrinterListDataFileFailed;
            regFlag = found == kDatNotFound ? 1 : 0;
        }

        record = NameField(nameText);
        record += '^';
        record += driverText;
        record += '^';
        record += printer.port;
        record += '^';
        std::snprintf(numberArea, kTextAreaSize, "%d", regFlag);
        record += numberArea;
        record += '^';
        std::snprintf(numberArea, kTextAreaSize, "%d", reason);
        record += numberArea;
        record += "^NULL|";

        // Only whole records, and the terminator, within the caller's area.
        if (used + record.size() + 1 > kPrinterListResultSize) break;
        std::memcpy(szResult + used, record.data(), record.size());
        used += record.size();
        szResult[used] = '\0';
    }
    return kPrinterListDone;
}

}  // namespace
}  // namespace prtcheck

extern "C" __attribute__((visibility("default"))) int iDVGetPrinterList(char* szResult, const char* szDatFileName,
                                                                        int /*iReserved*/, int /*iflag*/,
                                                                        int inPrtOpt) {
    try {
        prtcheck::ReadDebugLevel();
        if (szResult == nullptr || szDatFileName == nullptr) return kPrinterListNullArgument;
        return prtcheck::ListPrinters(szResult, szDatFileName, inPrtOpt);
    } catch (...) {
        return kPrinterListException;
    }
}
