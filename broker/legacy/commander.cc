// LegacyCommands::getCommander and LegacyCommands::Dispatcher: the command's fields and the
// dispatch by "funType", with the commands that need no file of their
// own (the registry switch and the two that are not implemented). Service
// thread only.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "broker/foundation/log.h"
#include "broker/legacy/command_members.h"
#include "broker/legacy/legacy_commands.h"
#include "platform/registry.h"

namespace {

constexpr std::string_view kWebSocketKey = "SOFTWARE\\Dovrane\\ZelNoAXReport\\WebSocket";
constexpr std::string_view kUseWebSocketValue = "UseWebSocket";

// The bytes RegQueryValueExA hands out for `value`: texts with their
// terminator, a multi-string with the extra one.
std::string RawValueBytes(const platform::RegistryValue& value) {
    switch (value.type) {
        case platform::RegistryType::Dword: {
            const std::uint32_t dword = value.dword;
            const unsigned char bytes[4] = {static_cast<unsigned char>(dword), static_cast<unsigned char>(dword >> 8),
                                            static_cast<unsigned char>(dword >> 16),
                                            static_cast<unsigned char>(dword >> 24)};
            return std::string(reinterpret_cast<const char*>(bytes), 4);
        }
        case platform::RegistryType::String:
        case platform::RegistryType::ExpandString:
            return value.text + '\0';
        case platform::RegistryType::MultiString: {
            std::string bytes;
            for (const std::string& text : value.strings) bytes += text + '\0';
            return bytes + '\0';
        }
        case platform::RegistryType::Binary:
            return std::string(value.bytes.begin(), value.bytes.end());
    }
    return {};
}

// "UseWebSocket" read into a 4-byte number preset to 0, whatever its type: a
// value of up to 4 bytes fills the number's low bytes (little-endian, as on
// Windows); a missing key or value, or a longer value (which the 4-byte
// buffer cannot take), leaves 0.
std::int32_t ReadUseWebSocket() {
    unsigned char number[4] = {};
    const std::optional<platform::RegistryValue> value =
        platform::RegistryReadValue(platform::RegistryHive::CurrentUser, kWebSocketKey, kUseWebSocketValue);
    if (value) {
        const std::string bytes = RawValueBytes(*value);
        if (bytes.size() <= sizeof number) std::memcpy(number, bytes.data(), bytes.size());
    }
    const std::uint32_t unsignedNumber = static_cast<std::uint32_t>(number[0]) |
                                         static_cast<std::uint32_t>(number[1]) << 8 |
                                         static_cast<std::uint32_t>(number[2]) << 16 |
                                         static_cast<std::uint32_t>(number[3]) << 24;
    return static_cast<std::int32_t>(unsignedNumber);
}

using Command = int (LegacyCommands::*)(const nlohmann::json& command, nlohmann::json& result);

// The dispatch order: the first name that occurs anywhere in funType wins.
struct Route {
    std::string_view name;
    Command command;
};
constexpr Route kRoutes[] = {
    {"getVersion", &LegacyCommands::getCheckFileVersion},
    {"executeBinary", &LegacyCommands::executeBinary},
    {"getClientInfo", &LegacyCommands::getClientInfo},
    {"getPrintInfo", &LegacyCommands::getPrintInfo},
    {"updatePrinterDAT", &LegacyCommands::updatePrinterDAT},
    {"getUseWebSocket", &LegacyCommands::getUseWebSocket},
};

}  // namespace

int LegacyCommands::getCommander(std::string_view commandText) {
    LOG_BROKER("getCommander", "getCommander start");
    nlohmann::json parsed = nlohmann::json::parse(commandText.begin(), commandText.end(), nullptr,
                                                  /*allow_exceptions=*/false);
    if (parsed.is_discarded()) {
        LOG_BROKER("getCommander", "BROKER::getCommander RETCODE_REQDATA_JSONPARSER_ERR");
        return kJsonParseError;
    }
    command = std::move(parsed);

    // A command that is JSON but not an object, or whose members have other
    // types, is taken as one without them: funType "" (answered as an
    // unknown function), addOpt null, callback unchanged.
    const auto member = [this](const char* name) -> const nlohmann::json* {
        if (!command.is_object()) return nullptr;
        const auto found = command.find(name);
        return found == command.end() ? nullptr : &*found;
    };
    const nlohmann::json* type = member("funType");
    funType = type != nullptr && type->is_string() ? type->get<std::string>() : std::string();
    LOG_BROKER("getCommander", "str_fun_type=[%s]", funType.c_str());

    const nlohmann::json* options = member("addOpt");
    addOpt = options != nullptr && options->is_object() ? legacy::CopyWithoutRecursion(*options) : nlohmann::json();

    const nlohmann::json* name = member("callback");
    if (name != nullptr && name->is_string()) callback = name->get<std::string>();
    return 0;
}

void LegacyCommands::Dispatcher(nlohmann::json& result) {
    result = nlohmann::json::object();
    int code = 0;
    try {
        for (const Route& route : kRoutes) {
            if (funType.find(route.name) == std::string::npos) continue;
            code = (this->*route.command)(command, result);
            break;
        }
    } catch (const nlohmann::json::exception& error) {
        // The functions read every member with its default, so this is a
        // last guard: the session goes on with the members the function had
        // set, and the command's code is 0.
        LOG_BROKER("Dispatcher", "JSON error in [%s]: %s", funType.c_str(), error.what());
    }
    result["errCode"] = code;
}

int LegacyCommands::getClientInfo(const nlohmann::json&, nlohmann::json&) {
    LOG_BROKER("Dispatcher", "getClientInfo: not implemented yet");
    return kClientInfoNotImplemented;
}

int LegacyCommands::updatePrinterDAT(const nlohmann::json&, nlohmann::json&) {
    LOG_BROKER("Dispatcher", "updatePrinterDAT: not implemented yet");
    return kPrinterDatNotImplemented;
}

int LegacyCommands::getUseWebSocket(const nlohmann::json&, nlohmann::json& result) {
    const std::int32_t useWebSocket = ReadUseWebSocket();
    result["useWebSocket"] = useWebSocket;
    LOG_BROKER("Dispatcher", "getUseWebSocket: %d", useWebSocket);
    return 0;
}
