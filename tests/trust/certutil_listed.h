// What certutil lists of one nickname in an NSS store, for the tests that
// check the stores the broker trusts its authority into.
#pragma once

#include <string>

#include "tests/support/run_process.h"

namespace dvtest {

// The certificates under `nickname` in the store `folder`, as PEM; "" when
// there is none.
inline std::string CertutilListed(const std::string& folder, const std::string& nickname) {
    std::string pem = RunProcess({DVZEL_CERTUTIL_BINARY, "-L", "-d", "sql:" + folder, "-n", nickname, "-a"}).out;
    // certutil ends its PEM lines with CR LF.
    std::erase(pem, '\r');
    return pem;
}

}  // namespace dvtest
