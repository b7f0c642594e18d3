// See prtcheck_fixture.h.
#include "tests/prtcheck/prtcheck_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include <openssl/evp.h>

#include "platform/files.h"
#include "tests/support/run_process.h"

namespace prtcheck_test {
namespace {

// Builds the input of the printer-check tests and takes apart what the library returns. SystemReg
// gathers registry export text section by section until WriteTo stores it in a prefix, while
// WriteUserReg composes and stores its file in one call. DatRecord, DatFiller and DatCount give
// the pieces of a data file byte by byte; MakeDatFile has the dev tool make a whole one.
// InstallPrtCheck copies the library into the prefix, LoadedPrtCheck loads it from the returned
// path, and CallExport runs its function and returns text that SplitRecords divides into fields.
constexpr const char* kPrintKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Print";

// A file that cannot be opened reads as an empty string and fails no check here.
std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// CRC-32 (zlib) bit by bit: independent of the library's table.
std::uint32_t Crc32(const unsigned char* data, std::size_t length) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        // Bits are taken lowest first, so the register shifts right and the polynomial constant is
        // in its bit-reversed form.
        for (int k = 0; k < 8; ++k) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

void AppendValues(std::string& text, const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [name, value] : values) text += QuoteRegText(name) + "=" + QuoteRegText(value) + "\r\n";
}

}  // namespace

