// The print spooler and the host queries of the printer checks.
//
// The spooler's printers and ports are read from the registry where Windows
// keeps them (see DESIGN.md, "Printers"):
//   printers  HKLM\SYSTEM\CurrentControlSet\Control\Print\Printers\<name>
//             with "Printer Driver" and "Port", in key order, then the
//             connections HKCU\Printers\Connections\,,host,queue as the
//             printer \\host\queue with the same values;
//   ports     HKLM\SYSTEM\CurrentControlSet\Control\Print\Monitors\<monitor>
//             \Ports\<port> with "Description", else the monitor's own
//             "Description".
// A value that is absent reads as an empty text. Every function here is safe
// from any thread and reports no failure of its own beyond an empty answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct SpoolerPrinter {
    std::string name;    // "\\host\queue" for a connection
    std::string driver;  // "" when the key has no "Printer Driver"
    std::string port;    // "" when the key has no "Port"; may list several ports
};

struct SpoolerPort {
    std::string name;
    std::optional<std::string> description;  // nothing when neither key has one
};

// The printers the current user can print to, local ones first.
std::vector<SpoolerPrinter> EnumerateSpoolerPrinters();

// The ports of every port monitor, monitor by monitor in key order.
std::vector<SpoolerPort> EnumerateSpoolerPorts();

// The first port named `name` (case ignored) that has a description, its own
// or its monitor's, in the order of EnumerateSpoolerPorts; found by name in
// each monitor instead of by listing every port.
std::optional<SpoolerPort> FindDescribedSpoolerPort(std::string_view name);

// The first IPv4 address of `host` as dotted text, through getaddrinfo. With
// `numericOnly` only a numeric address text is taken and the name service is
// never asked, so the call cannot wait on the network. Nothing when it does
// not resolve.
std::optional<std::string> ResolveHostIPv4(std::string_view host, bool numericOnly);

// The first IPv4 address of every network adapter (loopback interfaces left
// out), in the order getifaddrs reports them. Nothing when the list cannot be
// had.
std::optional<std::vector<std::string>> AdapterIPv4Addresses();

}  // namespace platform
