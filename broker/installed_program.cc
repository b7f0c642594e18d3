#include "broker/installed_program.h"

#include <string>

#include "platform/files.h"
#include "platform/own_program.h"

bool IsInstalledBroker() {
    const platform::Result<std::string> program = platform::OwnProgramPath();
    if (!program) return false;
    const std::size_t bin = program->rfind("/bin/");
    if (bin == std::string::npos || program->find('/', bin + 5) != std::string::npos) return false;
    return platform::PathExists(program->substr(0, bin) + "/share/dvzel-broker/roots.pem");
}
