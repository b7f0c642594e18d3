// `dvzel-dev sign` and `dvzel-dev prefix --runtime`, run as real processes;
// what they write is checked with the openssl command line as the oracle.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/codec/test_bytes.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_prefix.h"
#include "tests/support/test_certificates.h"

namespace {

namespace fs = std::filesystem;
using codectest::ReadWholeFile;
using codectest::SecretPath;

// Signs files with the tool and takes the results apart again: content, DER signature, four-byte
// length and this eight-byte magic. The fixture's temporary folder holds the inputs, the made
// certificates and the scratch files for openssl. A test writes its input with Write, runs the
// tool through RunDev and hands the path to ExpectSignedBy together with the content and the root
// it must chain to. That check also leaves the signer's certificate beside the file, for the test
// to compare.
const std::string kMagic("DVSIGv1\n", 8);
const std::string kRuntime = "drive_c/Program Files/Dovrane/dvzelrt/ZelmoraRT.exe";

dvtest::ProcessResult RunDev(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {DVZEL_DEV_BINARY, "--secrets", DVZEL_TEST_SECRETS_DIR};
    argv.insert(argv.end(), args.begin(), args.end());
    return dvtest::RunProcess(argv);
}

// Gives 0 for a missing path, so a runtime that was not installed fails the mode check.
mode_t ModeOf(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

class DvzelDevSign : public ::testing::Test {
protected:
    // Returns the full path, ready for use as an argument. Writing the same name again replaces
    // the file, which ExpectSignedBy relies on for its scratch files.
    std::string Write(const std::string& name, const std::string& content) {
        prefix_.WriteFile(name, content);
        return prefix_.Path(name);
    }

    // Takes the signed file at `path` apart by the trailer (content | sig |
    // len | magic), expecting `content` in front, and has the command line
    // verify sig over the content against `root`; also writes the signer
    // certificates the signature names to `path`.signer.
    void ExpectSignedBy(const std::string& path, const std::string& content, const std::string& root) {
        const std::string bytes = ReadWholeFile(path);
        // Twelve bytes are the length field and the magic. Requiring more means at least one byte
        // of signature, and keeps the subtractions below from wrapping around.
        ASSERT_GT(bytes.size(), content.size() + 12);
        ASSERT_EQ(bytes.substr(0, content.size()), content);
        ASSERT_EQ(bytes.substr(bytes.size() - 8), kMagic);
        std::uint32_t length = 0;
        // The length is stored with its highest byte first: 00 00 07 d0 gives 0x7d0, or 2000.
        // Without the cast, a byte from 0x80 up could be sign-extended and spoil the higher bits.
        for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(bytes[bytes.size() - 12 + i]);
        ASSERT_EQ(content.size() + length + 12, bytes.size()) << "the content is followed by sig alone";

        const std::string sig = Write("check.p7s", bytes.substr(content.size(), length));
        const std::string plain = Write("check.content", content);
        // -binary keeps openssl from converting line ends, which would change the signed bytes,
        // and -content supplies the data that a detached signature lacks. -purpose any is needed
        // because openssl otherwise checks for an S/MIME signing certificate, which a code-signing
        // one need not be.
        EXPECT_TRUE(dvtest::RunOpenSsl({"cms", "-verify", "-binary", "-inform", "DER", "-in", sig, "-content", plain,
                                        "-CAfile", root, "-purpose", "any", "-signer", path + ".signer", "-out",
                                        "/dev/null"}));
    }

    dvtest::TempPrefix prefix_;
};

TEST_F(DvzelDevSign, AppendsADetachedSignatureThatTheCommandLineVerifies) {
    // The NUL and the CR LF would expose handling as a C string or as text, and the long run goes
    // beyond a small read buffer.
    const std::string content = std::string("binary\0content\r\n", 16) + std::string(100000, 'x');
    const std::string path = Write("program", content);
    const dvtest::ProcessResult run = RunDev({"sign", path});
    ASSERT_EQ(run.status, 0) << run.errors;
    ExpectSignedBy(path, content, SecretPath("codesign-root.crt"));
    // Chaining to the root is not enough: the signer must be this very certificate. Comparing DER
    // ignores differences in the PEM text around it.
    EXPECT_EQ(dvtest::CertificateDer(path + ".signer"), dvtest::CertificateDer(SecretPath("codesign.crt")));

    // With a certificate and key of one's own.
    dvtest::CertificateMaker maker(prefix_.Path("certs"));
    const dvtest::CertFiles root = maker.SelfSigned("root", "/CN=Other Root");
    const dvtest::CertFiles signer = maker.Issued("signer", "/CN=Other Signer", root, {"extendedKeyUsage=codeSigning"});
    // With no content at all, the signed file is just the signature and its trailer.
    const std::string other = Write("other", "");
    ASSERT_EQ(RunDev({"sign", other, "--cert", signer.cert, "--key", signer.key}).status, 0);
    ExpectSignedBy(other, "", root.cert);
    EXPECT_EQ(dvtest::CertificateDer(other + ".signer"), dvtest::CertificateDer(signer.cert));
}

TEST_F(DvzelDevSign, RefusesAndLeavesTheFileAsItWas) {
    dvtest::CertificateMaker maker(prefix_.Path("certs"));
    const dvtest::CertFiles stranger = maker.SelfSigned("stranger", "/CN=Stranger");
    const std::string signedFile = Write("signed", "program");
    // Signs once so that the first case below meets a file that already has a trailer.
    ASSERT_EQ(RunDev({"sign", signedFile}).status, 0);
    const std::string signedBytes = ReadWholeFile(signedFile);
    const std::string plain = Write("plain", "program");

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;  // part of standard error
    };
    // Status 1 stands for a file that cannot be used, 2 for a wrong command line. The folder
    // "certs" exists, yet it must be refused just like a missing file.
    const Case cases[] = {
        {{"sign", signedFile}, 1, "already ends in a signature trailer"},
        {{"sign", plain, "--key", stranger.key}, 1, "is not the key of"},
        {{"sign", plain, "--cert", prefix_.Path("none.crt")}, 1, "cannot read a PEM certificate"},
        {{"sign", plain, "--key", plain}, 1, "cannot read an unencrypted PEM private key"},
        {{"sign", prefix_.Path("none")}, 1, "cannot open"},
        {{"sign", prefix_.Path("certs")}, 1, "cannot open"},
        {{"sign"}, 2, "usage"},
        {{"sign", plain, "--cert"}, 2, "--cert needs a file"},
        {{"sign", plain, "extra"}, 2, "unexpected argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const dvtest::ProcessResult run = RunDev(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
    }
    // Compared after all the cases have run, so a write by any of them would show.
    EXPECT_EQ(ReadWholeFile(signedFile), signedBytes);
    EXPECT_EQ(ReadWholeFile(plain), "program");
}

TEST_F(DvzelDevSign, PrefixInstallsASignedRuntime) {
    // A shell script stands in for the runtime; its last line ends the shell
    // before the appended signature.
    const std::string script = "#!/bin/sh\necho runtime \"$@\"\nexit 0\n";
    const std::string program = Write("runtime.sh", script);
    // The source is not executable, so the 0755 found below must be set by the tool and cannot
    // have been copied.
    chmod(program.c_str(), 0600);
    const std::string dir = prefix_.Path("sys");

    for (int run = 0; run < 2; ++run) {  // a second run replaces the copy
        SCOPED_TRACE(run);
        const dvtest::ProcessResult result = RunDev({"prefix", dir, "--runtime", program});
        ASSERT_EQ(result.status, 0) << result.errors;
        const std::string runtime = dir + "/" + kRuntime;
        EXPECT_EQ(ModeOf(runtime), 0755u);
        ExpectSignedBy(runtime, script, SecretPath("codesign-root.crt"));
        const dvtest::ProcessResult started = dvtest::RunProcess({runtime, "a"});
        EXPECT_EQ(started.status, 0);
        EXPECT_EQ(started.out, "runtime a\n");
    }
    // The signature belongs on the installed copy. A signed source would also make the second run
    // fail, as the next test shows.
    EXPECT_EQ(ReadWholeFile(program), script) << "the source is not touched";
}

TEST_F(DvzelDevSign, PrefixRefusesARuntimeItCannotInstall) {
    const std::string signedProgram = Write("signed.sh", "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(RunDev({"sign", signedProgram}).status, 0);
    // A missing file, one that already carries a signature, and a folder.
    const std::vector<std::string> sources = {prefix_.Path("none"), signedProgram, prefix_.root()};
    for (const std::string& source : sources) {
        SCOPED_TRACE(source);
        // The sources share one target folder, so a runtime left by an earlier refusal would be
        // noticed in the later rounds too.
        const std::string dir = prefix_.Path("sys");
        const dvtest::ProcessResult run = RunDev({"prefix", dir, "--runtime", source});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.errors.find(source), std::string::npos) << run.errors;
        EXPECT_FALSE(fs::exists(dir + "/" + kRuntime)) << "no unsigned or half-made runtime is left";
    }
    EXPECT_EQ(RunDev({"prefix", prefix_.Path("sys"), "--runtime"}).status, 2);
}

}  // namespace
