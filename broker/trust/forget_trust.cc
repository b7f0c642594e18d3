/*
 * Undoes the broker's trust in two steps: certutil takes the authority out of the NSS stores found
 * under the home folder, then the credential folder is deleted. Trouble in the first step only
 * turns the exit code to 1, and the deletion still runs.
 */
#include "broker/trust/forget_trust.h"

#include <string>
#include <vector>

#include "broker/trust/local_credentials.h"
#include "broker/trust/nss_stores.h"
#include "platform/debug_output.h"
#include "platform/prefix.h"
#include "platform/program_run.h"

int ForgetTrust() {
    int exitCode = 0;
    const std::optional<std::string> certutil = platform::FindProgramOnPath("certutil");
    if (!certutil) {
        platform::DebugOutput("Trust stores: certutil was not found (install libnss3-tools); no store was asked");
        exitCode = 1;
    } else {
        std::vector<std::string> notes;
        const std::vector<NssStore> stores = FindNssStores(platform::HomeFolder(), notes);
        for (const std::string& note : notes) platform::DebugOutput(note);
        const NssTrust trust(*certutil, LocalAuthorityName());
        for (const NssStore& store : stores) {
            const StoreOutcome outcome = trust.Forget(store);
            platform::DebugOutput(StoreLine(outcome));
            // Matches only at the start of the text, so the exit code depends on the outcome's
            // wording: "skipped" must stay its first word.
            if (outcome.what.rfind("skipped", 0) == 0) exitCode = 1;
        }
    }
    const LocalCredentialPaths paths = LocalCredentialFiles();
    if (platform::Result<void> removed = RemoveLocalCredentials(); !removed) {
        platform::DebugOutput("Certificate: cannot delete " + paths.folder + ": " + removed.error().text());
        return 1;
    }
    platform::DebugOutput("Certificate: deleted " + paths.folder);
    return exitCode;
}
