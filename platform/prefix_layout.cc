// The first-start layout of the prefix. Every existing entry is looked at
// with lstat, never through a symbolic link; whatever is created is created
// exclusively (mkdir, O_EXCL, symlink), so an entry that appears meanwhile is
// checked like any existing one and never overwritten.
#include "platform/prefix_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "platform/files.h"
#include "platform/own_file.h"
#include "platform/prefix.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

// A trust root file larger than this is not what the package installs.
constexpr std::size_t kMaxTrustRootsBytes = 1024 * 1024;

// The file that a printer-check library link at `link` to `target` resolves
// to, looked at through every link on the way as the loader follows them
// (`resolved` is the link itself, or the target before the link is made): a
// regular file that root or this user owns and nobody else can write, or an
// error naming the link.
Result<bool> CheckLinkTarget(const std::string& resolved, const std::string& link, const std::string& target) {
    struct stat info {};
    if (::stat(resolved.c_str(), &info) != 0) return Error::LastErrno(link + " points to " + target + ", which cannot be examined");
    if (!S_ISREG(info.st_mode)) {
        return Error::Described(link + " points to " + target + ", which is not a regular file", EINVAL);
    }
    if (Result<void> owned = CheckOwnerAndWriters(link + " points to " + target + ", which", info, true); !owned) {
        return owned.error();
    }
    return true;
}

std::string LinkTarget(const std::string& link) {
    char target[4096];
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string("?");
}

// True when `place` exists and may be used, false when it is missing; an
// error when it exists but is not this user's own or others can write it, or
// is a link to a file that is not.
Result<bool> CheckExisting(const PrefixPlace& place) {
    struct stat info {};
    if (::lstat(place.path.c_str(), &info) != 0) {
        if (errno == ENOENT) return false;
        return Error::LastErrno("cannot examine " + place.path);
    }
    const OwnEntry kind = place.entry == PrefixEntry::kFolder           ? OwnEntry::kFolder
                          : place.entry == PrefixEntry::kPrinterLibrary ? OwnEntry::kFileOrLink
                                                                        : OwnEntry::kFile;
    if (Result<void> owned = CheckOwnEntry(place.path, info, kind); !owned) return owned.error();
    if (S_ISLNK(info.st_mode)) return CheckLinkTarget(place.path, place.path, LinkTarget(place.path));
    return true;
}

std::string ParentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The prefix folder and every folder level below it down to the places the
// broker uses, each after its parent, each once.
std::vector<std::string> FolderLevels(const std::string& root, const std::vector<std::string>& places) {
    std::vector<std::string> levels = {root};
    for (const std::string& place : places) {
        std::size_t at = root.size();
        while (at < place.size()) {
            std::size_t end = place.find('/', at + 1);
            if (end == std::string::npos) end = place.size();
            const std::string level = place.substr(0, end);
            bool known = false;
            for (const std::string& existing : levels) known = known || existing == level;
            if (!known) levels.push_back(level);
            at = end;
        }
    }
    return levels;
}

// Makes a missing folder with `mode`; true when it was made, false when one
// appeared meanwhile (which the caller then checks).
Result<bool> MakeFolder(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0) {
        if (errno == EEXIST) return false;
        return Error::LastErrno("cannot create the folder " + path);
    }
    // The umask may have taken more than the group's and others' bits. The
    // mode is set on the folder just made, opened without following a link,
    // never on whatever the path names by then.
    const UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.is_open() || ::fchmod(folder.get(), mode) != 0) {
        return Error::LastErrno("cannot set the mode of " + path);
    }
    return true;
}

// Makes a missing file with `mode` and `content`; false when one appeared
// meanwhile. A file that could not be written whole is removed again.
Result<bool> MakeFile(const std::string& path, mode_t mode, std::string_view content) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.is_open()) {
        if (errno == EEXIST) return false;
        return Error::LastErrno("cannot create " + path);
    }
    std::size_t done = 0;
    int error = ::fchmod(fd.get(), mode) == 0 ? 0 : errno;
    while (error == 0 && done < content.size()) {
        const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (error == 0 && !fd.Close()) error = errno;
    if (error != 0) {
        ::unlink(path.c_str());
        return Error::FromErrno(error, "cannot write " + path);
    }
    return true;
}

