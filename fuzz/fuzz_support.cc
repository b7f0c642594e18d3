/*
 * Gives the fuzz targets a scratch folder, files written into it, and tokens signed with the key
 * from the build's secrets folder. The first Prefix() call makes the folder and sets DVZEL_PREFIX,
 * so it has to come before code that reads that variable; later calls leave the variable alone,
 * and a target may then point it elsewhere. SignToken loads its key on first use and keeps it.
 * Failed setup steps end in std::abort, so that a broken environment is not mistaken for a quiet
 * run.
 */
#include "fuzz/fuzz_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>

namespace dvfuzz {
namespace {

struct PrefixFolder {
    std::string root;
    // mkdtemp replaces the X's inside `pattern` itself, which is why it is a writable array and
    // `root` is copied only afterwards.
    PrefixFolder() {
        char pattern[] = "/tmp/dvzfuzz.XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        root = pattern;
        setenv("DVZEL_PREFIX", root.c_str(), 1);
    }
    ~PrefixFolder() {
        // The error_code overload reports failure without throwing; an exception leaving a
        // destructor would end the process.
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};

// Unpadded base64url. `count` is the number of bits not yet written, at most 12, so old bits may
// fall off the top of `bits`. The single byte 0x4D gives index 19, 'T', then its last two bits
// shifted left by 4 give 16, 'Q': "TQ".
std::string Base64Url(const unsigned char* data, std::size_t size) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < size; ++i) {
        bits = (bits << 8) | data[i];
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += kAlphabet[(bits >> count) & 63];
        }
    }
    if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
    return out;
}

EVP_PKEY* SigningKey() {
    // Loaded once and not freed, so nothing touches the key after OpenSSL's clean-up at exit.
    static EVP_PKEY* key = [] {
        const std::string pem = ReadSecret("token-signing.key");
        // The BIO reads `pem` in place, without a copy, so it is freed while `pem` still lives.
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        EVP_PKEY* loaded = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (loaded == nullptr) std::abort();
        return loaded;
    }();
    return key;
}

}  // namespace

std::string ReadSecret(const char* name) {
    std::ifstream in(std::string(DVZEL_FUZZ_SECRETS_DIR) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A file that failed to open also leaves the text empty, so one test covers both cases.
    if (text.str().empty()) std::abort();
    return text.str();
}

const std::string& Prefix() {
    static PrefixFolder folder;
    return folder.root;
}

void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
}

void WriteFile(const std::string& path, std::string_view text) {
    WriteFile(path, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::string SignToken(const std::string& payload) {
    // The signature covers the base64url text, not the raw payload.
    const std::string signedPart = Base64Url(reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::size_t length = 0;
    unsigned char signature[1024];
    // The first EVP_DigestSign, without a buffer, only reports the largest signature size; the
    // second writes the signature and sets `length` to the bytes really used.
    if (EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, SigningKey()) != 1 ||
        EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(signedPart.data()),
                       signedPart.size()) != 1 ||
        length > sizeof signature ||
        EVP_DigestSign(context, signature, &length, reinterpret_cast<const unsigned char*>(signedPart.data()),
                       signedPart.size()) != 1) {
        std::abort();
    }
    EVP_MD_CTX_free(context);
    return signedPart + "." + Base64Url(signature, length);
}

void InstallTrustRoots() {
    std::ifstream in(std::string(DVZEL_FUZZ_SECRETS_DIR) + "/codesign-root.crt", std::ios::binary);
    std::ostringstream roots;
    roots << in.rdbuf();
    if (roots.str().empty()) std::abort();
    WriteFile(Prefix() + "/trust/roots.pem", roots.str());
}

}  // namespace dvfuzz
