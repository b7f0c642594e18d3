// LegacyCommands::executeBinary ("executeBinary"): starts signed programs of the
// product below the Program Files folder. Service thread only.
//
// Each entry goes through its checks in a fixed order, and only an entry
// that passes them all reaches a start: the parameter text, the decrypted
// sub-path and name by their character policies, the folder (Program Files
// only), the path built below it by platform::AppendPath (which keeps it
// inside drive_c), the file's existence and its publisher signature. The
// program that starts is the very file whose signature was checked: it is
// opened once, verified through that descriptor and executed from it. The
// command line is the quoted path and the parameter text, split by the
// Windows rules; no shell is involved. Started programs are not waited for;
// a background thread reaps each.
//
// Input that the command does not describe: an "executeBinaryInfo" that is
// not an array has no entries; an entry that is not an object reads every
// member as its default, so its empty parameter gives -4005 with
// "executeFlag" "false" and "fileName" ""; members of other types read as
// their defaults.
#include <optional>
#include <string>
#include <string_view>

#include "broker/foundation/log.h"
#include "broker/legacy/command_members.h"
#include "broker/legacy/legacy_commands.h"
#include "broker/trust/char_policy.h"
#include "broker/trust/publisher_signature.h"
#include "platform/files.h"
#include "platform/prefix.h"
#include "platform/process.h"

namespace {

// Entry status codes ("executeRet").
constexpr int kBadParameterOrFolder = -4005;
constexpr int kBadName = -4004;
constexpr int kNotSigned = -4003;
constexpr int kNoSuchFile = -4001;
// An entry whose checks all passed; it keeps this status when no start is
// reached because the Program Files folder cannot be found.
constexpr int kChecksPassed = -1;

// The one folder programs may be started from.
constexpr std::int32_t kProgramFilesCsidl = platform::kCsidlProgramFiles;

// True when `head`, the text before "//?", is a URL scheme of the product
// and its colon: "dv", then only ASCII letters, digits, "+", "-" or ".",
// then ":". Nothing else may precede "//?": blanks, quotes or shell signs
// there would reach the program as arguments of the page's choosing.
bool IsProductScheme(std::string_view head) {
    if (head.size() < 3 || !head.starts_with("dv") || head.back() != ':') return false;
    for (const char c : head.substr(2, head.size() - 3)) {
        const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// A parameter text is not empty, and passes the parameter policy; a text
// with "//?" in it passes when the part up to it is a scheme of the product
// (IsProductScheme) and the part after it passes the policy.
bool ParameterPasses(const std::string& parameter) {
    if (parameter.empty()) return false;
    const std::size_t marker = parameter.find("//?");
    if (marker == std::string::npos) {
        return char_policy::strValidationCheck(parameter, char_policy::kParameterPolicy) == 0;
    }
    if (!IsProductScheme(std::string_view(parameter).substr(0, marker))) return false;
    return char_policy::strValidationCheck(parameter.substr(marker + 3), char_policy::kParameterPolicy) == 0;
}

struct EntryOutcome {
    int status = kChecksPassed;
    bool started = false;
    bool startAttempted = false;
};

// The status of one entry's checks before any path is built; kChecksPassed
// when they all pass.
int CheckEntry(const std::string& parameter, std::int32_t csidl, const std::string& subPath, const std::string& name) {
    if (!ParameterPasses(parameter)) return kBadParameterOrFolder;
    if (char_policy::strValidationCheck(subPath, char_policy::kFolderPolicy) != 0) return kBadName;
    if (name.empty()) return kBadName;
    if (char_policy::strValidationCheck(name, char_policy::kFileNamePolicy) != 0) return kBadName;
    if (csidl != kProgramFilesCsidl) return kBadParameterOrFolder;
    return kChecksPassed;
}

// Builds the path, checks the file and starts it.
EntryOutcome Launch(const std::string& parameter, std::int32_t csidl, const legacy::DecryptedText& subPath,
                    const std::string& name) {
    EntryOutcome outcome;
    const std::optional<std::string> folder = platform::KnownFolder(csidl);
    if (!folder) return outcome;

    std::string path = *folder;
    // A sub-path too long for its area is too long for the path as well.
    if (subPath.tooLong || !legacy::AppendChecked(path, subPath.text) || !legacy::AppendChecked(path, name)) {
        outcome.status = kNoSuchFile;
        return outcome;
    }
    LOG_BROKER("executeBinary", "executeBinary szExePath %s", path.c_str());
    if (!platform::PathExists(path)) {
        outcome.status = kNoSuchFile;
        return outcome;
    }

    // What is not a regular file that can be opened (a folder, say) cannot
    // carry a signature; verifySignature logs the refusal.
    platform::ProgramFile program;
    const int fd = program.Open(path) ? program.fd() : -1;
    if (!publisher_signature::verifySignature(path.c_str(), fd)) {
        outcome.status = kNotSigned;
        return outcome;
    }

    platform::ChildProcess child;
    const std::string commandLine = "\"" + path + "\" " + parameter;
    outcome.status = platform::StartProcess(program, commandLine, child);
    outcome.startAttempted = true;
    outcome.started = outcome.status == 0;
    if (outcome.started) child.Detach();
    return outcome;
}

}  // namespace

bool LegacyCommands::executeBinary(const nlohmann::json& command, nlohmann::json& result) {
    LOG_BROKER("executeBinary", "executeBinary start");
    const nlohmann::json::array_t* entries = legacy::ArrayMember(command, "executeBinaryInfo");
    if (entries == nullptr) return false;

    bool lastStartSucceeded = false;
    for (const nlohmann::json& entry : *entries) {
        const std::string parameter = TextMember(entry, "parameter", NulInText::EndsText);
        const std::int32_t csidl = Int32Member(entry, "csidl", BooleanAsNumber::OneOrZero);
        const legacy::DecryptedText subPath = legacy::DecryptMember(TextMember(entry, "addPath", NulInText::EndsText));
        const legacy::DecryptedText name = legacy::DecryptMember(TextMember(entry, "name", NulInText::EndsText));

        EntryOutcome outcome;
        outcome.status = CheckEntry(parameter, csidl, subPath.text, name.text);
        if (outcome.status == kChecksPassed) outcome = Launch(parameter, csidl, subPath, name.text);
        if (outcome.startAttempted) {
            errCode = outcome.status;
            lastStartSucceeded = outcome.started;
        }
        result["executeBinaryRet"].push_back({{"executeFlag", outcome.started ? "true" : "false"},
                                              {"executeRet", outcome.status},
                                              {"fileName", name.text}});
    }
    return lastStartSucceeded;
}
