// The NSS certificate databases where this user's browsers look for
// trusted authorities, and putting the broker's authority into them or
// taking it out again, with certutil (Debian's libnss3-tools) run as a
// child process.
//
// The stores: ~/.pki/nssdb (Chromium and Chrome) and ~/.local/share/pki/nssdb
// (newer Chromium), made when missing; the same of snap Chromium and of the
// flatpaks of Chromium and Chrome where those are installed; every profile
// of Firefox (and Firefox ESR, which shares the folder) listed in
// profiles.ini under ~/.mozilla/firefox, and under the snap and flatpak
// folders of Firefox where they exist.
//
// A store is never broken: one whose browser is running (its profile lock
// is held) or whose database is not one NSS can read is left untouched and
// reported; it is tried again next time. Functions here block for as long
// as certutil runs; callers serialise them.
#pragma once

#include <string>
#include <vector>

struct NssStore {
    std::string folder;    // the database folder (cert9.db in it)
    std::string lockFile;  // held while its browser runs; empty for none
    bool makeWhenMissing = false;
};

// The stores of the user whose home folder is `home`; `notes` receives a
// line for each profiles.ini entry that was passed over, and why.
std::vector<NssStore> FindNssStores(const std::string& home, std::vector<std::string>& notes);

// What was done with one store, as one line says it.
struct StoreOutcome {
    std::string folder;
    bool trusts = false;  // the store holds the authority now
    std::string what;     // "trusted", "already trusted", "skipped: ...", "removed", ...
};

class NssTrust {
public:
    // `certutil`: the absolute path of the tool. `nickname`: the authority's
    // name in the stores.
    NssTrust(std::string certutil, std::string nickname);

    // Puts the authority (`authorityPem`, also held in `authorityFile`) into
    // `store`, replacing any other certificate under the same name (an
    // authority made before).
    StoreOutcome Trust(const NssStore& store, const std::string& authorityPem, const std::string& authorityFile) const;

    // Takes every certificate under the name out of `store`.
    StoreOutcome Forget(const NssStore& store) const;

private:
    std::string certutil_;
    std::string nickname_;
};

// The line that reports an outcome: "Trust store <folder>: <what>".
std::string StoreLine(const StoreOutcome& outcome);
