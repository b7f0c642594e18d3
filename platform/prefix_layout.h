// The first start of an installed broker: the prefix it runs on is laid out
// where it is missing, and a prefix that another user could change is
// refused.
//
// Only what is missing is made: owner-only folders (0700), empty hives and
// the trust roots (0600, copied from the installed file), and the
// printer-check library as a symbolic link to the installed one. Nothing that
// exists is written to, replaced, or has its mode changed; the modes of what
// is made are set through its open descriptor, never by path. Called once at
// start-up, before any other thread runs.
#pragma once

#include <string>
#include <vector>

#include "platform/result.h"

namespace platform {

// The installed files a new prefix takes its contents from.
struct PrefixSources {
    std::string trustRoots;      // copied to trust/roots.pem
    std::string printerLibrary;  // linked from Program Files (an absolute path)
};

// Checks every folder and file of the prefix that exists (PrefixRoot() and the
// places prefix.h names), then creates the missing ones from the prefix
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
