/*
 * Derives the prefix from the running program's own path, confirmed by a file beside it.
 */
#include "broker/installed_program.h"

#include "platform/files.h"
#include "platform/own_program.h"

std::string InstalledUsrFolder() {
    const platform::Result<std::string> program = platform::OwnProgramPath();
    if (!program) return {};
    const std::size_t bin = program->rfind("/bin/");
    // /opt/bin/x passes with bin 4; /bin/x would leave an empty prefix, and /opt/bin/sub/x lies
    // deeper than bin.
    if (bin == std::string::npos || bin == 0 || program->find('/', bin + 5) != std::string::npos) return {};
    std::string usr = program->substr(0, bin);
    if (!platform::PathExists(usr + kInstalledTrustRoots)) return {};
    return usr;
}
