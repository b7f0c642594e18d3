// Shared libraries through dlopen/dlsym/dlclose; see library.h.
#include "platform/library.h"

#include <dlfcn.h>

#include <cerrno>
#include <utility>

#include "platform/files.h"
#include "platform/prefix.h"

namespace platform {
namespace {

bool IsBareName(std::string_view name) { return name.find_first_of("/\\") == std::string_view::npos; }

// The loader's words for its last failure, with the errno it left (0 when
// it set none), which stands in for the system's last error code.
Error LoaderError(int loaderErrno) {
    const char* text = ::dlerror();
    return Error::Described(text != nullptr ? text : "unknown loader failure", loaderErrno);
}

}  // namespace

Library::~Library() { Free(); }

Library::Library(Library&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Library& Library::operator=(Library&& other) noexcept {
    if (this != &other) {
        Free();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

Result<void> Library::Load(std::string_view name, Library& out) {
    out.Free();
    const std::string text(name);
    if (text.empty() || text.find('\0') != std::string::npos) {
        return Error::Described("empty or malformed library name", EINVAL);
    }
    // A bare name found in the system folder is loaded from there; any other
    // name goes to the loader as it stands.
    const std::string inSystem = SystemDirectory() + "/" + text;
    const std::string& file = IsBareName(text) && PathExists(inSystem) ? inSystem : text;
    errno = 0;
    out.handle_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (out.handle_ == nullptr) return LoaderError(errno);
    return {};
}

void* Library::Symbol(const char* name) {
    if (handle_ == nullptr || name == nullptr) return nullptr;
    return ::dlsym(handle_, name);
}

void Library::Free() {
    if (handle_ != nullptr) {
        ::dlclose(handle_);
        handle_ = nullptr;
    }
}

}  // namespace platform
