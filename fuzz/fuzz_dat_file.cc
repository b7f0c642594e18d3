// The printer data file reader. The input is one line, the model name looked
// up (at most 300 bytes), then the data file. When the name line starts with
// "P:" the file's records are plain text and this target encrypts each
// record's first 64 payload bytes with the build's record key before writing
// the file, so that the fuzzer reaches the CRC and name checks of decrypted
// records, not only the file's layout.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "fuzz/fuzz_support.h"
#include "prtcheck/copy_detector.h"

namespace {

constexpr std::size_t kMaxNameLine = 300;
constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kRecordSize = 4 + prtcheck::kDatPayloadSize;
constexpr std::size_t kEncryptedSize = 64;

const unsigned char* RecordKey() {
    static const std::string key = [] {
        std::string text = dvfuzz::ReadSecret("record.key");
        text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }),
                   text.end());
        if (text.size() != 16) std::abort();
        return text;
    }();
    return reinterpret_cast<const unsigned char*>(key.data());
}

// AES-128-CBC with a zero IV over the first 64 bytes of every whole record's
// payload, as the tool that prepares data files does.
void EncryptRecords(std::string& file) {
    static const unsigned char kZeroIv[16] = {};
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (context == nullptr) std::abort();
    for (std::size_t at = kHeaderSize; at + kRecordSize <= file.size(); at += kRecordSize) {
        auto* payload = reinterpret_cast<unsigned char*>(file.data() + at + 4);
        int written = 0;
        if (EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr, RecordKey(), kZeroIv) != 1 ||
            EVP_CIPHER_CTX_set_padding(context, 0) != 1 ||
            EVP_EncryptUpdate(context, payload, &written, payload, static_cast<int>(kEncryptedSize)) != 1 ||
            written != static_cast<int>(kEncryptedSize)) {
            std::abort();
        }
    }
    EVP_CIPHER_CTX_free(context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t lineEnd = input.find('\n');
    if (lineEnd == std::string_view::npos || lineEnd > kMaxNameLine) return -1;
    std::string name(input.substr(0, lineEnd));
    std::string file(input.substr(lineEnd + 1));
    if (name.starts_with("P:")) {
        name.erase(0, 2);
        EncryptRecords(file);
    }

    static const std::string path = dvfuzz::Prefix() + "/drive_c/ProgramData/Dovrane/PrtDAT/fuzz.dat";
    dvfuzz::WriteFile(path, reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
    unsigned char record[prtcheck::kDatRecordAreaSize] = {};
    (void)prtcheck::iFindPrinterInDatFile(name.c_str(), record, "fuzz.dat");
    (void)prtcheck::iFindPrinterInDatFile(name.c_str(), nullptr, "fuzz.dat");
    return 0;
}
