// The emulated Windows system: the prefix folder and the known folders in it.
//
// The prefix is $DVZEL_PREFIX, or $HOME/.dvzel when that is unset; it is read
// on every call, so a test may point it elsewhere before using the layer.
// Every function here is safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The environment variable that names the prefix.
inline constexpr const char* kPrefixVariable = "DVZEL_PREFIX";

// CSIDL values of the known folders that the emulated system has.
inline constexpr int kCsidlAppData = 0x1a;          // drive_c/users/<login>/AppData/Roaming
inline constexpr int kCsidlLocalAppData = 0x1c;     // drive_c/users/<login>/AppData/Local
inline constexpr int kCsidlCommonAppData = 0x23;    // drive_c/ProgramData
inline constexpr int kCsidlWindows = 0x24;          // drive_c/windows
inline constexpr int kCsidlSystem = 0x25;           // drive_c/windows/system32
inline constexpr int kCsidlProgramFiles = 0x26;     // drive_c/Program Files
inline constexpr int kCsidlProgramFilesX86 = 0x2a;  // drive_c/Program Files

// Windows' MAX_PATH: a path text with its terminator fits in this many bytes.
inline constexpr std::size_t kMaxPath = 260;

// The effective user's login name (the password database's, else $USER,
// else "user").
std::string LoginName();

// $HOME, else the password database's home folder, else "/".
std::string HomeFolder();

// The prefix folder, without a trailing slash.
std::string PrefixRoot();

// <prefix>/drive_c
std::string DriveC();

// The POSIX path of a known folder, or nothing for a CSIDL the emulated system
// does not have. The folder is not created.
std::optional<std::string> KnownFolder(int csidl);

// The system folder (GetSystemDirectory): drive_c/windows/system32.
std::string SystemDirectory();

// <prefix>/user.reg (HKEY_CURRENT_USER) and <prefix>/system.reg (HKEY_LOCAL_MACHINE).
std::string UserRegistryFile();
std::string SystemRegistryFile();

// <prefix>/pipe: the owner-only folder of the pipes' Unix sockets.
std::string PipeFolder();

// <prefix>/trust/roots.pem: the trusted root certificates.
std::string TrustRootsFile();

// Where the printer-check library is loaded from, below Program Files.
inline constexpr std::string_view kPrinterCheckLibrarySubPath = "Dovrane\\ZelBroker\\util\\DvPrtCheck_Broker.dll";

// Appends a Windows or POSIX sub-path to `base`, which must lie inside
// drive_c. Both '\' and '/' separate; the result uses '/'. Leading separators
// of `sub` are dropped; "." and ".." are resolved as text. Fails (nothing) on
// a drive-qualified `sub` ("C:\x"), a UNC one ("\\host\s"), a NUL byte, a
// result outside drive_c, or a result whose Windows form ("C:\" and the part
// below drive_c) would not fit in kMaxPath bytes with its terminator.
std::optional<std::string> AppendPath(std::string_view base, std::string_view sub);

// The Windows form of a path inside drive_c ("C:\Program Files\x"), or nothing
// when `path` is not inside drive_c.
std::optional<std::string> ToWindowsPath(std::string_view path);

}  // namespace platform
