// The registry file reader: the input is user.reg; the target reads values of
// every kind and walks the keys it finds.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "fuzz/fuzz_support.h"
#include "platform/registry.h"

namespace {

using platform::RegistryHive;

// The reader keeps parsed files by path and by (size, mtime, inode): each
// input gets a path that was not used within the last 128 inputs, which is
// more than the files the reader keeps, so no input is served from an older
// one's parse.
std::string NextPrefix() {
    static unsigned counter = 0;
    return dvfuzz::Prefix() + "/r" + std::to_string(counter++ % 128);
}

void Walk(const std::string& key, int depth) {
    (void)platform::RegistryKeyExists(RegistryHive::CurrentUser, key);
    for (const char* name : {"", "DbgLog", "InstallPath", "Version", "x"}) {
        (void)platform::RegistryReadValue(RegistryHive::CurrentUser, key, name);
        (void)platform::RegistryReadDword(RegistryHive::CurrentUser, key, name);
        (void)platform::RegistryReadString(RegistryHive::CurrentUser, key, name);
    }
    if (depth >= 4) return;
    int seen = 0;
    for (const std::string& sub : platform::RegistryEnumSubkeys(RegistryHive::CurrentUser, key)) {
        if (sub.empty() || ++seen > 8) break;
        Walk(key.empty() ? sub : key + "\\" + sub, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string prefix = NextPrefix();
    setenv("DVZEL_PREFIX", prefix.c_str(), 1);
    dvfuzz::WriteFile(prefix + "/user.reg", data, size);
    Walk("", 0);
    Walk("SOFTWARE\\Dovrane\\DvZelBroker\\Debug", 3);
    std::filesystem::remove(prefix + "/user.reg");
    return 0;
}
