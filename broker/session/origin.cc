/*
 * Reduces an origin to one comparable spelling. The order matters: slashes go before the port
 * test, so an ending of ":443/" is dropped whole from an https text.
 */
#include "broker/session/origin.h"

#include "platform/text.h"

std::string NormalizeOrigin(std::string origin) {
    origin = platform::ToLowerAscii(origin);
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    // An https origin keeps any port but 443, ":80" included.
    if (origin.size() > 8 && origin.starts_with("https")) {
        if (origin.ends_with(":443")) origin.resize(origin.size() - 4);
    } else if (origin.size() > 7 && origin.starts_with("http") && origin.ends_with(":80")) {
        origin.resize(origin.size() - 3);
    }
    return origin;
}
