// Base64Decode and DecryptParam on any text: no read or write out of bounds,
// and DecryptParam's results as its header promises.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "broker/embedded/cipher.h"
#include "codec/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy

    // The decoder's output area as its header sizes it, exactly, so ASan
    // catches a write past it.
    const std::size_t length = std::strlen(text.c_str());
    std::vector<unsigned char> decoded((3 * length + 3) / 4 + 1);
    const int written = Base64Decode(decoded.data(), text.c_str());
    if (written < 0 || static_cast<std::size_t>(written) > (3 * length + 3) / 4) std::abort();

    // DecryptParam with a length up to the text's own.
    char area[kDecryptParamArea] = {};
    char untouched[kDecryptParamArea] = {};
    const int result = DecryptParam(static_cast<int>(size), text.c_str(), area);
    if (result != 0 && result != -1 && result != -2 && result != -3) std::abort();
    if (result != 0 && std::memcmp(area, untouched, sizeof area) != 0) std::abort();
    if (result == 0 && area[kDecryptParamArea - 1] != 0) std::abort();

    // The credential decryptor on the same text.
    CredentialCipher credential;
    if (credential.Decrypt(text) && credential.Result().size() > CredentialCipher::kMaxText) std::abort();
    return 0;
}
