// The preparing side of the embedded-key cipher, for the tools: key files of
// 32 hex digits, and plaintext turned into the text the broker decrypts
// (base64 of the run whose whole 16-byte blocks are AES-128-encrypted each on
// its own, the 0..15-byte tail left plain). Stateless; safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

// The 16-byte key of a key file: exactly 32 hex digits (either case),
// optionally followed by white space such as the line break. Nothing for any
// other content.
std::optional<std::array<unsigned char, 16>> ParseHexKey(std::string_view content);

// `plain` in the block layout with `key`, as base64 text (with
// "=" padding, no line breaks, no terminator). Empty for an empty plaintext.
std::string EncryptToText(std::string_view plain, const unsigned char key[16]);
