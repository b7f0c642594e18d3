/*
 * Finds a user's NSS certificate databases and adds or removes one authority in them by running
 * certutil. FindNssStores builds the list from fixed folders and from the profiles.ini files it
 * parses; Trust and Forget then take one store at a time. Both pass through Unusable first, which
 * either clears the store for work or returns the text that becomes the outcome. Trust calls
 * Forget to clear an older certificate before it adds the new one. The outcome texts also steer
 * the code: Forget compares for "no database" and Trust looks for the prefix "skipped", so
 * rewording them changes behaviour.
 */
#include "broker/trust/nss_stores.h"

#include <chrono>
#include <cstring>
#include <sstream>

#include "platform/files.h"
#include "platform/lock_probe.h"
#include "platform/program_run.h"

namespace {

// Limits each certutil run, not the work on a store: replacing an authority takes several runs,
// each with its own limit.
constexpr std::chrono::seconds kCertutilTimeout{20};
constexpr std::size_t kMaxProfilesIniBytes = 64 * 1024;
constexpr std::size_t kMaxProfiles = 64;
constexpr std::size_t kMaxPathBytes = 4096;
// certutil -D takes one certificate per call; more than this many under one
// name is not the broker's doing.
constexpr int kMaxDeletions = 16;
// The array's terminating NUL counts: a SQLite file begins with these 15 characters and a zero
// byte, so sizeof gives the 16 bytes to compare.
constexpr char kSqliteMagic[] = "SQLite format 3";

// Chromium-like stores below the home folder: made when their application
// is there (the home folder itself always is).
struct ChromiumPlace {
    const char* application;  // must exist; "" for the home folder
    const char* database;
};
constexpr ChromiumPlace kChromiumPlaces[] = {
    {"", ".pki/nssdb"},
    {"", ".local/share/pki/nssdb"},
    {"snap/chromium", "snap/chromium/current/.pki/nssdb"},
    {".var/app/org.chromium.Chromium", ".var/app/org.chromium.Chromium/.pki/nssdb"},
    {".var/app/com.google.Chrome", ".var/app/com.google.Chrome/.pki/nssdb"},
};
constexpr const char* kFirefoxFolders[] = {
    ".mozilla/firefox",
    "snap/firefox/common/.mozilla/firefox",
    ".var/app/org.mozilla.firefox/.mozilla/firefox",
};

// A profile path from profiles.ini, which anything of the user's may have
// written: no control characters, no ".." step, absolute only when the
// entry says so.
bool IsAcceptablePath(const std::string& path, bool absolute) {
    // The leading slash must agree with the entry: "/data/p1" passes when absolute is true and is
    // refused when it is false. The empty test comes first because path[0] is read after it.
    if (path.empty() || path.size() > kMaxPathBytes || (path[0] == '/') != absolute) return false;
    for (const char c : path) {
        // Without the cast, bytes of UTF-8 names above 0x7f would be negative where char is
        // signed, and would be refused as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    // Compares whole steps, so "a/../b" is refused while "a..b" passes.
    std::istringstream steps(path);
    for (std::string step; std::getline(steps, step, '/');) {
        if (step == "..") return false;
    }
    return true;
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    return text.substr(start);
}

// The profiles of one profiles.ini, in file order.
void AddFirefoxProfiles(const std::string& root, std::vector<NssStore>& stores, std::vector<std::string>& notes) {
    const std::string ini = root + "/profiles.ini";
    // A browser that is not installed has no profiles.ini, so this is an ordinary case and leaves
    // no note.
    if (!platform::PathExists(ini)) return;
    platform::Result<std::string> text = platform::ReadFile(ini, kMaxProfilesIniBytes);
    if (!text) {
        notes.push_back("Trust store " + ini + ": skipped: " + text.error().text());
        return;
    }
    struct Entry {
        std::string path;
        // Holds for a section without an IsRelative line.
        bool relative = true;
    };
    std::vector<Entry> entries;
    bool inProfile = false;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        line = Trimmed(line);
        if (!line.empty() && line[0] == '[') {
            // rfind with position 0 is a prefix test. "[Profile0]" opens an entry; another section
            // such as "[General]" closes it, so a Path line there cannot overwrite the last
            // profile's.
            inProfile = line.rfind("[Profile", 0) == 0;
            // Adding the entry at the header is what makes entries.back() valid for the key lines
            // below.
            if (inProfile) entries.emplace_back();
            continue;
        }
        if (!inProfile) continue;
        if (line.rfind("Path=", 0) == 0) entries.back().path = line.substr(5);
        if (line.rfind("IsRelative=", 0) == 0) entries.back().relative = line.substr(11) != "0";
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        // The limit counts entries, including refused ones: with 65 sections the first 64 are
        // examined, then one note is written and the loop ends.
        if (i >= kMaxProfiles) {
            notes.push_back("Trust store " + ini + ": skipped the profiles after the first " +
                            std::to_string(kMaxProfiles));
            break;
        }
        // A section that had no Path line still has an empty path and is refused here.
        if (!IsAcceptablePath(entry.path, !entry.relative)) {
            notes.push_back("Trust store " + ini + ": skipped a profile whose path is not acceptable");
            continue;
        }
        const std::string folder = entry.relative ? root + "/" + entry.path : entry.path;
        // The false keeps Unusable from creating a missing profile folder; a missing database
        // inside an existing folder can still be made.
        stores.push_back({folder, folder + "/.parentlock", false});
    }
}

bool HasSqliteHeader(const std::string& file) {
    platform::Result<platform::ReadOnlyFile> opened = platform::ReadOnlyFile::Open(file);
    if (!opened || !opened->IsRegular()) return false;
    char header[sizeof kSqliteMagic] = {};
    platform::Result<std::size_t> got = opened->Read(header, sizeof header);
    // A file shorter than the header gives a smaller count and is refused.
    return got && *got == sizeof header && std::memcmp(header, kSqliteMagic, sizeof header) == 0;
}

// The base64 bodies of the PEM certificates in `text`, whitespace removed.
std::vector<std::string> PemBodies(const std::string& text) {
    std::vector<std::string> bodies;
    std::istringstream lines(text);
    std::string body;
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
        line = Trimmed(line);
        if (line == "-----BEGIN CERTIFICATE-----") {
            inside = true;
            // Drops what an unfinished block before this one had gathered.
            body.clear();
        } else if (line == "-----END CERTIFICATE-----") {
            if (inside) bodies.push_back(body);
            inside = false;
        } else if (inside) {
            // Joining the lines makes the result independent of line width and line endings, so
            // certutil's output can be compared with the broker's own PEM.
            body += line;
        }
    }
    return bodies;
}

