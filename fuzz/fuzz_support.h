// What the fuzz targets share: a prefix of their own for the whole run and a
// way to put one input into a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dvfuzz {

// Creates a fresh folder under /tmp once per process, sets $DVZEL_PREFIX to it
// and removes it at exit. Returns its path.
const std::string& Prefix();

// Writes `data` to `path` (creating its folders), replacing what was there.
void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size);
void WriteFile(const std::string& path, std::string_view text);

// Copies the build's trusted roots (dev-secrets/roots.pem) to the prefix's
// trust/roots.pem.
void InstallTrustRoots();

// A file of the build's secrets folder (dev-secrets); aborts when it is
// missing or empty.
std::string ReadSecret(const char* name);

// "P.S": `payload` in base64url and its signature with the development
// token-signing key, as the web application's server issues tokens.
std::string SignToken(const std::string& payload);

}  // namespace dvfuzz
