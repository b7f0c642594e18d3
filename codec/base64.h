// Base64 (RFC 4648 section 4 alphabet, '=' padding) with the broker's exact
// edge behaviour: decoding stops at the first character outside the alphabet.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>

// Writes the base64 form of `data` and a NUL into `out`; returns the number of
// characters written including the NUL: 4*ceil(length/3) + 1. The caller
// provides at least that many bytes. A negative length encodes nothing.
int Base64Encode(char* out, const unsigned char* data, int length);

// The same encoding; the count (NUL included) goes to `count`. Returns 0.
int Base64EncodeTo(const unsigned char* data, int length, char* out, int* count);

// Decodes the leading run of alphabet characters of the NUL-terminated `text`
// (anything else, '=' included, ends the input) and returns the number of
// bytes written: floor(3n/4) for a run of n characters. No terminator is
// written. `out` must hold at least ceil(3*strlen(text)/4) bytes.
int Base64Decode(unsigned char* out, const char* text);
