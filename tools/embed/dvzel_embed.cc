// dvzel-embed SECRETS_DIR OUT.cc
//
// Host tool of the build: turns the secrets folder into the C++ source that
// defines the build-time settings declared in
// broker/embedded/embedded_settings.h. It reads
//   server.crt, server.key   PEM, embedded encrypted with the credential key
//   credential.key, param.key  32 hex digits each
//   token-signing.pub        PEM public key, embedded verbatim
//   pinned-thumbprints.txt   exactly seven lines of 64 upper-case hex digits
// and writes OUT.cc only when its content changes, so that an unchanged
// folder causes no rebuild. Any missing or malformed input ends the tool
// with a message and exit status 1; OUT.cc is then left as it was.
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "codec/aes_block.h"
#include "codec/base64.h"
#include "codec/encrypted_text.h"
#include "platform/openssl_ptr.h"
#include "tools/embed/generated_file.h"

namespace {

// The one-byte masks the stored key arrays are combined with. Fixed, so the
// generated source changes only when the secrets do.
constexpr unsigned char kCredentialMask = 0x5a;
constexpr unsigned char kParamMask = 0xc3;
static_assert(kCredentialMask != 0 && kParamMask != 0 && kCredentialMask != kParamMask);

// The broker decrypts at most this many base64 characters per credential.
constexpr std::size_t kMaxEmbeddedText = 8192;
constexpr std::size_t kMaxInputFile = 64 * 1024;

using embed::Failure;
using embed::WriteIfChanged;

std::string ReadInput(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) throw Failure{path.string() + ": missing or not a regular file"};
    const auto size = std::filesystem::file_size(path, error);
    if (error) throw Failure{path.string() + ": cannot read: " + error.message()};
    if (size == 0) throw Failure{path.string() + ": empty"};
    if (size > kMaxInputFile) throw Failure{path.string() + ": larger than " + std::to_string(kMaxInputFile) + " bytes"};
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) throw Failure{path.string() + ": cannot read"};
    return content;
}

BioPtr MemoryBio(const std::string& text) {
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) throw Failure{"out of memory"};
    return bio;
}

// The broker reads the decrypted PEM up to its first NUL: one inside would cut it.
void RequireText(const std::string& content, const std::string& name) {
    if (content.find('\0') != std::string::npos) throw Failure{name + ": contains a NUL byte"};
}

void RequireCertificatePem(const std::string& content, const std::string& name) {
    RequireText(content, name);
    auto bio = MemoryBio(content);
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) throw Failure{name + ": not a PEM certificate"};
}

void RequirePrivateKeyPem(const std::string& content, const std::string& name) {
    RequireText(content, name);
    auto bio = MemoryBio(content);
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) throw Failure{name + ": not an unencrypted PEM private key"};
}

void RequirePublicKeyPem(const std::string& content, const std::string& name) {
    RequireText(content, name);
    static constexpr std::string_view kHeader = "-----BEGIN PUBLIC KEY-----\n";
    if (content.compare(0, kHeader.size(), kHeader) != 0) {
        throw Failure{name + ": does not start with \"-----BEGIN PUBLIC KEY-----\""};
    }
    auto bio = MemoryBio(content);
    EvpPkeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) throw Failure{name + ": not a PEM public key"};
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) throw Failure{name + ": not an RSA public key"};
}

using Key = std::array<unsigned char, 16>;

Key ReadHexKey(const std::string& content, const std::string& name) {
    const std::optional<Key> key = ParseHexKey(content);
    if (!key) throw Failure{name + ": expected 32 hex digits"};
    return *key;
}

// Base64 of the PEM text with its whole blocks encrypted by `key`, checked
// against the broker's limit and by decrypting it back.
// The pinned signer thumbprints: exactly seven lines, each 64 upper-case hex
// digits ended by a line feed (a carriage return before it is allowed, the
// last line feed may be missing). Nothing else, not even a blank line.
std::vector<std::string> ParseThumbprints(const std::string& content, const std::string& name) {
    constexpr std::size_t kCount = 7;
    constexpr std::size_t kDigits = 64;
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < content.size()) {
        std::size_t end = content.find('\n', at);
        const std::size_t next = end == std::string::npos ? content.size() : end + 1;
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        at = next;
    }
    if (lines.size() != kCount) {
        throw Failure{name + ": expected exactly " + std::to_string(kCount) + " lines, found " +
                      std::to_string(lines.size())};
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const bool upperHex = line.size() == kDigits && line.find_first_not_of("0123456789ABCDEF") == std::string::npos;
        if (!upperHex) {
            throw Failure{name + ": line " + std::to_string(i + 1) + " is not 64 upper-case hex digits"};
        }
    }
    return lines;
}

