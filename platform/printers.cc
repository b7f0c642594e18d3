// The spooler's printers and ports read from the registry, and the host
// queries of the local-host test. Stateless; see printers.h.
#include "platform/printers.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "platform/registry.h"

namespace platform {
namespace {

// These paths carry no hive name: the first two are opened below LocalMachine, the connections
// below CurrentUser.
constexpr std::string_view kPrintersKey = "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers";
constexpr std::string_view kMonitorsKey = "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors";
constexpr std::string_view kConnectionsKey = "Printers\\Connections";

// A value that cannot be read becomes "", so a printer with an incomplete key is still listed. The
// name comes from the caller because a connection's key name has to be converted first.
SpoolerPrinter ReadPrinter(const RegistryKey& key, std::string name) {
    SpoolerPrinter printer;
    printer.name = std::move(name);
    printer.driver = key.ReadString("Printer Driver").value_or("");
    printer.port = key.ReadString("Port").value_or("");
    return printer;
}

// ",,host,queue" as "\\host\queue"; a name of another shape is taken as it
// stands.
std::string ConnectionPrinterName(std::string_view key) {
    // ",,srv,q1" loses its two leading commas, and the remaining "srv,q1" is appended to "\\" to
    // give "\\srv\q1". Every later comma becomes a backslash too, including one inside the queue
    // part.
    if (key.size() < 2 || key.substr(0, 2) != ",,") return std::string(key);
    std::string name = "\\\\";
    for (char c : key.substr(2)) name.push_back(c == ',' ? '\\' : c);
    return name;
}

// A port's "Description", else its monitor's.
std::optional<std::string> PortDescription(const RegistryKey& port, const RegistryKey& monitor) {
    // A description that is present but empty still counts, so the monitor is asked only when the
    // port has no such value.
    std::optional<std::string> description = port.ReadString("Description");
    return description ? description : monitor.ReadString("Description");
}

// The address must already be known to be AF_INET, since the cast reads it as a sockaddr_in
// unchecked.
std::string Ipv4Text(const sockaddr* address) {
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return "";
    return text;
}

}  // namespace

// Local printers come first, then the user's connections. A key that does not open adds nothing,
// and a name found in both places is listed twice.
std::vector<SpoolerPrinter> EnumerateSpoolerPrinters() {
    std::vector<SpoolerPrinter> printers;
    if (const std::optional<RegistryKey> local = RegistryKey::Open(RegistryHive::LocalMachine, kPrintersKey)) {
        for (const RegistryKey& key : local->Subkeys()) printers.push_back(ReadPrinter(key, key.name()));
    }
    if (const std::optional<RegistryKey> connections = RegistryKey::Open(RegistryHive::CurrentUser, kConnectionsKey)) {
        for (const RegistryKey& key : connections->Subkeys()) {
            printers.push_back(ReadPrinter(key, ConnectionPrinterName(key.name())));
        }
    }
    return printers;
}

// Ports without a description are kept here, with the field empty.
std::vector<SpoolerPort> EnumerateSpoolerPorts() {
    std::vector<SpoolerPort> ports;
    const std::optional<RegistryKey> monitors = RegistryKey::Open(RegistryHive::LocalMachine, kMonitorsKey);
    if (!monitors) return ports;
    for (const RegistryKey& monitor : monitors->Subkeys()) {
        const std::optional<RegistryKey> monitorPorts = monitor.Subkey("Ports");
        if (!monitorPorts) continue;
        for (const RegistryKey& port : monitorPorts->Subkeys()) {
            ports.push_back({port.name(), PortDescription(port, monitor)});
        }
    }
    return ports;
}

std::optional<SpoolerPort> FindDescribedSpoolerPort(std::string_view name) {
    // Key names hold no '\\', so a name with one is no port's.
    if (name.find('\\') != std::string_view::npos) return std::nullopt;
    const std::optional<RegistryKey> monitors = RegistryKey::Open(RegistryHive::LocalMachine, kMonitorsKey);
    if (!monitors) return std::nullopt;
    for (const RegistryKey& monitor : monitors->Subkeys()) {
        const std::optional<RegistryKey> monitorPorts = monitor.Subkey("Ports");
        if (!monitorPorts) continue;
        const std::optional<RegistryKey> port = monitorPorts->Subkey(name);
        if (!port) continue;
        // A port without a description does not end the search: a later monitor may have a port of
        // the same name with one. The first described match wins.
        if (std::optional<std::string> description = PortDescription(*port, monitor)) {
            return SpoolerPort{port->name(), std::move(description)};
        }
    }
    return std::nullopt;
}

std::optional<std::string> ResolveHostIPv4(std::string_view host, bool numericOnly) {
    const std::string name(host);
    // c_str() ends at the first NUL, so "host\0x" would otherwise be resolved as "host".
    if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    // With this flag only address literals are accepted and no name lookup takes place.
    if (numericOnly) hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
    std::optional<std::string> text;
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
        if (at->ai_family == AF_INET && at->ai_addr != nullptr) {
            // The text is copied out before the list that holds the address is freed.
            text = Ipv4Text(at->ai_addr);
            break;
        }
    }
    ::freeaddrinfo(found);
    return text;
}

// Nothing means the interfaces could not be read; an empty list means none qualified.
std::optional<std::vector<std::string>> AdapterIPv4Addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<std::string> seenInterfaces;
    std::vector<std::string> addresses;
    for (const ifaddrs* at = list; at != nullptr; at = at->ifa_next) {
        // getifaddrs may give an entry without an address, so the pointer is tested before its
        // family is read.
        if (at->ifa_addr == nullptr || at->ifa_addr->sa_family != AF_INET || at->ifa_name == nullptr) continue;
        if ((at->ifa_flags & IFF_LOOPBACK) != 0) continue;
        const std::string interfaceName = at->ifa_name;
        if (std::find(seenInterfaces.begin(), seenInterfaces.end(), interfaceName) != seenInterfaces.end()) continue;
        seenInterfaces.push_back(interfaceName);
        addresses.push_back(Ipv4Text(at->ifa_addr));
    }
    ::freeifaddrs(list);
    return addresses;
}

}  // namespace platform
