// The runtime parameter that the broker puts on the runtime's command line:
// "dvpagorix://?localfile" ADDPARAM "^" PATH("|" PATH)* "^" BASE64(PIPE) "^" HOST
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelmora {

struct RuntimeParam {
    std::string addParam;
    std::vector<std::string> documents;
    std::string pipeName;
    std::string host;  // may be empty
};

// The parameter from a whole command line (the program, then the
// parameter); nothing, with the reason in `error`, when it has another shape.
std::optional<RuntimeParam> ParseCommandLine(std::string_view commandLine, std::string& error);

}  // namespace zelmora
