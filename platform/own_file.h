// Files that must be this user's own, read and replaced safely: credentials
// and other files whose content nobody else may have put there. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/result.h"

namespace platform {

// Reads a whole file of at most `maxBytes`, opened without following a
// symbolic link. Errors: ENOENT when missing; EPERM when it belongs to
// another user or others may write it, ELOOP for a symbolic link, EINVAL
// for anything but a regular file (an entry another user could have
// planted); EFBIG when larger; the open's errno otherwise (EACCES for a
// file this user made unreadable).
Result<std::string> ReadOwnFile(const std::string& path, std::size_t maxBytes);

// Checks a folder the same way: ENOENT when missing, EPERM, ELOOP or
// ENOTDIR when it is not this user's own folder that only it may change.
Result<void> CheckOwnFolder(const std::string& path);

// Replaces `path` with a file holding `data` and exactly `mode`: written
// in full to a new file beside it, then renamed over it, so a reader sees
// the old content or the new, never a part.
Result<void> ReplaceFileAtomically(const std::string& path, std::string_view data, mode_t mode);

}  // namespace platform
