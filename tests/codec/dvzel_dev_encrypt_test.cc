// `dvzel-dev encrypt`, run as a real process: what it prints is given back by
// the broker's own DecryptParam, whose key is embedded from the same secrets
// folder; over-long text and a missing or malformed param.key are refused.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/embedded/cipher.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_prefix.h"

namespace {

namespace fs = std::filesystem;

// Starts the tool's encrypt command as a child process and judges it by exit status, standard
// output and standard error. Arguments are passed on unchanged, so a wrong number of them can be
// tried too. Printed text goes through DecryptParam in this process, which ties the tool's key
// file to the embedded key. The secrets folder defaults to the build's; the last test points it at
// a temporary folder, where the key file can be missing or malformed.
dvtest::ProcessResult Encrypt(const std::vector<std::string>& args,
                              const std::string& secrets = DVZEL_TEST_SECRETS_DIR) {
    std::vector<std::string> argv = {DVZEL_DEV_BINARY, "--secrets", secrets, "encrypt"};
    argv.insert(argv.end(), args.begin(), args.end());
    return dvtest::RunProcess(argv);
}

std::string Filler(std::size_t length) {
    std::string text(length, '\0');
    // Plain letters take one byte each and cannot be mistaken for an option.
    for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

TEST(DvzelDevEncrypt, BrokerDecryptsWhatItPrints) {
    std::vector<std::string> texts;
    // The lengths lie on and beside the edges of the 16-byte blocks, with the empty text and the
    // longest accepted one at the ends.
    for (std::size_t length : {0, 1, 15, 16, 17, 31, 32, 33, 40, 259}) texts.push_back(Filler(length));
    texts.push_back("Program Files\\Dovrane\\ZelBroker");
    texts.push_back("\xed\x94\x84\xeb\xa6\xb0\xed\x84\xb0 \xc3\xbc\xc3\xa9 \xe2\x82\xac");  // Korean, accents, euro
    // Bytes 0 to 14 are filler, 0xc3 ends the first block and 0xa9 is the one-byte tail, so the
    // character is half encrypted and half plain.
    texts.push_back(Filler(15) + "\xc3\xa9");  // a two-byte character across the block edge

    for (const std::string& text : texts) {
        SCOPED_TRACE("text of " + std::to_string(text.size()) + " bytes: " + text.substr(0, 40));
        const dvtest::ProcessResult run = Encrypt({text});
        ASSERT_EQ(run.status, 0) << run.errors;
        ASSERT_FALSE(run.out.empty());
        ASSERT_EQ(run.out.back(), '\n');
        const std::string encrypted = run.out.substr(0, run.out.size() - 1);
        // Padded base64 without line breaks: 17 bytes give 19 / 3 * 4 = 24 characters.
        EXPECT_EQ(encrypted.size(), (text.size() + 2) / 3 * 4) << encrypted;

        char area[kDecryptParamArea] = {};
        const int result = DecryptParam(static_cast<int>(encrypted.size()), encrypted.c_str(), area);
        // An empty parameter is sent as an empty text, which the broker leaves undecrypted.
        EXPECT_EQ(result, text.empty() ? -1 : 0);
        // The area starts zeroed and strnlen stays inside it, so this also holds for the empty
        // text, where nothing is decrypted.
        EXPECT_EQ(std::string(area, strnlen(area, sizeof area)), text);
    }
}

TEST(DvzelDevEncrypt, RefusesTextNoParameterAreaHolds) {
    // One byte over the limit and far over it. Empty standard output matters, as a caller
    // capturing it must not get a cut value.
    for (std::size_t length : {260, 4000}) {
        SCOPED_TRACE(length);
        const dvtest::ProcessResult run = Encrypt({Filler(length)});
        EXPECT_NE(run.status, 0);
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_NE(run.errors.find("at most 259"), std::string::npos) << run.errors;
    }
}

TEST(DvzelDevEncrypt, RefusesWrongArgumentsAndBadKeyFiles) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"a", "b"}}) {
        const dvtest::ProcessResult run = Encrypt(args);
        EXPECT_EQ(run.status, 2) << args.size();
        EXPECT_NE(run.errors.find("usage: dvzel-dev encrypt TEXT"), std::string::npos) << run.errors;
    }

    dvtest::TempPrefix temp;
    struct Case {
        const char* content;  // nullptr: no param.key at all
        const char* message;
    };
    // The second entry has 34 digits, and the third has the right length but ends in 'g', so both
    // the length and each digit must be checked.
    const Case cases[] = {
        {nullptr, "cannot read"},
        {"00112233445566778899aabbccddeeff00\n", "expected 32 hex digits"},
        {"00112233445566778899aabbccddeefg\n", "expected 32 hex digits"},
        {"", "expected 32 hex digits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content == nullptr ? "missing" : c.content);
        // Clears the key file of the previous case, so that the missing-file case does not depend
        // on its place in the table. Removing a file that is not there is no error.
        fs::remove(temp.Path("param.key"));
        if (c.content != nullptr) temp.WriteFile("param.key", c.content);
        const dvtest::ProcessResult run = Encrypt({"text"}, temp.root());
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_NE(run.errors.find("param.key"), std::string::npos) << run.errors;
        EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
    }
}

}  // namespace
