// The PE version reader on the input as a file.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/file_version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = dvfuzz::Prefix() + "/input.exe";
    dvfuzz::WriteFile(path, data, size);
    if (const auto info = platform::ReadFixedFileInfo(path)) {
        (void)platform::FileVersion(*info);
        (void)platform::ProductVersion(*info);
    }
    return 0;
}
