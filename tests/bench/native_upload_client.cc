// The upload client of upload_bench (WssClient, 49152-byte binary frames, the
// hash announced in file_start) against a broker that already runs, for the
// page upload benchmark, which prints this rate beside the page's:
//
//   native_upload_client TOKEN ORIGIN MIB
//
// Opens a session with TOKEN from ORIGIN, uploads MIB MiB and prints
// "native client: N MiB in S s = R MiB/s"; exit 1 on any failure.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/wss_client.h"

namespace {

constexpr std::size_t kFrameBytes = 49152;
constexpr std::size_t kMiB = 1024 * 1024;

std::string HexSha256(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

int Fail(const char* what) {
    std::fprintf(stderr, "native_upload_client: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return Fail("usage: native_upload_client TOKEN ORIGIN MIB");
    const long mib = std::strtol(argv[3], nullptr, 10);
    if (mib <= 0 || mib > 4095) return Fail("MIB must be from 1 to 4095");
    std::string data(static_cast<std::size_t>(mib) * kMiB, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    const std::string sha = HexSha256(data);

    dvtest::WssClient client;
    if (!client.Open({.origin = std::string(argv[2])})) return Fail("the upgrade was refused");
    const nlohmann::json init = {{"type", "session_init"}, {"sessionToken", argv[1]}, {"origin", argv[2]}};
    if (!client.SendText(init.dump())) return Fail("session_init not sent");
    const nlohmann::json ack = nlohmann::json::parse(client.ReadText().value_or(""), nullptr, false);
    if (!ack.is_object() || ack.value("result", "") != "ok") return Fail("the session was refused");

    const auto start = std::chrono::steady_clock::now();
    bool sent = client.SendText(nlohmann::json{{"type", "file_start"}, {"fileName", "native.bin"},
                                               {"fileSize", data.size()}, {"expectedHash", sha}}.dump());
    const std::string_view bytes(data);
    for (std::size_t offset = 0; sent && offset < bytes.size(); offset += kFrameBytes) {
        sent = client.SendBinary(bytes.substr(offset, kFrameBytes));
    }
    sent = sent && client.SendText(nlohmann::json{{"type", "file_end"}, {"fileName", "native.bin"}, {"sha256", sha}}.dump());
    const nlohmann::json reply =
        nlohmann::json::parse(sent ? client.ReadText(std::chrono::seconds(300)).value_or("") : "", nullptr, false);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!reply.is_object() || reply.value("result", "") != "ok") return Fail("the upload was not verified");
    std::printf("native client: %ld MiB in %.2f s = %.1f MiB/s\n", mib, seconds, static_cast<double>(mib) / seconds);
    return 0;
}
