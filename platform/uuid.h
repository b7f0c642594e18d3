// Random UUIDs (not guessable), as 36-character lower-case text.
#pragma once

#include <string>

namespace platform {

std::string NewUuid();

}  // namespace platform
