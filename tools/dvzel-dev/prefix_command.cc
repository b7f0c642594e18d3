// dvzel-dev prefix DIR [--dbglog N] [--runtime FILE] [--printers LIBRARY]
//
// Lays out an emulated Windows system in DIR: the places of a prefix as the
// platform layer lists them for every layout (platform/prefix_layout.h), with
// their modes (owner-only folders and files), filled with development
// contents where an installed broker takes installed files. Running it again
// is harmless: it creates what is missing and leaves other files in DIR
// alone, except that the pipe folder is made owner-only whatever it was. The
// files it does change: trust/roots.pem gets the development code-signing
// root appended when that root is not in it yet; a missing or empty hive
// gets its header line; with --dbglog, user.reg gets the broker's Debug
// section written or replaced; with --runtime, a copy of FILE replaces
// drive_c/Program Files/Dovrane/dvzelrt/ZelmoraRT.exe (mode 0755) and is
// signed with codesign.crt and codesign.key of the secrets folder; with
// --printers, a copy of LIBRARY replaces the printer-check library in
// drive_c/Program Files/Dovrane/ZelBroker/util, a few sample printers go into
// the hives (once: not when the hive already has a printers section) and
// drive_c/ProgramData/Dovrane/PrtDAT/printers.dat lists some of their models.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/prefix.h"
#include "platform/prefix_layout.h"
#include "tools/dvzel-dev/command.h"

namespace dvzeldev {
namespace {

constexpr std::string_view kUsage =
    "usage: dvzel-dev prefix DIR [--dbglog N] [--runtime FILE] [--printers LIBRARY]";
// Where the broker looks for the runtime, below the Program Files folder.
constexpr std::string_view kRuntimeSubPath = "Dovrane\\dvzelrt\\ZelmoraRT.exe";
constexpr mode_t kProgramMode = 0755;
// The sample printer data file, below the common application data folder.
constexpr std::string_view kSampleDataFileSubPath = "Dovrane\\PrtDAT\\printers.dat";
// Sample printers, one of each kind the printer check tells apart: an
// ordinary printer whose model the data file knows, one it does not know, a
// virtual printer writing to a file, and a network printer connection.
constexpr std::string_view kSamplePrinters =
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Print\\Printers\\Office Laser]\r\n"
    "\"Printer Driver\"=\"Acme Laser 7\"\r\n\"Port\"=\"USB001\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Print\\Printers\\Büro Farbdrucker]\r\n"
    "\"Printer Driver\"=\"Acme Color 9\"\r\n\"Port\"=\"USB002\"\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Print\\Printers\\Save as File]\r\n"
    "\"Printer Driver\"=\"Acme Laser 7\"\r\n\"Port\"=\"FILE:\"\r\n\r\n";
constexpr std::string_view kSampleConnections =
    "[HKEY_CURRENT_USER\\Printers\\Connections\\,,printsrv,Floor 2]\r\n"
    "\"Printer Driver\"=\"Acme Laser 7\"\r\n\"Port\"=\"USB003\"\r\n\r\n";
constexpr std::string_view kSampleModels[] = {"ACMELASER7", "ACMEINKJET3"};
constexpr std::string_view kDebugSection = "[HKEY_CURRENT_USER\\SOFTWARE\\Dovrane\\DvZelBroker\\Debug]";
constexpr std::size_t kMaxTextFile = 16 * 1024 * 1024;
// The mode of the development contents' folders (the runtime's, the data
// file's), which are not part of a prefix's layout.
constexpr mode_t kContentFolderMode = 0755;

// The places of the layout that development contents go into.
struct LaidOut {
    const platform::PrefixPlace* systemHive = nullptr;
    const platform::PrefixPlace* userHive = nullptr;
    const platform::PrefixPlace* library = nullptr;
};

struct PrefixRequest {
    std::string dir;
    std::optional<unsigned long> dbgLog;
    std::optional<std::string> runtime;
    std::optional<std::string> printerLibrary;
};

// N is decimal, or hexadecimal with a leading 0x; it must fit a DWORD.
std::optional<unsigned long> ParseDword(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > 0xffffffffUL) {
        return std::nullopt;
    }
    return value;
}

