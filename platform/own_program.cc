#include "platform/own_program.h"

#include <unistd.h>

#include <climits>
#include <vector>

namespace platform {

Result<std::string> OwnProgramPath() {
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return Error::LastErrno("cannot read /proc/self/exe");
    // A path that fills the buffer may have been cut short.
    if (static_cast<std::size_t>(length) >= buffer.size()) {
        return Error::FromErrno(ENAMETOOLONG, "cannot read /proc/self/exe");
    }
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

}  // namespace platform
