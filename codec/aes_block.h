// AES-128 single-block operations (FIPS-197) and the block layout shared by
// the embedded-key cipher: whole 16-byte blocks processed each on its own (no
// chaining, no IV), the 0..15-byte tail copied unchanged. Stateless.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr int kAesBlockSize = 16;

// FIPS-197 AES-128 inverse cipher of one block. No failure of its own.
void DecryptBlock(const unsigned char in[16], unsigned char out[16], const unsigned char key[16]);

// FIPS-197 AES-128 cipher of one block; for the tools that prepare data.
void EncryptBlock(const unsigned char in[16], unsigned char out[16], const unsigned char key[16]);

// Decrypts (or encrypts) `length` bytes of `in` into `out` in the block layout.
void DecryptRun(const unsigned char* in, std::size_t length, unsigned char* out,
                const unsigned char key[16]);
void EncryptRun(const unsigned char* in, std::size_t length, unsigned char* out,
                const unsigned char key[16]);
