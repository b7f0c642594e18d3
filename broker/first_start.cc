/*
 * Appends two package paths to `usr`, passes them to LayOutPrefix and turns its result into output
 * lines and the caller's go-ahead.
 */
#include "broker/first_start.h"

#include <string>
#include <vector>

#include "broker/installed_program.h"
#include "platform/debug_output.h"
#include "platform/prefix.h"
#include "platform/prefix_layout.h"

namespace {

// Begins with a slash because it is appended directly to `usr`, which therefore needs no trailing
// one.
constexpr const char* kInstalledPrinterLibrary = "/" DVZEL_PACKAGE_LIBRARY_DIR "/DvPrtCheck_Broker.dll";

}  // namespace

bool PrepareInstalledPrefix(const std::string& usr) {
    if (usr.empty()) return true;
    const platform::PrefixSources sources{usr + kInstalledTrustRoots, usr + kInstalledPrinterLibrary};

    const platform::Result<std::vector<std::string>> created = platform::LayOutPrefix(sources);
    if (!created) {
        platform::DebugOutput("Prefix refused: " + created.error().text() + "; the broker does not start");
        return false;
    }
    for (const std::string& path : *created) platform::DebugOutput("Prefix: created " + path);
    // An empty list is still success, so every successful layout leaves at least one line.
    if (created->empty()) platform::DebugOutput("Prefix " + platform::PrefixRoot() + " complete, nothing created");
    return true;
}
