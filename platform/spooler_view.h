// The print server's queues as the spooler shows them in the registry.
//
// While a SpoolerSnapshot lives, the registry read on its thread is the
// hives' version of that moment with the print server's queues added after
// the hives' own printers, as Windows would show them: a printer key (or a
// printer connection for a queue shared from another server), and the port
// its device URI maps to, under a port monitor with that port's values. So
// every rule that reads the spooler's keys sees those printers. One table
// maps a queue to its printer and port; the README's "Printers" section
// says the same in prose.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "platform/print_server.h"
#include "platform/printers.h"
#include "platform/registry.h"

namespace platform {

// The keys the queues add, one hive each.
struct SpoolerViewKeys {
    std::vector<RegistryViewKey> localMachine;
    std::vector<RegistryViewKey> currentUser;
};

// The keys of `queues`, in their order. A queue whose printer name (case
// ignored) is already among `registryPrinters` adds nothing, nor does one
// whose name cannot be a key name. `isThisHost` tells whether a host text
// from a device URI names this machine; it must not ask the name service.
SpoolerViewKeys SpoolerViewOf(const std::vector<PrintServerQueue>& queues,
                              const std::vector<SpoolerPrinter>& registryPrinters,
                              const std::function<bool(std::string_view)>& isThisHost);

// Whether `host` names this machine without asking the name service:
// "localhost", a 127.x or ::1 address, this machine's host name, or an IPv4
// address of one of its adapters.
bool IsThisHost(std::string_view host);

// How long a print server may take to list its queues before it counts as
// absent.
inline constexpr std::chrono::milliseconds kPrintServerBound{500};

// Pins the registry on this thread, asks the print server once and adds its
// queues to the view (see above). A snapshot made while another registry
// snapshot is in force on the thread defers to that one and asks nothing.
class SpoolerSnapshot {
public:
    SpoolerSnapshot();
    SpoolerSnapshot(const SpoolerSnapshot&) = delete;
    SpoolerSnapshot& operator=(const SpoolerSnapshot&) = delete;

private:
    RegistrySnapshot registry_;
};

}  // namespace platform