std::string EncryptCredential(const std::string& pem, const Key& key, const std::string& name) {
    const std::string text = EncryptToText(pem, key.data());

    std::vector<unsigned char> cipher(text.size());
    const int n = Base64Decode(cipher.data(), text.c_str());
    std::vector<unsigned char> back(static_cast<std::size_t>(n));
    DecryptRun(cipher.data(), back.size(), back.data(), key.data());
    const bool same = back.size() == pem.size() && std::memcmp(back.data(), pem.data(), pem.size()) == 0;
    OPENSSL_cleanse(back.data(), back.size());
    OPENSSL_cleanse(cipher.data(), cipher.size());
    if (!same) throw Failure{name + ": encryption failed"};

    if (text.size() > kMaxEmbeddedText) {
        throw Failure{name + ": encrypted form is " + std::to_string(text.size()) +
                      " base64 characters; the broker accepts at most " + std::to_string(kMaxEmbeddedText)};
    }
    return text;
}

// A C++ string literal for any bytes, split over lines of at most `width`
// source characters of content.
std::string Literal(std::string_view bytes, std::size_t width) {
    std::string out = "\n    \"";
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        std::string piece;
        if (c == '\n') {
            piece = "\\n";
        } else if (c == '"' || c == '\\') {
            piece = std::string("\\") + static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f && c != '?') {
            piece = std::string(1, static_cast<char>(c));
        } else {
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", c);
            piece = octal;
        }
        out += piece;
        column += piece.size();
        const bool lineEnds = c == '\n' || column >= width;
        if (lineEnds && i + 1 < bytes.size()) {
            out += "\"\n    \"";
            column = 0;
        }
    }
    out += "\"";
    return out;
}

std::string ByteArray(const Key& key, unsigned char mask) {
    std::string out = "{";
    for (std::size_t i = 0; i < key.size(); ++i) {
        char byte[8];
        std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned>(key[i] ^ mask));
        out += (i == 0 ? "" : (i % 8 == 0 ? ",\n    " : ", "));
        out += byte;
    }
    out += "}";
    return out;
}

std::string Hex(unsigned char byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", static_cast<unsigned>(byte));
    return text;
}

std::string Generate(const std::filesystem::path& dir) {
    const auto read = [&dir](const char* name) { return ReadInput(dir / name); };
    const auto label = [&dir](const char* name) { return (dir / name).string(); };

    const std::string certificate = read("server.crt");
    RequireCertificatePem(certificate, label("server.crt"));
    std::string privateKey = read("server.key");
    RequirePrivateKeyPem(privateKey, label("server.key"));
    const auto credentialKey = ReadHexKey(read("credential.key"), label("credential.key"));
    const auto paramKey = ReadHexKey(read("param.key"), label("param.key"));
    const std::string publicKey = read("token-signing.pub");
    RequirePublicKeyPem(publicKey, label("token-signing.pub"));
    const auto thumbprints = ParseThumbprints(read("pinned-thumbprints.txt"), label("pinned-thumbprints.txt"));

    const std::string certificateText = EncryptCredential(certificate, credentialKey, label("server.crt"));
    const std::string privateKeyText = EncryptCredential(privateKey, credentialKey, label("server.key"));
    OPENSSL_cleanse(privateKey.data(), privateKey.size());

    std::ostringstream out;
    out << "// Generated by dvzel-embed from the build's secrets folder. Do not edit.\n"
           "#include \"broker/embedded/embedded_settings.h\"\n\n"
        << "const char kEmbeddedServerCertificate[] =" << Literal(certificateText, 76) << ";\n\n"
        << "const char kEmbeddedServerPrivateKey[] =" << Literal(privateKeyText, 76) << ";\n\n"
        << "const unsigned char kStoredCredentialKey[16] = " << ByteArray(credentialKey, kCredentialMask) << ";\n"
        << "const unsigned char kCredentialKeyMask = " << Hex(kCredentialMask) << ";\n\n"
        << "const unsigned char kStoredParamKey[16] = " << ByteArray(paramKey, kParamMask) << ";\n"
        << "const unsigned char kParamKeyMask = " << Hex(kParamMask) << ";\n\n"
        << "const char kEmbeddedTokenPublicKey[] =" << Literal(publicKey, 76) << ";\n"
        << "const std::size_t kEmbeddedTokenPublicKeyLength = " << publicKey.size() << ";\n\n"
        << "const char kPinnedThumbprints[7][65] = {\n";
    for (const std::string& thumbprint : thumbprints) out << "    \"" << thumbprint << "\",\n";
    out << "};\n";
    return out.str();
}
}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf(
            "usage: dvzel-embed SECRETS_DIR OUT.cc\n"
            "Writes OUT.cc with the build-time settings made from SECRETS_DIR:\n"
            "server.crt and server.key encrypted with credential.key, the masked\n"
            "credential.key and param.key, token-signing.pub as it is, and the\n"
            "seven lines of pinned-thumbprints.txt.\n"
            "OUT.cc is only rewritten when its content changes.\n");
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: dvzel-embed SECRETS_DIR OUT.cc\n");
        return 2;
    }
    try {
        WriteIfChanged(argv[2], Generate(argv[1]));
    } catch (const Failure& failure) {
        std::fprintf(stderr, "dvzel-embed: %s\n", failure.message.c_str());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "dvzel-embed: %s\n", error.what());
        return 1;
    }
    return 0;
}
