// Where the running program itself lives (GetModuleFileName of the main
// module), so that an installed program finds the files installed beside it.
// Safe from any thread.
#pragma once

#include <string>

#include "platform/result.h"

namespace platform {

// The absolute path of the running program's file, symbolic links resolved.
Result<std::string> OwnProgramPath();

}  // namespace platform