std::string QuoteRegText(const std::string& text) {
    // Quotes are added here as well: C:\a becomes "C:\\a", and an empty text becomes "".
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

SystemReg& SystemReg::AddPrinter(const Printer& printer) {
    // The name enters the section header unescaped, unlike the values, so a backslash in it would
    // start a deeper key.
    text_ += std::string("[") + kPrintKey + "\\Printers\\" + printer.name + "]\r\n";
    AppendValues(text_, {{"Printer Driver", printer.driver}, {"Port", printer.port}});
    text_ += "\r\n";
    return *this;
}

SystemReg& SystemReg::AddPort(const std::string& monitor, const std::string& port,
                              const std::vector<std::pair<std::string, std::string>>& values) {
    text_ += std::string("[") + kPrintKey + "\\Monitors\\" + monitor + "\\Ports\\" + port + "]\r\n";
    AppendValues(text_, values);
    text_ += "\r\n";
    return *this;
}

SystemReg& SystemReg::AddKey(const std::string& path, const std::vector<std::pair<std::string, std::string>>& values) {
    text_ += "[HKEY_LOCAL_MACHINE\\" + path + "]\r\n";
    AppendValues(text_, values);
    text_ += "\r\n";
    return *this;
}

SystemReg& SystemReg::AddDriver(const std::string& version, const std::string& driver, const std::string& dataFile) {
    return AddKey("SYSTEM\\ControlSet001\\Control\\Print\\Environments\\Windows NT x86\\Drivers\\" + version + "\\" +
                      driver,
                  {{"Data File", dataFile}});
}

void SystemReg::WriteTo(const dvtest::TempPrefix& prefix) const { prefix.WriteFile("system.reg", text_); }

void WriteUserReg(const dvtest::TempPrefix& prefix, int level, const std::vector<Printer>& connections) {
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n";
    // A negative level leaves out the whole Debug key, not just its value; level 0 is still
    // written, as dword:00000000.
    if (level >= 0) {
        char line[64];
        std::snprintf(line, sizeof line, "\"DbgLog\"=dword:%08x\r\n\r\n", static_cast<unsigned>(level));
        text += "[HKEY_CURRENT_USER\\SOFTWARE\\Dovrane\\DvZelBroker\\Debug]\r\n";
        text += line;
    }
    for (const Printer& printer : connections) {
        text += "[HKEY_CURRENT_USER\\Printers\\Connections\\" + printer.name + "]\r\n";
        AppendValues(text, {{"Printer Driver", printer.driver}, {"Port", printer.port}});
        text += "\r\n";
    }
    prefix.WriteFile("user.reg", text);
}

std::string RecordKey() {
    // The cipher in DatRecord reads 16 bytes from this string whatever its length, so the key file
    // must hold at least that many.
    std::string key = ReadWholeFile(std::string(DVZEL_TEST_SECRETS_DIR) + "/record.key");
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    return key;
}

std::string DatCount(std::int32_t n) {
    std::string out(4, '\0');
    // Shifting the unsigned value keeps negative counts well defined: 258 gives the bytes 02 01 00
    // 00, and -1 gives four FF bytes.
    const auto value = static_cast<std::uint32_t>(n);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

std::string DatRecord(std::int32_t type, const std::string& model, const char* crcFormat) {
    // Layout: 8 bytes of CRC text, a 64-byte model field, then two closing bytes. At most 63 bytes
    // of the model are copied, so the zero fill always leaves a NUL at its end.
    unsigned char payload[74] = {};
    std::memcpy(payload + 8, model.data(), std::min<std::size_t>(model.size(), 63));
    payload[72] = 0x34;
    payload[73] = 0x12;
    char crc[16];
    // The CRC covers the 66 bytes after its own text, and is taken before encryption because most
    // of those bytes are then overwritten. A crcFormat must print at least 8 characters, since
    // exactly 8 are copied.
    std::snprintf(crc, sizeof crc, crcFormat, static_cast<unsigned>(Crc32(payload + 8, 66)));
    std::memcpy(payload, crc, 8);

    const std::string key = RecordKey();
    const unsigned char iv[16] = {};
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int written = 0;
    unsigned char encrypted[64];
    EXPECT_EQ(EVP_EncryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr,
                                 reinterpret_cast<const unsigned char*>(key.data()), iv),
              1);
    EVP_CIPHER_CTX_set_padding(context.get(), 0);
    // Only the first 64 of the 74 bytes are encrypted; the end of the model field and the two
    // closing bytes stay plain. As 64 is four whole AES blocks, this call returns them all and no
    // final call is needed.
    EXPECT_EQ(EVP_EncryptUpdate(context.get(), encrypted, &written, payload, 64), 1);
    EXPECT_EQ(written, 64);
    std::memcpy(payload, encrypted, 64);
    return DatCount(type) + std::string(reinterpret_cast<const char*>(payload), sizeof payload);
}

// As long as a DatRecord, 4 + 74 = 78 bytes, so records placed after it keep their offsets; its
// payload is neither encrypted nor given a CRC.
std::string DatFiller() { return DatCount(0) + std::string(74, '\x5a'); }

std::string MakeDatFile(const std::string& path, const std::vector<std::string>& models) {
    // The path needs a folder part: without a '/', the whole path would be taken as the folder to
    // create.
    EXPECT_TRUE(platform::CreateFolders(path.substr(0, path.rfind('/')), platform::kDefaultFolder));
    std::vector<std::string> argv = {DVZEL_DEV_BINARY, "--secrets", DVZEL_TEST_SECRETS_DIR, "datfile", path};
    argv.insert(argv.end(), models.begin(), models.end());
    const dvtest::ProcessResult result = dvtest::RunProcess(argv);
    EXPECT_EQ(result.status, 0) << result.errors;
    return ReadWholeFile(path);
}

std::string InstallPrtCheck(const dvtest::TempPrefix& prefix) {
    const std::string relative = "drive_c/Program Files/Dovrane/ZelBroker/util/DvPrtCheck_Broker.dll";
    prefix.WriteFile(relative, ReadWholeFile(DVZEL_PRTCHECK_LIBRARY));
    return prefix.Path(relative);
}

void InstallUpdInfo(const dvtest::TempPrefix& prefix, bool withExport) {
    // Both variants get the same file name, so without the export the library is still found and
    // only the symbol lookup differs.
    prefix.WriteFile("drive_c/windows/system32/DvGetUPDinfo.dll",
                     ReadWholeFile(withExport ? DVZEL_UPDINFO_STAND_IN : DVZEL_UPDINFO_WITHOUT_EXPORT));
}

LoadedPrtCheck::LoadedPrtCheck(const std::string& path) {
    const platform::Result<void> loaded = platform::Library::Load(path, library_);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().text());
    // The pointer leads into library_ and Unload does not clear it, so it must not be called after
    // that.
    function_ = reinterpret_cast<PrinterListFunction>(library_.Symbol(kPrinterListExportName));
    EXPECT_NE(function_, nullptr);
}

ListResult CallExport(PrinterListFunction function, const char* datFileName, int mode) {
    std::vector<char> area(kPrinterListResultSize, '\0');
    ListResult result;
    result.code = function(area.data(), datFileName, 0, 0, mode);
    // The length is bounded by the area, so a result without a NUL is not read past its end.
    result.text.assign(area.data(), strnlen(area.data(), area.size()));
    return result;
}

// Empty fields are kept, but a closing '|' adds no record: "a^^b|c|" gives {a, "", b} and {c}. An
// empty text gives no records, while "||" gives two records of one empty field each.
std::vector<std::vector<std::string>> SplitRecords(const std::string& text) {
    std::vector<std::vector<std::string>> records;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('|', at);
        if (end == std::string::npos) end = text.size();
        std::vector<std::string> fields;
        const std::string piece = text.substr(at, end - at);
        std::size_t from = 0;
        for (;;) {
            const std::size_t caret = piece.find('^', from);
            fields.push_back(piece.substr(from, caret == std::string::npos ? std::string::npos : caret - from));
            if (caret == std::string::npos) break;
            from = caret + 1;
        }
        records.push_back(fields);
        at = end + 1;
    }
    return records;
}

}  // namespace prtcheck_test
