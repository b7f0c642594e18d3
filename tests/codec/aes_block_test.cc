// AES-128 blocks and the block layout: FIPS-197 known answers, the layout's
// tail and block independence, and the openssl command as an outside oracle.
#include "codec/aes_block.h"

#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/codec/test_bytes.h"

namespace {

using codectest::Bytes;
using codectest::FromHex;

// All three values are hex text of 32 digits, so FromHex turns each into the 16 bytes of one
// AES-128 key or block.
struct KnownAnswer {
    const char* name;
    const char* key;
    const char* plain;
    const char* cipher;
};

// The run tests below pick rows by index, so reordering the rows changes which vector they use.
const KnownAnswer kFips197[] = {
    {"appendix B", "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
     "3925841d02dc09fbdc118597196a0b32"},
    {"appendix C.1", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
};

TEST(AesBlock, MatchesFips197KnownAnswers) {
    for (const KnownAnswer& vector : kFips197) {
        SCOPED_TRACE(vector.name);
        const Bytes key = FromHex(vector.key);
        const Bytes plain = FromHex(vector.plain);
        const Bytes cipher = FromHex(vector.cipher);

        // One buffer serves both directions, so the plaintext has to be checked before
        // EncryptBlock overwrites it.
        Bytes out(16);
        DecryptBlock(cipher.data(), out.data(), key.data());
        EXPECT_EQ(out, plain);
        EncryptBlock(plain.data(), out.data(), key.data());
        EXPECT_EQ(out, cipher);

        // Source and destination may be the same block; an implementation that wrote output before
        // it had finished reading its input would fail here.
        Bytes inPlace = cipher;
        DecryptBlock(inPlace.data(), inPlace.data(), key.data());
        EXPECT_EQ(inPlace, plain);
    }
}

TEST(AesRun, DecryptsWholeBlocksAndCopiesTheTail) {
    const KnownAnswer& vector = kFips197[1];
    const Bytes key = FromHex(vector.key);
    // 16 bytes of ciphertext and a 4-byte tail: 20 bytes.
    Bytes run = FromHex(vector.cipher);
    const Bytes tail = {0xde, 0xad, 0xbe, 0xef};
    run.insert(run.end(), tail.begin(), tail.end());

    // The extra last byte is a guard: a 20-byte run fills indexes 0 to 19, so index 20 must still
    // hold 0x77 afterwards.
    Bytes out(run.size() + 1, 0x77);
    DecryptRun(run.data(), run.size(), out.data(), key.data());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), FromHex(vector.plain));
    EXPECT_EQ(Bytes(out.begin() + 16, out.begin() + 20), tail);
    EXPECT_EQ(out[20], 0x77) << "written past the run";
}

TEST(AesRun, EqualCipherBlocksGiveEqualPlainBlocks) {
    const Bytes key = FromHex(kFips197[0].key);
    const Bytes block = FromHex(kFips197[0].cipher);
    // The same block twice in one run must decrypt the same way at both positions, which chaining
    // or a position counter would break.
    Bytes run = block;
    run.insert(run.end(), block.begin(), block.end());

    Bytes out(run.size());
    DecryptRun(run.data(), run.size(), out.data(), key.data());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), FromHex(kFips197[0].plain));
    EXPECT_EQ(Bytes(out.begin() + 16, out.end()), FromHex(kFips197[0].plain));
}

TEST(AesRun, RoundTripsEveryTailLength) {
    const Bytes key = FromHex("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    // Lengths below 16 have no whole block, 16, 32 and 6144 have no tail, and the others have
    // both. At 0 the vectors are empty and data() may be null.
    for (const std::size_t length : {0, 1, 15, 16, 17, 31, 32, 33, 100, 6144}) {
        SCOPED_TRACE(length);
        Bytes plain(length);
        std::iota(plain.begin(), plain.end(), static_cast<unsigned char>(length));
        Bytes cipher(length);
        EncryptRun(plain.data(), length, cipher.data(), key.data());

        // Rounds down to whole blocks: 33 gives 32 with a tail of 1, and 15 gives 0.
        const std::size_t whole = length - length % 16;
        // With no whole block both ranges are empty and therefore equal, so EXPECT_NE would fail.
        if (whole > 0) {
            EXPECT_NE(Bytes(cipher.begin(), cipher.begin() + whole), Bytes(plain.begin(), plain.begin() + whole));
        }
        EXPECT_EQ(Bytes(cipher.begin() + whole, cipher.end()), Bytes(plain.begin() + whole, plain.end()));

        Bytes back(length);
        DecryptRun(cipher.data(), length, back.data(), key.data());
        EXPECT_EQ(back, plain);

        // Overwrites the ciphertext, so this comes after every check that reads it.
        DecryptRun(cipher.data(), length, cipher.data(), key.data());
        EXPECT_EQ(cipher, plain) << "in place";
    }
}

// The same whole blocks through `openssl enc -aes-128-ecb -nopad`.
TEST(AesRun, AgreesWithTheOpensslCommand) {
    const std::string keyHex = "8899aabbccddeeff0011223344556677";
    const Bytes key = FromHex(keyHex);
    // Three whole blocks: -nopad needs a multiple of 16, and the command has no counterpart to the
    // copied tail.
    Bytes plain(48);
    std::iota(plain.begin(), plain.end(), 0x30);
    Bytes ours(plain.size());
    EncryptRun(plain.data(), plain.size(), ours.data(), key.data());

    char path[] = "/tmp/dvz-aes.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, plain.data(), plain.size()), static_cast<ssize_t>(plain.size()));
    close(fd);

    const std::string command = "openssl enc -aes-128-ecb -nopad -K " + keyHex + " -in " + path;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    // Room for one block more than expected, so overlong output shows up as a size mismatch
    // instead of being cut off.
    Bytes theirs(plain.size() + 16);
    const std::size_t got = fread(theirs.data(), 1, theirs.size(), pipe);
    // pclose waits for the command to exit; the file is unlinked only then because the command
    // opens it by path.
    const int status = pclose(pipe);
    unlink(path);
    // popen succeeds even if the shell can't find openssl, so absence shows only as a failing
    // status with no output. A failure that did produce output is still compared.
    if (status != 0 && got == 0) GTEST_SKIP() << "openssl command not available";
    theirs.resize(got);
    EXPECT_EQ(theirs, ours);
}

}  // namespace
