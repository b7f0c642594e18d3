// The queues of the user's print server.
//
// On Linux the print server is CUPS: the server libcups would use for any
// program of this user (CUPS_SERVER, the client.conf files, else the local
// socket or localhost). Only this file and print_server.cc speak to it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct PrintServerQueue {
    std::string name;          // "printer-name"
    std::string makeAndModel;  // "printer-make-and-model"; "" when the queue has none
    std::string deviceUri;     // "device-uri"; "" when the queue has none
    bool remote = false;       // shared from another server ("printer-type" has the remote bit)
};

// The server's printer queues in the order it lists them (classes left out,
// since they group queues that are listed themselves). Nothing when no
// server answers: a missing or refusing socket fails at once, and a server
// that has not answered whole within `bound` of the call (every step, from
// the connect to the answer's last byte, ends by then, however slowly the
// server sends), breaks off midway or answers with more than 8 MiB counts
// as absent, reported in one line on the debugger output. Texts and the
// count of queues are bounded. Safe from any thread; each call runs one
// short-lived thread of its own that cuts the connection at the deadline.
std::optional<std::vector<PrintServerQueue>> ListPrintServerQueues(std::chrono::milliseconds bound);

}  // namespace platform
