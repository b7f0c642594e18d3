// The installed broker's first start: before anything reads the prefix, the
// prefix is checked and what is missing of it is laid out from the files the
// package installed beside the program. Runs on the main thread at start-up.
#pragma once

#include <string>

// True when the broker may go on. `usr` is InstalledUsrFolder(). A broker
// that is not installed (one run from its build tree, on a prefix that
// `dvzel-dev prefix` laid out; `usr` empty) leaves the prefix as it is. An
// installed broker lays out what is missing and writes one line on standard error for each
// folder, file or link it created; it refuses a prefix that another user
// could change with one line saying why, and the caller then exits with 1.
// The lines go to standard error whatever the log settings are, because
// those settings live in the very prefix being checked.
bool PrepareInstalledPrefix(const std::string& usr);
