// ZelmoraRT, the stand-in runtime: a program that does over the broker's
// pipe what the product's runtime does, steered by its additional parameter
// so that tests and the demo page can choose what it does.
//
// It checks that every document on its command line exists, then runs its
// script: the additional parameter, when there is one, is the base64 form of
// a JSON object {"steps":[...],"exitCode":N}. Each step is an object whose
// "do" names it:
//   {"do":"relay","url":U,"method":M,"body":B,"contentType":C}
//       has the page perform an HTTP request (method, body and content type
//       may be left out; the pipe server fills in its defaults);
//   {"do":"meta_wait"}      waits for the page's metadata file;
//   {"do":"report","url":U} POSTs, as JSON, what the runtime received: its
//       command line, the documents and the metadata file with their sizes
//       and SHA-256, and every pipe reply so far;
//   {"do":"sleep","ms":N}   waits;
//   {"do":"exe_closing"}    announces the end.
// Without an additional parameter the script is just the closing notice.
// Every step and reply is printed on standard output.
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "codec/base64.h"
#include "platform/openssl_ptr.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "tools/zelmora-rt/runtime_param.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A little longer than the broker waits, so the broker's own time-out
// reply arrives first.
constexpr auto kRelayTimeout = 35s;
constexpr auto kMetaTimeout = 310s;

constexpr int kExitBadCommandLine = 2;
constexpr int kExitMissingDocument = 3;
constexpr int kExitBadScript = 4;

constexpr const char* kUsage =
    "usage: ZelmoraRT dvpagorix://?localfile<addParam>^<path>[|<path>...]^<base64 pipe name>^<host>\n"
    "\n"
    "The stand-in runtime. It checks its documents, then runs the script in\n"
    "<addParam> (base64 of {\"steps\":[...],\"exitCode\":N}) over the broker's\n"
    "pipe; steps: relay, meta_wait, report, sleep, exe_closing. Without\n"
    "<addParam> it only sends exe_closing. The whole command line is taken\n"
    "from DVZEL_COMMAND_LINE when set.\n";

struct FileFacts {
    bool exists = false;
    std::uint64_t size = 0;
    std::string sha256;
};

FileFacts Inspect(const std::string& path) {
    FileFacts facts;
    std::ifstream in(path, std::ios::binary);
    if (!in) return facts;
    EvpMdCtxPtr context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return facts;
    std::vector<char> buffer(64 * 1024);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), got);
        facts.size += got;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (in.bad() || EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return facts;
    static const char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        facts.sha256 += kHex[digest[i] >> 4];
        facts.sha256 += kHex[digest[i] & 15];
    }
    facts.exists = true;
    return facts;
}

json Describe(const std::string& path) {
    const FileFacts facts = Inspect(path);
    if (!facts.exists) return {{"path", path}, {"exists", false}};
    return {{"path", path}, {"exists", true}, {"size", facts.size}, {"sha256", facts.sha256}};
}

class Runtime {
public:
    Runtime(std::string commandLine, zelmora::RuntimeParam param)
        : commandLine_(std::move(commandLine)), param_(std::move(param)) {}

    // One pipe exchange; the reply (or what went wrong) is kept for reports.
    json Call(const json& request, std::chrono::milliseconds timeout) {
        const std::string text = request.dump();
        std::printf("ZelmoraRT: -> %s\n", text.c_str());
        std::string reply;
        int error = 0;
        const platform::PipeStatus status = platform::CallPipe(param_.pipeName, text, reply, timeout, &error);
        if (status != platform::PipeStatus::Ok) {
            reply = json{{"pipeError", static_cast<int>(status)}, {"errno", error}}.dump();
        }
        std::printf("ZelmoraRT: <- %s\n", reply.c_str());
        std::fflush(stdout);
        replies_.push_back(reply);
        return json::parse(reply, nullptr, false);
    }

