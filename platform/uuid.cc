// Random UUIDs from libuuid's random generator (never the time-based one:
// pipe names and request ids made from these must not be guessable).
#include "platform/uuid.h"

#include <uuid/uuid.h>

namespace platform {

std::string NewUuid() {
    uuid_t raw;
    uuid_generate_random(raw);
    char text[37];
    uuid_unparse_lower(raw, text);
    return std::string(text, 36);
}

}  // namespace platform
