// LegacyCommands::getPrintInfo ("getPrintInfo"): the machine's printers, listed and
// classified by the printer-check library. Service thread only.
//
// The library is loaded by its full path for each command, its one export
// is called once with an area the command owns, and the library is unloaded
// again before the command ends, whatever the export answered. The printer
// list goes back either as one base64 text or as one object per printer.
//
// Input that the command does not describe: a "printInfo" that is not an
// object reads every member as its default (so the data file is the folder
// itself, and the library decides); members of other types read as their
// defaults.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/foundation/log.h"
#include "broker/legacy/command_members.h"
#include "broker/legacy/legacy_commands.h"
#include "codec/base64.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/prefix.h"
#include "platform/text.h"
#include "prtcheck/printer_list_export.h"

namespace {

constexpr int kNoPrintInfo = -5000;
constexpr int kDataFileNotFound = -5001;
constexpr int kLibraryUnavailable = -5002;

// The record's fields, in order, as the result names them.
constexpr const char* kFieldNames[] = {"name", "driver", "prot", "regFlag", "reason", "addInfo"};

// Text from the system's code page as base64 of its UTF-8 form. The code
// page is UTF-8 here, so the round trip through UTF-16 only replaces
// invalid sequences (such as a name cut inside a character) by U+FFFD.
std::string Utf8Base64(std::string_view ansi) {
    const std::string utf8 = platform::Utf16ToUtf8(platform::Utf8ToUtf16(ansi));
    std::string encoded((utf8.size() + 2) / 3 * 4 + 2, '\0');
    const int count = Base64Encode(encoded.data(), reinterpret_cast<const unsigned char*>(utf8.data()),
                                   static_cast<int>(utf8.size()));
    encoded.resize(count > 0 ? static_cast<std::size_t>(count - 1) : 0);
    return encoded;
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (std::size_t from = 0;;) {
        const std::size_t at = text.find(separator, from);
        pieces.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) return pieces;
        from = at + 1;
    }
}

// One object per record, up to the first empty piece; nothing when there is
// no record.
void AddPrinterArray(std::string_view list, nlohmann::json& result) {
    for (std::string_view record : Split(list, '|')) {
        if (record.empty()) break;
        nlohmann::json printer = nlohmann::json::object();
        const std::vector<std::string_view> fields = Split(record, '^');
        for (std::size_t i = 0; i < fields.size() && i < std::size(kFieldNames); ++i) {
            const std::string field(fields[i]);
            LOG_BROKER("getPrintInfo", "key=[%s] val=[%s]", kFieldNames[i], field.c_str());
            if (i == 3 || i == 4) {
                printer[kFieldNames[i]] = field;
            } else {
                printer[kFieldNames[i]] = Utf8Base64(field);
                if (i == 2) printer["port"] = printer["prot"];
            }
        }
        result["printResult"].push_back(std::move(printer));
    }
}

// The printer-check library looks the data file up by name in folders of its
// own; a name with a separator, or "." or "..", would aim it at any file.
bool IsBareFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos;
}

}  // namespace

int LegacyCommands::getPrintInfo(const nlohmann::json& command, nlohmann::json& result) {
    LOG_BROKER("getPrintInfo", "getPrintInfo start");
    if (!command.is_object()) return kNoPrintInfo;
    const auto member = command.find("printInfo");
    if (member == command.end()) return kNoPrintInfo;
    const nlohmann::json& printInfo = *member;

    const std::int32_t csidl = Int32Member(printInfo, "csidl", BooleanAsNumber::OneOrZero);
    const std::int32_t parameter = Int32Member(printInfo, "parameter", BooleanAsNumber::OneOrZero);
    const std::int32_t supportRange = Int32Member(printInfo, "supportRange", BooleanAsNumber::OneOrZero);
    const legacy::DecryptedText subPath = legacy::DecryptMember(TextMember(printInfo, "addPath", NulInText::EndsText));
    const legacy::DecryptedText name = legacy::DecryptMember(TextMember(printInfo, "name", NulInText::EndsText));
    const std::string& dataFileName = name.text;

    // The data file must exist where the request says.
    const std::optional<std::string> folder = platform::KnownFolder(csidl);
    if (!folder) {
        LOG_BROKER("getPrintInfo", "PrinterDataFile Not Found=[%s]", dataFileName.c_str());
        return kDataFileNotFound;
    }
    std::string dataFilePath = *folder;
    if (subPath.tooLong || name.tooLong || !IsBareFileName(name.text) ||
        !legacy::AppendChecked(dataFilePath, subPath.text) ||
        !legacy::AppendChecked(dataFilePath, name.text) || !platform::PathExists(dataFilePath)) {
        LOG_BROKER("getPrintInfo", "PrinterDataFile Not Found=[%s]", dataFilePath.c_str());
        return kDataFileNotFound;
    }

    const std::optional<std::string> programFiles = platform::KnownFolder(platform::kCsidlProgramFiles);
    const std::optional<std::string> libraryPath =
        programFiles ? platform::AppendPath(*programFiles, platform::kPrinterCheckLibrarySubPath) : std::nullopt;
    if (!libraryPath) {
        LOG_BROKER("getPrintInfo", "PrinterCheckDllFile SHGetFolderPath failed");
        return kLibraryUnavailable;
    }
    LOG_BROKER("getPrintInfo", "szPrtDllFilePath=[%s]", libraryPath->c_str());
    if (!platform::PathExists(*libraryPath)) {
        LOG_BROKER("getPrintInfo", "PrinterCheckDllFile Not Found=[%s]", libraryPath->c_str());
        return kLibraryUnavailable;
    }
    platform::Library library;
    const platform::Result<void> loaded = platform::Library::Load(*libraryPath, library);
    if (!loaded) {
        LOG_BROKER("getPrintInfo", "PrinterCheck LoadLibrary Fail=[%d]", loaded.error().code());
        return kLibraryUnavailable;
    }
    const auto exportFunction = reinterpret_cast<PrinterListFunction>(library.Symbol(kPrinterListExportName));
    if (exportFunction == nullptr) {
        LOG_BROKER("getPrintInfo", "GetProcAddress iDVGetPrinterList failed");
        library.Free();
        return kLibraryUnavailable;
    }

    std::vector<char> area(kPrinterListResultSize, '\0');
    const int returned = exportFunction(area.data(), dataFileName.c_str(), 0, parameter, supportRange);
    LOG_BROKER("getPrintInfo", "iDVGetPrinterList iRet=[%d] szDatFileName=[%s] inPrtOpt=[%d] iflag=[%d]", returned,
               dataFileName.c_str(), supportRange, parameter);
    library.Free();
    if (returned != kPrinterListDone) return returned;

    // The library promises a terminated string; the area's end bounds it anyway.
    const std::string_view list(area.data(), ::strnlen(area.data(), area.size()));
    if (addOpt.is_object() && Int32Member(addOpt, "returnType", BooleanAsNumber::OneOrZero) == 1) {
        AddPrinterArray(list, result);
    } else {
        result["printResult"] = Utf8Base64(list);
    }
    return 0;
}
