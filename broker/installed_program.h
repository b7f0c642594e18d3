// Whether this broker is the installed one: the program at <usr>/bin with
// the package's <usr>/share/dvzel-broker/roots.pem beside it, wherever the
// package was unpacked. An installed broker lays out its prefix on its first
// start and serves a certificate of its user's own; one run from its build
// tree leaves the prefix as it is and serves the development certificate
// built into it. Any thread.
#pragma once

#include <string>

// The package installs its files under <usr>/share and <usr>/lib.
inline constexpr const char* kInstalledTrustRoots = "/share/dvzel-broker/roots.pem";

// <usr> of the installed broker; empty when this broker is not installed.
std::string InstalledUsrFolder();
