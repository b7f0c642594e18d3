#include "broker/first_start.h"

#include <string>
#include <vector>

#include "platform/debug_output.h"
#include "platform/files.h"
#include "platform/own_program.h"
#include "platform/prefix.h"
#include "platform/prefix_layout.h"

namespace {

// The package installs the program as <usr>/bin/dvzel-broker and its files
// under <usr>/share and <usr>/lib, so the files are found from the program
// wherever the package was unpacked.
constexpr const char* kInstalledTrustRoots = "/share/dvzel-broker/roots.pem";
constexpr const char* kInstalledPrinterLibrary = "/" DVZEL_PACKAGE_LIBRARY_DIR "/DvPrtCheck_Broker.dll";

std::string ParentOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

}  // namespace

bool PrepareInstalledPrefix() {
    const platform::Result<std::string> program = platform::OwnProgramPath();
    if (!program) return true;  // then it cannot be an installed one either
    const std::string usr = ParentOf(ParentOf(*program));
    const platform::PrefixSources sources{usr + kInstalledTrustRoots, usr + kInstalledPrinterLibrary};
    if (usr.empty() || !platform::PathExists(sources.trustRoots)) return true;

    const platform::Result<std::vector<std::string>> created = platform::LayOutPrefix(sources);
    if (!created) {
        platform::DebugOutput("Prefix refused: " + created.error().text() + "; the broker does not start");
        return false;
    }
    for (const std::string& path : *created) platform::DebugOutput("Prefix: created " + path);
    if (created->empty()) platform::DebugOutput("Prefix " + platform::PrefixRoot() + " complete, nothing created");
    return true;
}
