// The legacy command envelope, getCommander and Dispatcher. An input that
// begins with '{' goes straight to getCommander as a command text; anything
// else is a WebSocket text message for the envelope handler, on a page's
// connection without a network.
//
// executeBinary must never start a program here. The fuzzer's prefix trusts
// the development root, but its Program Files holds only unsigned programs
// (which, if ever started, would leave a marker file): every start is
// refused, and the target aborts when a result reports a start or a marker
// appears.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker/legacy/legacy_commands.h"
#include "broker/session/broker_service.h"
#include "broker/session/message_handlers.h"
#include "codec/encrypted_text.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/offline_page.h"

namespace {

std::string Marker() { return dvfuzz::Prefix() + "/started"; }

// The connections' broker, never destroyed (as the process ends, nothing of
// it is to be freed after OpenSSL's own clean-up).
BrokerService& Service() {
    static BrokerService* service = new BrokerService;
    return *service;
}

void UnsignedProgram(const std::string& relative) {
    const std::string path = dvfuzz::Prefix() + "/drive_c/Program Files/" + relative;
    dvfuzz::WriteFile(path, "#!/bin/sh\ntouch '" + Marker() + "'\n");
    if (::chmod(path.c_str(), 0755) != 0) std::abort();
}

void CheckNothingStarted(const nlohmann::json& result) {
    if (std::filesystem::exists(Marker())) std::abort();
    const auto entries = result.find("executeBinaryRet");
    if (entries == result.end() || !entries->is_array()) return;
    for (const nlohmann::json& entry : *entries) {
        const auto flag = entry.find("executeFlag");
        if (flag != entry.end() && *flag == "true") std::abort();
    }
}

std::string Encrypt(const std::string& plain) {
    const auto key = ParseHexKey(dvfuzz::ReadSecret("param.key"));
    if (!key) std::abort();
    return EncryptToText(plain, key->data());
}

// A well-formed start of an unsigned program must reach the signature check
// and be refused there (-4003), or the fuzzer would not be testing that
// nothing starts.
void CheckStartIsRefused() {
    const nlohmann::json command = {
        {"funType", "executeBinary"},
        {"executeBinaryInfo", nlohmann::json::array({nlohmann::json{{"parameter", "abc"},
                                                                    {"csidl", 38},
                                                                    {"addPath", Encrypt("Dovrane\\Tools")},
                                                                    {"name", Encrypt("Recorder.exe")}}})}};
    LegacyCommands commands;
    if (commands.getCommander(command.dump()) != 0) std::abort();
    nlohmann::json result;
    commands.Dispatcher(result);
    const nlohmann::json expected = {{"executeFlag", "false"}, {"executeRet", -4003}, {"fileName", "Recorder.exe"}};
    if (result.value("executeBinaryRet", nlohmann::json()) != nlohmann::json::array({expected})) {
        std::fprintf(stderr, "fuzz_legacy: the start of an unsigned program was not refused: %s\n",
                     result.dump().c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dvfuzz::InstallTrustRoots();
    for (const char* program : {"Dovrane/Tools/Recorder.exe", "Dovrane/Tools/Unsigned.exe", "Dovrane/a.exe"}) {
        UnsignedProgram(program);
    }
    CheckStartIsRefused();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    if (!input.empty() && input.front() == '{') {
        LegacyCommands commands;
        nlohmann::json result;
        if (commands.getCommander(input) == 0) {
            commands.Dispatcher(result);
            if (!result.is_object() || !result.contains("errCode")) std::abort();
            CheckNothingStarted(result);
            (void)result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        return 0;
    }
    dvtest::OfflinePage page(Service());
    HandleLegacyMessage(page.connection(), input.data(), input.size());
    // One message, at most one reply (none without the type tag).
    const std::vector<std::string> replies = page.TakeWritten();
    if (replies.size() > 1) std::abort();
    const std::string text = replies.empty() ? std::string() : replies.front();
    if (text.find('\n') != std::string::npos) std::abort();
    const nlohmann::json reply = nlohmann::json::parse(text, nullptr, false);
    if (reply.is_object()) CheckNothingStarted(reply);
    if (std::filesystem::exists(Marker())) std::abort();
    return 0;
}
