// LegacyCommands::getCheckFileVersion ("getVersion"): the file versions of installed
// files, each named by a known folder and an encrypted sub-path and name.
// Service thread only.
//
// Input that the command does not describe: a "chkFileInfo" that is not an
// array has no elements, an element that is not an object is skipped (no
// entry), and members of other types read as their defaults.
#include <cstdio>
#include <optional>
#include <string>

#include "broker/foundation/log.h"
#include "broker/legacy/command_members.h"
#include "broker/legacy/legacy_commands.h"
#include "platform/file_version.h"
#include "platform/prefix.h"

namespace {
constexpr const char* kNoVersion = "-1000";
}

void LegacyCommands::getCheckFileVersion(const nlohmann::json& command, nlohmann::json& result) {
    const nlohmann::json::array_t* elements = legacy::ArrayMember(command, "chkFileInfo");
    if (elements == nullptr) return;

    for (std::size_t index = 0; index < elements->size(); ++index) {
        const nlohmann::json& element = (*elements)[index];
        if (!element.is_object()) continue;
        const std::int32_t csidl = Int32Member(element, "csidl", BooleanAsNumber::OneOrZero);
        const legacy::DecryptedText subPath =
            legacy::DecryptMember(TextMember(element, "addPath", NulInText::EndsText));
        const legacy::DecryptedText name = legacy::DecryptMember(TextMember(element, "name", NulInText::EndsText));

        const std::optional<std::string> folder = platform::KnownFolder(csidl);
        if (!folder) continue;
        // A plaintext too long for its area would make the path too long.
        if (subPath.tooLong || name.tooLong) continue;
        std::string path = *folder;
        if (!legacy::AppendChecked(path, subPath.text)) continue;
        if (!legacy::AppendChecked(path, name.text)) continue;

        char version[kTextArea] = {};
        getFileVersion(path, version);
        result["fileVerRet"].push_back({{"name", name.text}, {"version", version}});
        LOG_BROKER("getCheckFileVersion", "[%d]_fileName[%s] fileVersion=[%s]", static_cast<int>(index), path.c_str(),
                   version);
        errCode = 0;
    }
}

bool LegacyCommands::getFileVersion(const std::string& path, char* out) {
    const std::optional<platform::FixedFileInfo> info = platform::ReadFixedFileInfo(path);
    if (!info) {
        std::snprintf(out, kTextArea, "%s", kNoVersion);
        return false;
    }
    const bool dotted = addOpt.is_object() && addOpt.contains("addDot") &&
                        Int32Member(addOpt, "addDot", BooleanAsNumber::OneOrZero) == 1;
    const platform::VersionNumbers version = platform::FileVersion(*info);
    std::snprintf(out, kTextArea, dotted ? "%d.%d.%d.%d" : "%d%d%d%d", version.major, version.minor, version.build,
                  version.revision);
    return true;
}
