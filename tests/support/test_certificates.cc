/*
 * Makes keys, certificates and signatures for tests by running the openssl program and reading
 * back the files it leaves. CertificateMaker puts its files in one folder, named after the
 * caller's `name`, and the CertFiles it returns can serve as issuer or signer in later calls. A
 * failed command is recorded as a test failure, but the helpers carry on and still return their
 * paths or whatever bytes could be read.
 */
#include "tests/support/test_certificates.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "tests/support/run_process.h"

namespace dvtest {
namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Writes one extension per line and returns `path`, so the call can stand directly in an argument
// list.
std::string ExtensionFile(const std::string& path, const std::vector<std::string>& extensions) {
    std::string text;
    for (const std::string& line : extensions) text += line + "\n";
    WriteAll(path, text);
    return path;
}

// -nodes leaves the private key unencrypted, so later commands can use it without asking for a
// passphrase.
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

}  // namespace

bool RunOpenSsl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {DVZEL_OPENSSL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult result = RunProcess(argv);
    if (result.status != 0) {
        std::string line;
        for (const auto& arg : args) line += " " + arg;
        // ADD_FAILURE does not end the test; callers that need the command's result must look at
        // the returned bool.
        ADD_FAILURE() << "openssl" << line << " failed:\n" << result.errors;
        return false;
    }
    return true;
}

CertificateMaker::CertificateMaker(std::string folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    // A random start of at most 24 bits makes it unlikely that two makers give certificates the
    // same serial number. Issued() counts up from here before each use.
    serial_ = std::random_device{}() & 0xffffff;
}

// Reusing a `name` in the same folder overwrites the earlier key and certificate, here and in
// Issued().
CertFiles CertificateMaker::SelfSigned(const std::string& name, const std::string& subject,
                                       const std::vector<std::string>& extensions) {
    const CertFiles files{folder_ + "/" + name + ".crt", folder_ + "/" + name + ".key"};
    std::vector<std::string> args = {"req", "-x509", "-utf8"};
    args.insert(args.end(), kNewKey.begin(), kNewKey.end());
    args.insert(args.end(), {"-keyout", files.key, "-out", files.cert, "-subj", subject, "-days", "30"});
    for (const std::string& extension : extensions) args.insert(args.end(), {"-addext", extension});
    RunOpenSsl(args);
    return files;
}

// Works in two steps: a new key with a signing request, then a certificate signed with the
// issuer's key. The issuer's files must therefore exist already. Extensions are given at the
// signing step through a file, and without any the option is left out.
CertFiles CertificateMaker::Issued(const std::string& name, const std::string& subject, const CertFiles& issuer,
                                   const std::vector<std::string>& extensions) {
    const CertFiles files{folder_ + "/" + name + ".crt", folder_ + "/" + name + ".key"};
    const std::string request = folder_ + "/" + name + ".csr";
    std::vector<std::string> args = {"req", "-new", "-utf8"};
    args.insert(args.end(), kNewKey.begin(), kNewKey.end());
    args.insert(args.end(), {"-keyout", files.key, "-out", request, "-subj", subject});
    RunOpenSsl(args);
    args = {"x509", "-req", "-in", request, "-CA", issuer.cert, "-CAkey", issuer.key,
            "-set_serial", std::to_string(++serial_), "-days", "30", "-sha256", "-out", files.cert};
    if (!extensions.empty()) {
        args.insert(args.end(), {"-extfile", ExtensionFile(folder_ + "/" + name + ".ext", extensions)});
    }
    RunOpenSsl(args);
    return files;
}

CertFiles CertificateMaker::Intermediate(const std::string& name, const std::string& subject, const CertFiles& issuer) {
    // CA:TRUE and keyCertSign let the result act as issuer in a further Issued() call and pass
    // chain checks.
    return Issued(name, subject, issuer, {"basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign"});
}

std::vector<unsigned char> CertificateDer(const std::string& pemFile) {
    // CertificateThumbprint() writes the same path, so both leave a .der file beside the
    // certificate.
    const std::string der = pemFile + ".der";
    RunOpenSsl({"x509", "-in", pemFile, "-outform", "DER", "-out", der});
    const std::string bytes = ReadAll(der);
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

std::string CertificateThumbprint(const std::string& pemFile) {
    const std::string der = pemFile + ".der";
    const std::string digest = pemFile + ".sha256";
    RunOpenSsl({"x509", "-in", pemFile, "-outform", "DER", "-out", der});
    RunOpenSsl({"dgst", "-sha256", "-r", "-out", digest, der});
    // With -r the digest comes first, followed by the file name; SHA-256 is 32 bytes, so the first
    // 64 characters are the hex text.
    std::string hex = ReadAll(digest).substr(0, 64);
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

// `content` is the path of the file to sign, unlike in WithTrailer(), where it is the bytes
// themselves. -binary keeps openssl from converting line endings before it signs.
std::string CommandLineSignature(const std::string& content, const CertFiles& signer,
                                 const std::vector<std::string>& extraArgs) {
    const std::string sig = content + ".p7s";
    std::vector<std::string> args = {"cms", "-sign", "-binary", "-outform", "DER", "-in", content,
                                     "-signer", signer.cert, "-inkey", signer.key, "-out", sig};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    RunOpenSsl(args);
    return ReadAll(sig);
}

// Lays out content, signature, four length bytes and magic, in that order. `length` is written as
// given and not compared with sig.size(), so a test can also build a trailer that does not match.
std::string WithTrailer(const std::string& content, const std::string& sig, unsigned long length,
                        const std::string& magic) {
    std::string out = content + sig;
    // Highest byte first: 4660 (0x1234) becomes 00 00 12 34. Bits above the lowest 32 are dropped.
    for (const int shift : {24, 16, 8, 0}) out += static_cast<char>((length >> shift) & 0xff);
    return out + magic;
}

}  // namespace dvtest
