// Whether this broker is the installed one: the program at <usr>/bin with
// the package's <usr>/share/dvzel-broker/roots.pem beside it. An installed
// broker serves a certificate of its user's own; one run from its build
// tree serves the development certificate built into it. Any thread.
#pragma once

bool IsInstalledBroker();