std::optional<PrefixRequest> ParseArgs(const CommandArgs& args) {
    PrefixRequest request;
    bool haveDir = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--dbglog") {
            if (i + 1 >= args.size() || !(request.dbgLog = ParseDword(args[i + 1]))) {
                Fail("--dbglog needs a number from 0 to 0xffffffff");
                return std::nullopt;
            }
            ++i;
        } else if (args[i] == "--runtime") {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                Fail("--runtime needs a file");
                return std::nullopt;
            }
            request.runtime = args[++i];
        } else if (args[i] == "--printers") {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                Fail("--printers needs the printer-check library");
                return std::nullopt;
            }
            request.printerLibrary = args[++i];
        } else if (!haveDir && !args[i].empty() && args[i][0] != '-') {
            request.dir = args[i];
            haveDir = true;
        } else {
            Fail("unexpected argument \"" + args[i] + "\"");
            return std::nullopt;
        }
    }
    if (!haveDir) {
        Fail(kUsage);
        return std::nullopt;
    }
    return request;
}

bool MakeFolders(const std::string& path, mode_t mode) {
    if (const platform::Result<void> made = platform::CreateFolders(path, mode); !made) {
        Fail(path + ": cannot create folder: " + platform::ErrorText(made.error().code()));
        return false;
    }
    return true;
}

// The pipe folder gets its owner-only mode whatever it was before; a
// symbolic link in its place is refused rather than followed.
bool MakeOwnerOnlyFolder(const platform::PrefixPlace& folder) {
    const std::string& path = folder.path;
    if (const platform::Result<void> made = platform::CreateFolder(path, folder.mode); !made) {
        Fail(path + ": cannot create folder: " + platform::ErrorText(made.error().code()));
        return false;
    }
    if (const platform::Result<void> set = platform::SetFolderMode(path, folder.mode); !set) {
        const int error = set.error().code();
        if (error == ELOOP || error == ENOTDIR) {
            Fail(path + ": exists and is not a folder");
        } else {
            Fail(path + ": cannot make owner-only: " + platform::ErrorText(error));
        }
        return false;
    }
    return true;
}

// Reads a whole file; nothing when it is missing. `failed` is set when it
// exists but cannot be read.
std::optional<std::string> ReadText(const std::string& path, bool& failed) {
    failed = false;
    platform::Result<std::string> read = platform::ReadFile(path, kMaxTextFile);
    if (read) return std::move(read).value();
    if (read.error().code() == ENOENT) return std::nullopt;
    failed = true;
    Fail(path + ": cannot read: " + platform::ErrorText(read.error().code()));
    return std::nullopt;
}

bool WriteText(const std::string& path, std::string_view content, mode_t mode) {
    if (const platform::Result<void> written = platform::WriteFile(path, content, mode); !written) {
        Fail(path + ": cannot write: " + platform::ErrorText(written.error().code()));
        return false;
    }
    return true;
}

bool IsUtf16(const std::string& content) {
    return content.size() >= 2 && static_cast<unsigned char>(content[0]) == 0xff &&
           static_cast<unsigned char>(content[1]) == 0xfe;
}

std::string_view Trim(std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && std::string_view("\r\n \t").find(line.back()) != std::string_view::npos) line.remove_suffix(1);
    return line;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// `content` with the broker's Debug section replaced by one that holds only
// "DbgLog" (repeats of it dropped), or with that section appended when it has
// none. A section runs
// from its header line to the next line that starts a section.
std::string WithDebugSection(const std::string& content, unsigned long dbgLog) {
    char value[40];
    std::snprintf(value, sizeof value, "\"DbgLog\"=dword:%08lx\r\n", dbgLog);
    const std::string section = std::string(kDebugSection) + "\r\n" + value;

    std::vector<std::string_view> lines;
    std::string_view rest = content;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::size_t length = end == std::string_view::npos ? rest.size() : end + 1;
        lines.push_back(rest.substr(0, length));
        rest.remove_prefix(length);
    }

    std::string out;
    bool replaced = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!EqualNoCase(Trim(lines[i]), kDebugSection)) {
            out += lines[i];
            continue;
        }
        // The first such section is replaced, any repeat of it dropped.
        std::size_t next = i + 1;
        while (next < lines.size() && Trim(lines[next]).substr(0, 1) != "[") ++next;
        if (!replaced) {
            out += section;
            if (next < lines.size()) out += "\r\n";
            replaced = true;
        }
        i = next - 1;
    }
    if (!replaced) {
        if (!out.empty() && out.back() != '\n') out += "\r\n";
        out += "\r\n" + section;
    }
    return out;
}

