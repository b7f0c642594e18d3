// The legacy command state of one session and the commands of the legacy
// protocol.
//
// Each session record holds one LegacyCommands. The legacy envelope handler
// hands a decoded command text to getCommander, which parses it and keeps its
// fields; Dispatcher then runs the function that "funType" names and fills a
// result object that always carries "errCode". Everything here runs on the
// service thread, one command after the other, and takes no lock. A
// command's outcome code lives only in its result: no code is kept between
// commands.
//
// The log lines of these commands name their source "Broker" and their
// functions "Broker::...", as they always have.
//
// The command is outside input: every member is read with its default when
// it is absent or of another type, and no JSON exception leaves these
// functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/prefix.h"

class LegacyCommands {
public:
    // Codes of the legacy protocol.
    static constexpr int kNoStartMarker = -2002;
    static constexpr int kJsonParseError = -2003;
    static constexpr int kPrinterDatNotImplemented = -3000;
    static constexpr int kClientInfoNotImplemented = -6000;

    // Parses the command text (JSON in UTF-8; any bytes). 0 when it parsed:
    // the command object is replaced by it, funType is its "funType" text
    // ("" when absent, not a text, or the command is not an object), addOpt
    // a copy of its "addOpt" object (null otherwise), and callback its
    // "callback" text when it has one (unchanged otherwise). kJsonParseError
    // when it is not JSON; then every field keeps the previous command's
    // value.
    int getCommander(std::string_view commandText);

    // Makes `result` an object and fills it for the last command that
    // parsed: "errCode" always, and the members of the function that the
    // first name of the dispatch order found in funType runs. The function's
    // code (0 when no name is found) becomes the result's "errCode".
    void Dispatcher(nlohmann::json& result);

    // Each command fills `result` with its members and returns its code.

    // "getVersion": one {"name","version"} per element of "chkFileInfo"
    // whose path could be built, in "fileVerRet". Always 0.
    int getCheckFileVersion(const nlohmann::json& command, nlohmann::json& result);

    // The version text of the file at `path` into `out` (kTextArea bytes,
    // NUL-terminated): dotted when addOpt's "addDot" reads 1, the four
    // numbers run together otherwise. False, with "-1000" written, when the
    // file has no readable fixed version information.
    bool getFileVersion(const std::string& path, char* out);

    // "executeBinary": checks each entry of "executeBinaryInfo", starts the
    // signed programs below the Program Files folder that pass, and reports
    // one {"executeFlag","executeRet","fileName"} per entry in
    // "executeBinaryRet". The code is the start's system error code of the
    // last entry that reached a start (0 for a start), and 0 when none did.
    int executeBinary(const nlohmann::json& command, nlohmann::json& result);

    // "getPrintInfo": the printer list of the printer-check library in
    // "printResult"; 0, a code of the library, or one of the -500x codes.
    int getPrintInfo(const nlohmann::json& command, nlohmann::json& result);

    // "getUseWebSocket": the "UseWebSocket" registry value in
    // "useWebSocket". Always 0.
    int getUseWebSocket(const nlohmann::json& command, nlohmann::json& result);

    // "getClientInfo" and "updatePrinterDAT", which are not implemented:
    // kClientInfoNotImplemented and kPrinterDatNotImplemented.
    int getClientInfo(const nlohmann::json& command, nlohmann::json& result);
    int updatePrinterDAT(const nlohmann::json& command, nlohmann::json& result);

    // The command fields, in the order the protocol lists them. They start
    // empty (texts empty, JSON values null).
    std::string callback;
    std::string funType;
    nlohmann::json command;
    nlohmann::json addOpt;

    // Capacity of the fixed text areas (MAX_PATH).
    static constexpr std::size_t kTextArea = platform::kMaxPath;
};
