// Error: the one place where errno becomes words.
#include "platform/result.h"

#include <cerrno>
#include <cstring>

namespace platform {

std::string ErrorText(int error) {
    char buffer[256];
    // The GNU strerror_r returns a pointer to the text (maybe not `buffer`).
    return std::string(::strerror_r(error, buffer, sizeof buffer));
}

Error Error::FromErrno(int code, std::string_view context) {
    std::string text = ErrorText(code);
    if (!context.empty()) text = std::string(context) + ": " + text;
    return Error(code, std::move(text));
}

Error Error::LastErrno(std::string_view context) { return FromErrno(errno, context); }

Error Error::Described(std::string text, int code) {
    if (text.empty()) text = code != 0 ? ErrorText(code) : "unknown failure";
    return Error(code, std::move(text));
}

}  // namespace platform
