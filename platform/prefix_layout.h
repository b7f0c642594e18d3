// What a prefix is made of, in one list for everything that lays one out
// (the installed broker's first start here, dvzel-dev prefix), and the
// first start itself: the prefix the broker runs on is laid out where it is
// missing, and a prefix that another user could change is refused.
//
// At a first start only what is missing is made: owner-only folders (0700),
// empty hives and the trust roots (0600, copied from the installed file),
// and the printer-check library as a symbolic link to the installed one.
// Nothing that exists is written to, replaced, or has its mode changed; the
// modes of what is made are set through its open descriptor, never by path.
// LayOutPrefix is called once at start-up, before any other thread runs;
// PrefixPlaces only names paths.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/result.h"

namespace platform {

// What stands at one place of a prefix.
enum class PrefixEntry {
    kFolder,
    kHive,            // a registry file; a new one holds kEmptyHive
    kTrustRoots,      // trust/roots.pem
    kPrinterLibrary,  // the printer-check library: a file, or a link to one
};

// One place of a prefix and the mode it is made with: owner-only for every
// folder (0700) and file (0600); 0 for the printer-check library, which
// takes the mode of what is put there.
struct PrefixPlace {
    std::string path;
    PrefixEntry entry;
    mode_t mode;
};

inline constexpr std::string_view kEmptyHive = "Windows Registry Editor Version 5.00\r\n";

// What a prefix is, for everything that lays one out: the places below
// PrefixRoot(), each after the folder it is in. First the prefix folder and
// every folder level down to the known folders, the printer-check library's
// folder, the pipe folder and the trust folder; then system.reg, user.reg,
// trust/roots.pem and the printer-check library. Fails only when the library
// has no place below the prefix.
Result<std::vector<PrefixPlace>> PrefixPlaces();

// The installed files a new prefix takes its contents from.
struct PrefixSources {
    std::string trustRoots;      // copied to trust/roots.pem
    std::string printerLibrary;  // linked from Program Files (an absolute path)
};

// Checks every folder and file of the prefix that exists (PrefixPlaces()),
// then creates the missing ones from the prefix
// folder down; the value lists the paths created, in the order made. Fails
// with nothing made when an existing entry is not this user's own (another
// owner, a symbolic link where a folder or file must be, a folder that is not
// one) or can be written by the group or by everyone, or when the existing
// printer-check library link resolves to anything but a regular file that
// root or this user owns and that neither the group nor everyone can write.
// Fails as well, keeping what was made before, when something cannot be
// made, an installed source cannot be read, or the installed library is not
// such a file. The error's text names the path concerned.
Result<std::vector<std::string>> LayOutPrefix(const PrefixSources& sources);

}  // namespace platform
