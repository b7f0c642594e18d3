// dvzel-dev prefix DIR [--dbglog N] [--runtime FILE] [--printers LIBRARY]
//
// Lays out an emulated Windows system in DIR, at the places the platform
// layer names: the known folders under drive_c, the owner-only pipe folder,
// the trust roots and the two registry hives. Running it again is harmless:
// it creates what is missing and leaves other files in DIR alone. The files
// it does change: trust/roots.pem gets the development code-signing root
// appended when that root is not in it yet; a missing or empty hive gets its
// header line; with --dbglog, user.reg gets the broker's Debug section
// written or replaced; with --runtime, a copy of FILE replaces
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
constexpr std::string_view kRegistryHeader = "Windows Registry Editor Version 5.00";
constexpr std::string_view kDebugSection = "[HKEY_CURRENT_USER\\SOFTWARE\\Dovrane\\DvZelBroker\\Debug]";
constexpr std::size_t kMaxTextFile = 16 * 1024 * 1024;
constexpr mode_t kPlainFileMode = 0644;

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

bool MakeFolders(const std::string& path) {
    if (const platform::Result<void> made = platform::CreateFolders(path, platform::kDefaultFolder); !made) {
        Fail(path + ": cannot create folder: " + platform::ErrorText(made.error().code()));
        return false;
    }
    return true;
}

// The pipe folder is owner-only whatever it was before; a symbolic link in
// its place is refused rather than followed.
bool MakeOwnerOnlyFolder(const std::string& path) {
    if (const platform::Result<void> made = platform::CreateFolder(path, platform::kOwnerOnlyFolder); !made) {
        Fail(path + ": cannot create folder: " + platform::ErrorText(made.error().code()));
        return false;
    }
    if (const platform::Result<void> set = platform::SetFolderMode(path, platform::kOwnerOnlyFolder); !set) {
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

bool WriteText(const std::string& path, std::string_view content) {
    if (const platform::Result<void> written = platform::WriteFile(path, content, kPlainFileMode); !written) {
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
bool PrepareHive(const std::string& path, std::optional<unsigned long> dbgLog) {
    bool failed = false;
    std::string content = ReadText(path, failed).value_or("");
    if (failed) return false;
    const std::string original = content;
    if (content.empty()) content = std::string(kRegistryHeader) + "\r\n";
    if (dbgLog) {
        if (IsUtf16(content)) {
            Fail(path + ": is UTF-16; cannot set DbgLog in it");
            return false;
        }
        content = WithDebugSection(content, *dbgLog);
    }
    return content == original || WriteText(path, content);
}

// trust/roots.pem holds the development code-signing root; other roots in it stay.
bool PrepareTrustRoots(const std::string& path, const std::string& root) {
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
    return WriteText(path, roots + *certificate);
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
    if (!MakeFolders(target->substr(0, target->rfind('/'))) || !CopyProgram(program, *target)) return false;
    if (!AppendSignature(*target, secretsDir + "/codesign.crt", secretsDir + "/codesign.key")) {
        (void)platform::RemoveFile(*target);
        Fail("--runtime " + program + ": not installed (the runtime must be given unsigned)");
        return false;
    }
    return true;
}

// Appends `section` to the hive at `path` unless it already has a printers
// section (`marker`).
bool AddSampleSection(const std::string& path, std::string_view marker, std::string_view section) {
    bool failed = false;
    std::string content = ReadText(path, failed).value_or("");
    if (failed) return false;
    if (content.find(marker) != std::string::npos) return true;
    if (IsUtf16(content)) {
        Fail(path + ": is UTF-16; cannot add sample printers to it");
        return false;
    }
    if (!content.empty() && content.back() != '\n') content += "\r\n";
    return WriteText(path, content + "\r\n" + std::string(section));
}

bool InstallPrinters(const std::string& library, const GlobalOptions& options) {
    const std::optional<std::string> programFiles = platform::KnownFolder(platform::kCsidlProgramFiles);
    const std::optional<std::string> target =
        programFiles ? platform::AppendPath(*programFiles, platform::kPrinterCheckLibrarySubPath) : std::nullopt;
    const std::optional<std::string> appData = platform::KnownFolder(platform::kCsidlCommonAppData);
    const std::optional<std::string> dataFile =
        appData ? platform::AppendPath(*appData, kSampleDataFileSubPath) : std::nullopt;
    if (!target || !dataFile) {
        Fail("the platform layer has no place for the printer-check library or its data file");
        return false;
    }
    if (!MakeFolders(target->substr(0, target->rfind('/'))) || !CopyProgram(library, *target)) return false;
    if (!AddSampleSection(platform::SystemRegistryFile(), "\\Control\\Print\\Printers\\", kSamplePrinters) ||
        !AddSampleSection(platform::UserRegistryFile(), "\\Printers\\Connections\\", kSampleConnections)) {
        return false;
    }
    if (!MakeFolders(dataFile->substr(0, dataFile->rfind('/')))) return false;
    CommandArgs datfile = {*dataFile};
    for (std::string_view model : kSampleModels) datfile.emplace_back(model);
    return RunDatfile(options, datfile) == kExitOk;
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
    std::vector<std::string> folders = {platform::PrefixRoot()};
    for (const int csidl : {platform::kCsidlCommonAppData, platform::kCsidlProgramFiles, platform::kCsidlSystem,
                            platform::kCsidlAppData, platform::kCsidlLocalAppData}) {
        const std::optional<std::string> folder = platform::KnownFolder(csidl);
        if (!folder) {
            Fail("the platform layer has no folder for CSIDL " + std::to_string(csidl));
            return kExitFailure;
        }
        folders.push_back(*folder);
    }
    const std::string roots = platform::TrustRootsFile();
    folders.push_back(roots.substr(0, roots.rfind('/')));

    for (const std::string& folder : folders) {
        if (!MakeFolders(folder)) return kExitFailure;
    }
    if (!MakeOwnerOnlyFolder(platform::PipeFolder())) return kExitFailure;
    if (!PrepareTrustRoots(roots, options.secretsDir + "/codesign-root.crt")) return kExitFailure;
    if (!PrepareHive(platform::SystemRegistryFile(), std::nullopt)) return kExitFailure;
    if (!PrepareHive(platform::UserRegistryFile(), request->dbgLog)) return kExitFailure;
    if (request->runtime && !InstallRuntime(*request->runtime, options.secretsDir)) return kExitFailure;
    if (request->printerLibrary && !InstallPrinters(*request->printerLibrary, options)) return kExitFailure;
    return kExitOk;
}

}  // namespace dvzeldev