    bool RunStep(const json& step) {
        const std::string action = step.value("do", "");
        if (action == "relay") {
            json request = {{"url", step.value("url", "")}};
            for (const char* member : {"method", "body", "contentType"}) {
                if (step.contains(member)) request[member] = step[member];
            }
            Call(request, kRelayTimeout);
        } else if (action == "meta_wait") {
            const json reply = Call({{"type", "meta_wait"}}, kMetaTimeout);
            if (reply.is_object() && reply.value("result", "") == "ok") metaPath_ = reply.value("metaPath", "");
        } else if (action == "report") {
            Call({{"url", step.value("url", "")},
                  {"method", "POST"},
                  {"contentType", "application/json"},
                  {"body", Report().dump()}},
                 kRelayTimeout);
        } else if (action == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(step.value("ms", 0)));
        } else if (action == "exe_closing") {
            Call({{"type", "exe_closing"}}, kRelayTimeout);
        } else {
            std::fprintf(stderr, "ZelmoraRT: unknown step \"%s\"\n", action.c_str());
            return false;
        }
        return true;
    }

    json Report() const {
        json documents = json::array();
        for (const std::string& path : param_.documents) documents.push_back(Describe(path));
        return {{"commandLine", commandLine_},
                {"addParam", param_.addParam},
                {"host", param_.host},
                {"pipeName", param_.pipeName},
                {"documents", documents},
                {"meta", metaPath_.empty() ? json(nullptr) : Describe(metaPath_)},
                {"replies", replies_}};
    }

private:
    std::string commandLine_;
    zelmora::RuntimeParam param_;
    std::string metaPath_;
    std::vector<std::string> replies_;
};

// The script in the additional parameter; nothing when it is not one.
std::optional<json> ReadScript(const std::string& addParam) {
    if (addParam.empty()) return json{{"steps", json::array({{{"do", "exe_closing"}}})}};
    std::vector<unsigned char> decoded(addParam.size() / 4 * 3 + 3);
    const int length = Base64Decode(decoded.data(), addParam.c_str());
    json script = json::parse(decoded.begin(), decoded.begin() + length, nullptr, false);
    if (!script.is_object() || !script.value("steps", json()).is_array()) return std::nullopt;
    for (const json& step : script["steps"]) {
        if (!step.is_object()) return std::nullopt;
    }
    return script;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    std::string commandLine;
    if (const char* whole = std::getenv(platform::kCommandLineVariable)) {
        commandLine = whole;
    } else {
        for (int i = 0; i < argc; ++i) commandLine += (i > 0 ? " " : "") + std::string(argv[i]);
    }
    std::string error;
    const std::optional<zelmora::RuntimeParam> param = zelmora::ParseCommandLine(commandLine, error);
    if (!param) {
        std::fprintf(stderr, "ZelmoraRT: %s\n%s", error.c_str(), kUsage);
        return kExitBadCommandLine;
    }
    for (const std::string& document : param->documents) {
        if (!Inspect(document).exists) {
            std::fprintf(stderr, "ZelmoraRT: document missing: %s\n", document.c_str());
            return kExitMissingDocument;
        }
    }
    const std::optional<json> script = ReadScript(param->addParam);
    if (!script) {
        std::fprintf(stderr, "ZelmoraRT: the additional parameter is not a script\n");
        return kExitBadScript;
    }
    std::printf("ZelmoraRT: %zu document(s), pipe %s, host [%s]\n", param->documents.size(),
                param->pipeName.c_str(), param->host.c_str());
    Runtime runtime(commandLine, *param);
    try {
        for (const json& step : (*script)["steps"]) {
            if (!runtime.RunStep(step)) return kExitBadScript;
        }
        const json exitCode = script->value("exitCode", json(0));
        return exitCode.is_number_integer() ? exitCode.get<int>() : 0;
    } catch (const json::exception& failure) {
        // A step member of the wrong type.
        std::fprintf(stderr, "ZelmoraRT: bad script: %s\n", failure.what());
        return kExitBadScript;
    }
}