// Writes the hive's header line when the file is missing or empty; with a
// DbgLog level, writes or replaces the broker's Debug section of it.
bool PrepareHive(const platform::PrefixPlace& hive, std::optional<unsigned long> dbgLog) {
    const std::string& path = hive.path;
    bool failed = false;
    std::string content = ReadText(path, failed).value_or("");
    if (failed) return false;
    const std::string original = content;
    if (content.empty()) content = std::string(platform::kEmptyHive);
    if (dbgLog) {
        if (IsUtf16(content)) {
            Fail(path + ": is UTF-16; cannot set DbgLog in it");
            return false;
        }
        content = WithDebugSection(content, *dbgLog);
    }
    return content == original || WriteText(path, content, hive.mode);
}

// trust/roots.pem holds the development code-signing root; other roots in it stay.
bool PrepareTrustRoots(const platform::PrefixPlace& place, const std::string& root) {
    const std::string& path = place.path;
    bool failed = false;
    const std::optional<std::string> certificate = ReadText(root, failed);
    if (failed) return false;
    if (!certificate || certificate->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
        Fail(root + ": missing or not a PEM certificate (see --secrets)");
        return false;
    }
    std::string roots = ReadText(path, failed).value_or("");
    if (failed) return false;
    if (roots.find(*certificate) != std::string::npos) return true;
    if (!roots.empty() && roots.back() != '\n') roots += '\n';
    return WriteText(path, roots + *certificate, place.mode);
}

// Copies `from` to a new file `to` with exactly kProgramMode, streaming it.
bool CopyProgram(const std::string& from, const std::string& to) {
    platform::Result<platform::ReadOnlyFile> opened = platform::ReadOnlyFile::Open(from);
    if (!opened || !opened->IsRegular()) {
        const int error = opened ? EINVAL : opened.error().code();
        Fail(from + ": cannot read a regular file: " + platform::ErrorText(error));
        return false;
    }
    platform::ReadOnlyFile& in = *opened;
    platform::Result<platform::OutputFile> created = platform::CreateNewFile(to, kProgramMode);
    bool copied = created.ok();
    int error = copied ? 0 : created.error().code();
    char buffer[64 * 1024];
    while (copied) {
        const platform::Result<std::size_t> n = in.Read(buffer, sizeof buffer);
        if (!n) {
            error = n.error().code();
            copied = false;
            break;
        }
        if (*n == 0) break;
        if (const platform::Result<void> written = created->Write(buffer, *n); !written) {
            error = written.error().code();
            copied = false;
        }
    }
    if (copied) {
        if (const platform::Result<void> closed = created->Close(); !closed) {
            error = closed.error().code();
            copied = false;
        }
    }
    if (!copied) {
        Fail(to + ": cannot copy " + from + " there: " + platform::ErrorText(error));
        (void)platform::RemoveFile(to);
    }
    return copied;
}

// Installs a signed copy of `program` as the runtime; a failed signature
// leaves no runtime behind.
bool InstallRuntime(const std::string& program, const std::string& secretsDir) {
    const std::optional<std::string> programFiles = platform::KnownFolder(platform::kCsidlProgramFiles);
    const std::optional<std::string> target =
        programFiles ? platform::AppendPath(*programFiles, kRuntimeSubPath) : std::nullopt;
    if (!target) {
        Fail("the platform layer has no place for the runtime");
        return false;
    }
    if (!MakeFolders(target->substr(0, target->rfind('/')), kContentFolderMode) || !CopyProgram(program, *target)) {
        return false;
    }
    if (!AppendSignature(*target, secretsDir + "/codesign.crt", secretsDir + "/codesign.key")) {
        (void)platform::RemoveFile(*target);
        Fail("--runtime " + program + ": not installed (the runtime must be given unsigned)");
        return false;
    }
    return true;
}