std::string FirstLine(const std::string& text) {
    const std::string line = Trimmed(text.substr(0, text.find('\n')));
    return line.empty() ? "no output" : line.substr(0, 200);
}

}  // namespace

std::vector<NssStore> FindNssStores(const std::string& home, std::vector<std::string>& notes) {
    std::vector<NssStore> stores;
    for (const ChromiumPlace& place : kChromiumPlaces) {
        if (place.application[0] != '\0' && !platform::IsFolder(home + "/" + place.application)) continue;
        stores.push_back({home + "/" + place.database, "", true});
    }
    for (const char* folder : kFirefoxFolders) AddFirefoxProfiles(home + "/" + folder, stores, notes);
    return stores;
}

NssTrust::NssTrust(std::string certutil, std::string nickname)
    : certutil_(std::move(certutil)), nickname_(std::move(nickname)) {}

namespace {

// A store that may be worked on: its folder and database exist (made when
// the store is one to make), nobody holds its lock, NSS reads it. Otherwise
// the reason it is left alone.
std::optional<std::string> Unusable(const NssStore& store, bool mayMake, const std::string& certutil) {
    const std::string database = "sql:" + store.folder;
    // The lock is tested before the first certutil run, so a store in use is not opened at all.
    if (!store.lockFile.empty() && platform::IsLockedByAnotherProcess(store.lockFile)) {
        return "skipped: locked (the browser is running); tried again at the next start";
    }
    const std::string certDb = store.folder + "/cert9.db";
    if (!platform::PathExists(certDb)) {
        // Forget matches this exact text and reports it as nothing to remove.
        if (!mayMake) return "no database";
        if (!platform::IsFolder(store.folder)) {
            if (!store.makeWhenMissing) return "skipped: the profile folder is missing";
            if (platform::Result<void> made = platform::CreateFolders(store.folder, platform::kOwnerOnlyFolder); !made) {
                return "skipped: " + made.error().text();
            }
        }
        // An empty password means certutil has none to ask for, now or in later runs on this
        // database.
        platform::Result<platform::ProgramOutcome> created =
            platform::RunProgram(certutil, {"-N", "-d", database, "--empty-password"}, kCertutilTimeout);
        if (!created) return "skipped: " + created.error().text();
        if (created->exitCode != 0) return "skipped: certutil cannot make the database (" + FirstLine(created->output) + ")";
        return std::nullopt;
    }
    // A cheap test before certutil opens the file; the listing below then shows whether NSS itself
    // can read it.
    if (!HasSqliteHeader(certDb)) return "skipped: damaged (cert9.db is not an NSS database); left as it is";
    platform::Result<platform::ProgramOutcome> listed =
        platform::RunProgram(certutil, {"-L", "-d", database}, kCertutilTimeout);
    if (!listed) return "skipped: " + listed.error().text();
    if (listed->exitCode != 0) return "skipped: damaged or busy (" + FirstLine(listed->output) + "); left as it is";
    return std::nullopt;
}

}  // namespace

