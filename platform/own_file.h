// Files and folders that must be this user's own: the one check of what
// stands at such a path (the credential files and the prefix layout use
// it), and files whose content nobody else may have put there, read and
// replaced safely. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/result.h"

struct stat;

namespace platform {

// What must stand at a path that is this user's own.
enum class OwnEntry { kFolder, kFile, kFileOrLink };

// Checks what lstat said of `path`, in this order: EPERM "PATH belongs to
// another user (uid N)" unless this user owns it; ELOOP "PATH is a symbolic
// link" (as kFileOrLink a link of this user's passes, and its target is the
// caller's to check); ENOTDIR "PATH is not a folder" or EINVAL "PATH is not
// a regular file" for the wrong kind; EPERM "PATH can be written by other
// users (mode NNNN)" when the group or everyone may write it.
Result<void> CheckOwnEntry(const std::string& path, const struct stat& info, OwnEntry kind);

// The owner and writer tests alone, for whatever `subject` names (a path, or
// "LINK points to TARGET, which"): EPERM "SUBJECT belongs to another user
// (uid N)" unless this user (or root, when `rootMayOwn`) owns it, then EPERM
// "SUBJECT can be written by other users (mode NNNN)".
Result<void> CheckOwnerAndWriters(const std::string& subject, const struct stat& info, bool rootMayOwn);

// Reads a whole file of at most `maxBytes`, opened without following a
// symbolic link. Errors: ENOENT when missing; EPERM when it belongs to
// another user or others may write it, ELOOP for a symbolic link, EINVAL
// for anything but a regular file (an entry another user could have
// planted); EFBIG when larger; the open's errno otherwise (EACCES for a
// file this user made unreadable).
Result<std::string> ReadOwnFile(const std::string& path, std::size_t maxBytes);

// Checks a folder the same way (CheckOwnEntry): ENOENT when missing, EPERM,
// ELOOP or ENOTDIR when it is not this user's own folder that only it may
// change.
Result<void> CheckOwnFolder(const std::string& path);

// Replaces `path` with a file holding `data` and exactly `mode`: written
// in full to a new file beside it, then renamed over it, so a reader sees
// the old content or the new, never a part.
Result<void> ReplaceFileAtomically(const std::string& path, std::string_view data, mode_t mode);

}  // namespace platform
