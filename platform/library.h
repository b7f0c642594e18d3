// Loading shared libraries (LoadLibrary, GetProcAddress, FreeLibrary).
//
// A name with no '/' or '\' is a bare name ("DvGetUPDinfo.dll"): it is looked
// for in the system folder (drive_c/windows/system32) first, then by the
// dynamic loader's own search. Any other name is a POSIX path and loaded as
// it stands. Libraries are loaded with every symbol bound at once and kept to
// themselves (RTLD_NOW | RTLD_LOCAL). A Library may be used from any thread,
// one at a time.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

class Library {
public:
    Library() = default;
    ~Library();
    Library(Library&& other) noexcept;
    Library& operator=(Library&& other) noexcept;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Loads `name` (see above) into `out`, which is freed first. When it
    // cannot be loaded, `out` stays empty and the error carries the loader's
    // words for why.
    static Result<void> Load(std::string_view name, Library& out);

    bool is_loaded() const { return handle_ != nullptr; }

    // The address of the exported symbol `name`, or null when the library is
    // not loaded or has no such export.
    void* Symbol(const char* name);

    // Unloads the library (when loaded); Free of a freed library does nothing.
    void Free();

private:
    void* handle_ = nullptr;
};

}  // namespace platform
