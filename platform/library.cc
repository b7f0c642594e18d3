// Shared libraries through dlopen/dlsym/dlclose; see library.h.
#include "platform/library.h"

#include <dlfcn.h>

#include <utility>

#include "platform/files.h"
#include "platform/prefix.h"

namespace platform {
namespace {

bool IsBareName(std::string_view name) { return name.find_first_of("/\\") == std::string_view::npos; }

std::string LoaderError() {
    const char* text = ::dlerror();
    return text != nullptr ? text : "unknown loader failure";
}

}  // namespace

Library::~Library() { Free(); }

Library::Library(Library&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}

Library& Library::operator=(Library&& other) noexcept {
    if (this != &other) {
        Free();
        handle_ = std::exchange(other.handle_, nullptr);
        error_ = std::move(other.error_);
    }
    return *this;
}

bool Library::Load(std::string_view name, Library& out) {
    out.Free();
    out.error_.clear();
    const std::string text(name);
    if (text.empty() || text.find('\0') != std::string::npos) {
        out.error_ = "empty or malformed library name";
        return false;
    }
    if (IsBareName(text)) {
        const std::string inSystem = SystemDirectory() + "/" + text;
        if (PathExists(inSystem)) {
            out.handle_ = ::dlopen(inSystem.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (out.handle_ != nullptr) return true;
            out.error_ = LoaderError();
            return false;
        }
    }
    out.handle_ = ::dlopen(text.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (out.handle_ == nullptr) {
        out.error_ = LoaderError();
        return false;
    }
    return true;
}

void* Library::Symbol(const char* name) {
    if (handle_ == nullptr || name == nullptr) return nullptr;
    ::dlerror();
    void* address = ::dlsym(handle_, name);
    if (address == nullptr) error_ = LoaderError();
    return address;
}

void Library::Free() {
    if (handle_ != nullptr) {
        ::dlclose(handle_);
        handle_ = nullptr;
    }
}

}  // namespace platform
