// The decoding of stored list entries and the classification of one printer
// by its names, which come from the spooler, where any program may have set
// them. The input is "mode|printer\0driver\0port": the mode (a decimal number
// before the first '|') is the export's check mode; DecodeListEntry also gets
// the whole input as one entry.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "prtcheck/printer_type.h"

namespace {

// The next NUL-separated part of `rest`, taken off its front.
std::string NextPart(std::string_view& rest) {
    const std::size_t end = rest.find('\0');
    const std::string part(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)dvfuzz::Prefix();
    std::string_view input(reinterpret_cast<const char*>(data), size);

    char decoded[prtcheck::kNameAreaSize];
    const std::string entry(input.substr(0, input.find('\0')));
    prtcheck::DecodeListEntry(entry.c_str(), decoded);

    int mode = 0;
    const std::size_t bar = input.find('|');
    if (bar != std::string_view::npos) {
        (void)std::from_chars(input.data(), input.data() + bar, mode);
        input.remove_prefix(bar + 1);
    }
    const std::string printer = NextPart(input);
    const std::string driver = NextPart(input);
    const std::string port = NextPart(input);
    (void)prtcheck::iGetPrinterType(printer.c_str(), driver.c_str(), port.c_str(), mode);
    return 0;
}
