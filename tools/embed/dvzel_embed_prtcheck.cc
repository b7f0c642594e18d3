// dvzel-embed-prtcheck SECRETS_DIR LISTS_DIR OUT.cc
//
// Host tool of the build: writes the source that defines the printer-check
// library's build-time settings (prtcheck/stored_settings.h): the masked
// record key (record.key, 16 ASCII letters), the masked list key (list.key,
// 32 hex digits), and the five name lists read from LISTS_DIR, one entry a
// line, encoded with the list key. Each list must hold exactly the number of
// entries the library declares, and each encoded entry must leave room for
// its terminating NUL in its field. OUT.cc is written only when its content
// changes; any failure ends the tool with status 1 and leaves OUT.cc alone.
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "codec/aes_block.h"
#include "codec/base64.h"
#include "codec/encrypted_text.h"
#include "prtcheck/stored_settings.h"
#include "tools/embed/generated_file.h"

namespace {

using embed::Failure;
using embed::WriteIfChanged;

using Key = std::array<unsigned char, 16>;

std::string ReadInput(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) throw Failure{path.string() + ": missing or not a regular file"};
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) throw Failure{path.string() + ": cannot read"};
    if (content.size() > 64 * 1024) throw Failure{path.string() + ": too large"};
    return content;
}

Key ReadRecordKey(const std::filesystem::path& path) {
    std::string text = ReadInput(path);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.size() != 16) throw Failure{path.string() + ": expected 16 ASCII letters"};
    Key key{};
    for (std::size_t i = 0; i < 16; ++i) {
        const char c = text[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) throw Failure{path.string() + ": expected 16 ASCII letters"};
        key[i] = static_cast<unsigned char>(c);
    }
    return key;
}

std::vector<std::string> ReadList(const std::filesystem::path& path, std::size_t expectedCount) {
    const std::string content = ReadInput(path);
    std::vector<std::string> entries;
    std::size_t at = 0;
    while (at < content.size()) {
        std::size_t end = content.find('\n', at);
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) throw Failure{path.string() + ": line " + std::to_string(entries.size() + 1) + " is empty"};
        if (line.find('\0') != std::string::npos) throw Failure{path.string() + ": contains a NUL byte"};
        entries.push_back(line);
        at = end + 1;
    }
    if (entries.size() != expectedCount) {
        throw Failure{path.string() + ": expected " + std::to_string(expectedCount) + " entries, found " +
                      std::to_string(entries.size())};
    }
    return entries;
}

// The stored form of one entry, checked by decoding it back.
std::string EncodeEntry(const std::string& entry, const Key& key, std::size_t fieldSize, const std::string& where) {
    const std::string text = EncryptToText(entry, key.data());
    if (text.size() + 1 > fieldSize) {
        throw Failure{where + ": \"" + entry + "\" needs " + std::to_string(text.size()) +
                      " base64 characters, more than its field of " + std::to_string(fieldSize) + " bytes holds"};
    }
    std::vector<unsigned char> bytes(text.size());
    const int n = Base64Decode(bytes.data(), text.c_str());
    std::string back(static_cast<std::size_t>(n), '\0');
    DecryptRun(bytes.data(), back.size(), reinterpret_cast<unsigned char*>(back.data()), key.data());
    if (back != entry) throw Failure{where + ": \"" + entry + "\" does not decode back to itself"};
    return text;
}

void EmitKey(std::ostringstream& out, const char* name, const Key& key) {
    out << "const unsigned char " << name << "[16] = {";
    for (std::size_t i = 0; i < key.size(); ++i) {
        out << (i == 0 ? "" : ", ") << static_cast<unsigned>(key[i] ^ prtcheck::StoredKeyMask(i));
    }
    out << "};\n";
}

void EmitList(std::ostringstream& out, const std::filesystem::path& listsDir, const char* file, const char* name,
              std::size_t count, std::size_t fieldSize, const Key& key) {
    const std::filesystem::path path = listsDir / file;
    const std::vector<std::string> entries = ReadList(path, count);
    out << "const char " << name << "[" << count << "][" << fieldSize << "] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string where = path.string() + ": line " + std::to_string(i + 1);
        out << "    \"" << EncodeEntry(entries[i], key, fieldSize, where) << "\",\n";
    }
    out << "};\n\n";
}

std::string Generate(const std::filesystem::path& secrets, const std::filesystem::path& lists) {
    const Key recordKey = ReadRecordKey(secrets / "record.key");
    const std::optional<Key> listKey = ParseHexKey(ReadInput(secrets / "list.key"));
    if (!listKey) throw Failure{(secrets / "list.key").string() + ": expected 32 hex digits"};

    std::ostringstream out;
    out << "// Generated by dvzel-embed-prtcheck from the secrets folder and prtcheck/lists.\n"
           "// Do not edit.\n"
           "#include \"prtcheck/stored_settings.h\"\n\n"
           "namespace prtcheck {\n\n";
    EmitKey(out, "kStoredRecordKey", recordKey);
    EmitKey(out, "kStoredListKey", *listKey);
    out << "\n";
    using prtcheck::kListFieldSize;
    EmitList(out, lists, "virtual_driver_names.txt", "kVirtualDriverNames", prtcheck::kVirtualDriverNameCount,
             kListFieldSize, *listKey);
    EmitList(out, lists, "local_port_prefixes.txt", "kLocalPortPrefixes", prtcheck::kLocalPortPrefixCount,
             kListFieldSize, *listKey);
    EmitList(out, lists, "virtual_port_names.txt", "kVirtualPortNames", prtcheck::kVirtualPortNameCount,
             kListFieldSize, *listKey);
    EmitList(out, lists, "virtual_port_descriptions.txt", "kVirtualPortDescriptions",
             prtcheck::kVirtualPortDescriptionCount, kListFieldSize, *listKey);
    EmitList(out, lists, "virtual_driver_data_files.txt", "kVirtualDriverDataFiles",
             prtcheck::kVirtualDriverDataFileCount, prtcheck::kDataFileListFieldSize, *listKey);
    out << "}  // namespace prtcheck\n";
    return out.str();
}
}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf(
            "usage: dvzel-embed-prtcheck SECRETS_DIR LISTS_DIR OUT.cc\n"
            "Writes OUT.cc with the printer-check library's settings: the masked\n"
            "record.key and list.key of SECRETS_DIR and the five name lists of\n"
            "LISTS_DIR encoded with the list key.\n");
        return 0;
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: dvzel-embed-prtcheck SECRETS_DIR LISTS_DIR OUT.cc\n");
        return 2;
    }
    try {
        WriteIfChanged(argv[3], Generate(argv[1], argv[2]));
    } catch (const Failure& failure) {
        std::fprintf(stderr, "dvzel-embed-prtcheck: %s\n", failure.message.c_str());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "dvzel-embed-prtcheck: %s\n", error.what());
        return 1;
    }
    return 0;
}
