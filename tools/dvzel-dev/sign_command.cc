// dvzel-dev sign FILE [--cert C --key K]
//
// Appends a code signature to FILE in the layout that platform/code_signature.h
// reads: content | sig | len | magic, where sig is a detached DER CMS
// SignedData over the content in binary mode, made with C and K (by default
// codesign.crt and codesign.key of the secrets folder) and carrying C. The
// chain above C is not carried: its root is expected in trust/roots.pem.
//
// A file that already ends in a signature trailer is refused and left as it
// is: signing it again would sign the old signature as content, and silently
// replacing a signature hides which one a tester meant to keep.
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/code_signature.h"
#include "platform/files.h"
#include "platform/openssl_ptr.h"
#include "platform/read_write_file.h"
#include "tools/dvzel-dev/command.h"

namespace dvzeldev {
namespace {

constexpr std::string_view kUsage = "usage: dvzel-dev sign FILE [--cert C --key K]";

struct SignRequest {
    std::string file;
    std::optional<std::string> cert;
    std::optional<std::string> key;
};

std::optional<SignRequest> ParseArgs(const CommandArgs& args) {
    SignRequest request;
    bool haveFile = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--cert" || args[i] == "--key") {
            if (i + 1 >= args.size()) {
                Fail(args[i] + " needs a file");
                return std::nullopt;
            }
            (args[i] == "--cert" ? request.cert : request.key) = args[i + 1];
            ++i;
        } else if (!haveFile && !args[i].empty() && args[i][0] != '-') {
            request.file = args[i];
            haveFile = true;
        } else {
            Fail("unexpected argument \"" + args[i] + "\"");
            return std::nullopt;
        }
    }
    if (!haveFile) {
        Fail(kUsage);
        return std::nullopt;
    }
    return request;
}

std::string OpenSslReason() {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace

bool AppendSignature(const std::string& file, const std::string& certPath, const std::string& keyPath) {
    const BioPtr certFile(BIO_new_file(certPath.c_str(), "rb"));
    const X509Ptr cert(certFile ? PEM_read_bio_X509(certFile.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) {
        ERR_clear_error();
        Fail(certPath + ": cannot read a PEM certificate");
        return false;
    }
    const BioPtr keyFile(BIO_new_file(keyPath.c_str(), "rb"));
    const EvpPkeyPtr key(keyFile ? PEM_read_bio_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) {
        ERR_clear_error();
        Fail(keyPath + ": cannot read an unencrypted PEM private key");
        return false;
    }
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        ERR_clear_error();
        Fail(keyPath + ": is not the key of " + certPath);
        return false;
    }

    platform::Result<platform::ReadWriteFile> opened = platform::ReadWriteFile::Open(file);
    const platform::Result<std::uint64_t> size =
        opened ? opened->Size() : platform::Result<std::uint64_t>(opened.error());
    if (!size) {
        Fail(file + ": cannot open: " + platform::ErrorText(size.error().code()));
        return false;
    }
    platform::ReadWriteFile& target = *opened;
    if (!target.IsRegular()) {
        Fail(file + ": not a regular file");
        return false;
    }
    const std::uint64_t contentSize = *size;
    if (contentSize >= platform::kSignatureMagic.size()) {
        char tail[platform::kSignatureMagic.size()];
        const platform::Result<std::size_t> n = target.ReadAt(tail, sizeof tail, contentSize - sizeof tail);
        if (!n || *n != sizeof tail) {
            Fail(file + ": cannot read: " + platform::ErrorText(n ? EIO : n.error().code()));
            return false;
        }
        if (std::memcmp(tail, platform::kSignatureMagic.data(), sizeof tail) == 0) {
            Fail(file + ": already ends in a signature trailer; sign the unsigned file instead");
            return false;
        }
    }

    // The content is read from the start to the current end; the BIO does
    // not own the descriptor.
    const BioPtr content(BIO_new_fd(target.fd(), BIO_NOCLOSE));
    if (!content || BIO_seek(content.get(), 0) != 0) {
        Fail(file + ": cannot read: " + OpenSslReason());
        return false;
    }
    const CmsPtr cms(CMS_sign(cert.get(), key.get(), nullptr, content.get(),
                              CMS_BINARY | CMS_DETACHED | CMS_NOSMIMECAP));
    if (!cms) {
        Fail(file + ": signing failed: " + OpenSslReason());
        return false;
    }
    const int sigSize = i2d_CMS_ContentInfo(cms.get(), nullptr);
    if (sigSize <= 0 || static_cast<std::size_t>(sigSize) > platform::kMaxSignatureSize) {
        Fail(file + ": the signature would be " + std::to_string(sigSize) + " bytes; at most " +
             std::to_string(platform::kMaxSignatureSize) + " are read back");
        return false;
    }
    std::vector<unsigned char> appended(static_cast<std::size_t>(sigSize));
    unsigned char* out = appended.data();
    if (i2d_CMS_ContentInfo(cms.get(), &out) != sigSize) {
        Fail(file + ": encoding the signature failed: " + OpenSslReason());
        return false;
    }
    const auto sigLength = static_cast<std::uint32_t>(sigSize);
    for (const int shift : {24, 16, 8, 0}) appended.push_back(static_cast<unsigned char>(sigLength >> shift));
    appended.insert(appended.end(), platform::kSignatureMagic.begin(), platform::kSignatureMagic.end());

    if (platform::Result<void> written = target.WriteAllAt(appended.data(), appended.size(), contentSize); !written) {
        const int error = written.error().code();
        // Leave the file as it was rather than with half a trailer.
        if (!target.Truncate(contentSize)) {
            Fail(file + ": cannot write the signature (" + platform::ErrorText(error) +
                 ") nor cut it off again; the file is damaged");
            return false;
        }
        Fail(file + ": cannot write the signature: " + platform::ErrorText(error));
        return false;
    }
    return true;
}

int RunSign(const GlobalOptions& options, const CommandArgs& args) {
    const std::optional<SignRequest> request = ParseArgs(args);
    if (!request) return kExitUsage;
    const std::string cert = request->cert.value_or(options.secretsDir + "/codesign.crt");
    const std::string key = request->key.value_or(options.secretsDir + "/codesign.key");
    return AppendSignature(request->file, cert, key) ? kExitOk : kExitFailure;
}

}  // namespace dvzeldev