// Appends `section` to `hive` unless it already has a printers section
// (`marker`).
bool AddSampleSection(const platform::PrefixPlace& hive, std::string_view marker, std::string_view section) {
    const std::string& path = hive.path;
    bool failed = false;
    std::string content = ReadText(path, failed).value_or("");
    if (failed) return false;
    if (content.find(marker) != std::string::npos) return true;
    if (IsUtf16(content)) {
        Fail(path + ": is UTF-16; cannot add sample printers to it");
        return false;
    }
    if (!content.empty() && content.back() != '\n') content += "\r\n";
    return WriteText(path, content + "\r\n" + std::string(section), hive.mode);
}

bool InstallPrinters(const std::string& library, const LaidOut& laidOut, const GlobalOptions& options) {
    const std::optional<std::string> appData = platform::KnownFolder(platform::kCsidlCommonAppData);
    const std::optional<std::string> dataFile =
        appData ? platform::AppendPath(*appData, kSampleDataFileSubPath) : std::nullopt;
    if (!laidOut.library || !laidOut.systemHive || !laidOut.userHive || !dataFile) {
        Fail("the platform layer has no place for the printer-check library or its data file");
        return false;
    }
    // The library's folder is part of the layout, made already.
    if (!CopyProgram(library, laidOut.library->path)) return false;
    if (!AddSampleSection(*laidOut.systemHive, "\\Control\\Print\\Printers\\", kSamplePrinters) ||
        !AddSampleSection(*laidOut.userHive, "\\Printers\\Connections\\", kSampleConnections)) {
        return false;
    }
    if (!MakeFolders(dataFile->substr(0, dataFile->rfind('/')), kContentFolderMode)) return false;
    CommandArgs datfile = {*dataFile};
    for (std::string_view model : kSampleModels) datfile.emplace_back(model);
    return RunDatfile(options, datfile) == kExitOk;
}

// Makes or completes one place of the layout; the places that development
// contents go into are noted in `laidOut`.
bool PreparePlace(const platform::PrefixPlace& place, const PrefixRequest& request, const GlobalOptions& options,
                  LaidOut& laidOut) {
    switch (place.entry) {
        case platform::PrefixEntry::kFolder:
            return place.path == platform::PipeFolder() ? MakeOwnerOnlyFolder(place)
                                                        : MakeFolders(place.path, place.mode);
        case platform::PrefixEntry::kHive:
            if (place.path == platform::UserRegistryFile()) {
                laidOut.userHive = &place;
                return PrepareHive(place, request.dbgLog);
            }
            laidOut.systemHive = &place;
            return PrepareHive(place, std::nullopt);
        case platform::PrefixEntry::kTrustRoots:
            return PrepareTrustRoots(place, options.secretsDir + "/codesign-root.crt");
        case platform::PrefixEntry::kPrinterLibrary:
            laidOut.library = &place;  // filled with --printers only
            return true;
    }
    return false;
}

}  // namespace

int RunPrefix(const GlobalOptions& options, const CommandArgs& args) {
    const std::optional<PrefixRequest> request = ParseArgs(args);
    if (!request) return kExitUsage;

    // The platform layer names every place in the prefix; point it at DIR
    // (this tool is single-threaded, so changing the environment is safe).
    if (setenv("DVZEL_PREFIX", request->dir.c_str(), 1) != 0) {
        Fail("cannot set DVZEL_PREFIX: " + platform::ErrorText(errno));
        return kExitFailure;
    }
    const platform::Result<std::vector<platform::PrefixPlace>> layout = platform::PrefixPlaces();
    if (!layout) {
        Fail(layout.error().text());
        return kExitFailure;
    }
    LaidOut laidOut;
    for (const platform::PrefixPlace& place : *layout) {
        if (!PreparePlace(place, *request, options, laidOut)) return kExitFailure;
    }
    if (request->runtime && !InstallRuntime(*request->runtime, options.secretsDir)) return kExitFailure;
    if (request->printerLibrary && !InstallPrinters(*request->printerLibrary, laidOut, options)) return kExitFailure;
    return kExitOk;
}

}  // namespace dvzeldev