Result<bool> MakeLink(const std::string& path, const std::string& target) {
    if (!PathExists(target)) return Error::FromErrno(ENOENT, "cannot link to " + target);
    // The installed library is checked as an existing link's target is.
    const Result<bool> usable = CheckLinkTarget(target, path, target);
    if (!usable) return usable.error();
    if (::symlink(target.c_str(), path.c_str()) != 0) {
        if (errno == EEXIST) return false;
        return Error::LastErrno("cannot link " + path + " to " + target);
    }
    return true;
}

// The installed trust roots, read only when the prefix has none.
Result<std::string> InstalledTrustRoots(const std::string& path) {
    Result<std::string> roots = ReadFile(path, kMaxTrustRootsBytes);
    if (!roots) return roots.error();
    if (roots->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
        return Error::Described(path + " holds no PEM certificate", EINVAL);
    }
    return roots;
}

// Makes one missing place from the installed sources.
Result<bool> MakePlace(const PrefixPlace& place, const PrefixSources& sources) {
    switch (place.entry) {
        case PrefixEntry::kFolder:
            return MakeFolder(place.path, place.mode);
        case PrefixEntry::kHive:
            return MakeFile(place.path, place.mode, kEmptyHive);
        case PrefixEntry::kTrustRoots: {
            const Result<std::string> roots = InstalledTrustRoots(sources.trustRoots);
            if (!roots) return roots.error();
            return MakeFile(place.path, place.mode, *roots);
        }
        case PrefixEntry::kPrinterLibrary:
            return MakeLink(place.path, sources.printerLibrary);
    }
    return Error::Described("no way to make " + place.path, EINVAL);
}

}  // namespace

Result<std::vector<PrefixPlace>> PrefixPlaces() {
    const std::string root = PrefixRoot();
    std::vector<std::string> places;
    for (const int csidl : {kCsidlCommonAppData, kCsidlProgramFiles, kCsidlSystem, kCsidlAppData, kCsidlLocalAppData}) {
        const std::optional<std::string> folder = KnownFolder(csidl);
        if (folder) places.push_back(*folder);
    }
    const std::optional<std::string> programFiles = KnownFolder(kCsidlProgramFiles);
    const std::optional<std::string> library =
        programFiles ? AppendPath(*programFiles, kPrinterCheckLibrarySubPath) : std::nullopt;
    if (!library) return Error::Described("no place for the printer-check library below " + root, ENAMETOOLONG);
    places.push_back(ParentOf(*library));
    places.push_back(PipeFolder());
    places.push_back(ParentOf(TrustRootsFile()));

    std::vector<PrefixPlace> layout;
    for (std::string& folder : FolderLevels(root, places)) {
        layout.push_back({std::move(folder), PrefixEntry::kFolder, kOwnerOnlyFolder});
    }
    layout.push_back({SystemRegistryFile(), PrefixEntry::kHive, kOwnerOnlyFile});
    layout.push_back({UserRegistryFile(), PrefixEntry::kHive, kOwnerOnlyFile});
    layout.push_back({TrustRootsFile(), PrefixEntry::kTrustRoots, kOwnerOnlyFile});
    layout.push_back({*library, PrefixEntry::kPrinterLibrary, 0});
    return layout;
}

Result<std::vector<std::string>> LayOutPrefix(const PrefixSources& sources) {
    const std::string root = PrefixRoot();
    if (root.size() < 2 || root.front() != '/') {
        return Error::Described("the prefix \"" + root + "\" is not an absolute path below /", EINVAL);
    }
    if (sources.printerLibrary.empty() || sources.printerLibrary.front() != '/') {
        return Error::Described("the installed printer-check library is not an absolute path", EINVAL);
    }
    const Result<std::vector<PrefixPlace>> layout = PrefixPlaces();
    if (!layout) return layout.error();

    // Everything that exists is checked before anything is made.
    std::vector<const PrefixPlace*> missing;
    for (const PrefixPlace& place : *layout) {
        const Result<bool> exists = CheckExisting(place);
        if (!exists) return exists.error();
        if (!*exists) missing.push_back(&place);
    }
    std::vector<std::string> created;
    for (const PrefixPlace* place : missing) {
        const Result<bool> made = MakePlace(*place, sources);
        if (!made) return made.error();
        if (*made) {
            created.push_back(place->path);
            continue;
        }
        // Something appeared between the check and the creation.
        const Result<bool> appeared = CheckExisting(*place);
        if (!appeared) return appeared.error();
    }
    return created;
}

}  // namespace platform