StoreOutcome NssTrust::Trust(const NssStore& store, const std::string& authorityPem,
                             const std::string& authorityFile) const {
    StoreOutcome outcome{store.folder, false, ""};
    if (std::optional<std::string> why = Unusable(store, true, certutil_)) {
        outcome.what = *why;
        return outcome;
    }
    const std::string database = "sql:" + store.folder;
    const std::vector<std::string> wanted = PemBodies(authorityPem);
    platform::Result<platform::ProgramOutcome> present =
        platform::RunProgram(certutil_, {"-L", "-d", database, "-n", nickname_, "-a"}, kCertutilTimeout);
    bool replaced = false;
    // A failed lookup, as for a name not in the store, goes on to the adding step.
    if (present && present->exitCode == 0) {
        // The lists must match in number and order, so an extra certificate under the name also
        // leads to replacement.
        if (PemBodies(present->output) == wanted) {
            outcome.trusts = true;
            outcome.what = "already trusted";
            return outcome;
        }
        StoreOutcome cleared = Forget(store);
        // The prefix covers both an unusable store and a failed removal; adding now could leave
        // two authorities under one name.
        if (cleared.what.rfind("skipped", 0) == 0) return cleared;
        replaced = true;
    }
    // The three comma-separated trust fields are for TLS, e-mail and object signing. "C" in the
    // first trusts the authority to issue server certificates; the other two stay empty.
    platform::Result<platform::ProgramOutcome> added = platform::RunProgram(
        certutil_, {"-A", "-d", database, "-n", nickname_, "-t", "C,,", "-a", "-i", authorityFile}, kCertutilTimeout);
    if (!added) {
        outcome.what = "skipped: " + added.error().text();
    } else if (added->exitCode != 0) {
        outcome.what = "skipped: certutil could not add the authority (" + FirstLine(added->output) + ")";
    } else {
        outcome.trusts = true;
        outcome.what = replaced ? "trusted (the older authority removed)" : "trusted";
    }
    return outcome;
}

StoreOutcome NssTrust::Forget(const NssStore& store) const {
    StoreOutcome outcome{store.folder, false, ""};
    // Passing false keeps a removal from creating a database.
    if (std::optional<std::string> why = Unusable(store, false, certutil_)) {
        outcome.what = *why == "no database" ? "nothing to remove" : *why;
        return outcome;
    }
    const std::string database = "sql:" + store.folder;
    int removed = 0;
    for (int i = 0; i < kMaxDeletions; ++i) {
        platform::Result<platform::ProgramOutcome> deleted =
            platform::RunProgram(certutil_, {"-D", "-d", database, "-n", nickname_}, kCertutilTimeout);
        // A failing deletion is the normal end of the loop: with three certificates under the
        // name, three runs succeed, the fourth fails and removed is 3.
        if (!deleted || deleted->exitCode != 0) break;
        ++removed;
    }
    // The loop's end does not tell whether the name is gone or certutil failed, so a lookup
    // decides. Exit code 0 means it is still there, and a lookup that could not run counts the
    // same.
    platform::Result<platform::ProgramOutcome> left =
        platform::RunProgram(certutil_, {"-L", "-d", database, "-n", nickname_}, kCertutilTimeout);
    if (!left || left->exitCode == 0) {
        outcome.trusts = true;
        outcome.what = "skipped: the authority could not be removed";
    } else {
        outcome.what = removed > 0 ? "removed" : "nothing to remove";
    }
    return outcome;
}

std::string StoreLine(const StoreOutcome& outcome) { return "Trust store " + outcome.folder + ": " + outcome.what; }
