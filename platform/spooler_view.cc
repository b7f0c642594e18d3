// The print server's queues mapped to spooler printers and ports; see
// spooler_view.h. The mapping is the table below and nothing else: the kind
// of a device URI fixes the port's name, monitor and values, so the printer
// rules classify each kind the same way every time.
#include "platform/spooler_view.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/text.h"

namespace platform {
namespace {

enum class PortKind { Usb, Parallel, Serial, TcpIp, File, PrintToFile, Network };

// Device URI schemes by the kind of port they map to; every other scheme
// (dnssd, implicitclass, anything unknown) and every URI that cannot be
// read is a network port.
constexpr std::pair<std::string_view, PortKind> kSchemes[] = {
    {"usb", PortKind::Usb},        {"parallel", PortKind::Parallel},    {"serial", PortKind::Serial},
    {"socket", PortKind::TcpIp},   {"lpd", PortKind::TcpIp},            {"ipp", PortKind::TcpIp},
    {"ipps", PortKind::TcpIp},     {"http", PortKind::TcpIp},           {"https", PortKind::TcpIp},
    {"file", PortKind::File},      {"cups-pdf", PortKind::PrintToFile}, {"cups-brf", PortKind::PrintToFile},
};

// The port of each kind: its name, the monitor it is listed under and that
// port's "Description".
//   Usb          USB001, USB002, ... in queue order   "USB Monitor"
//   Parallel     LPT1:                                "Local Port"
//   Serial       COM1:                                "Local Port"
//   TcpIp        IP_<host>, "HostName" <host>         "Standard TCP/IP Port"
//   File         FILE:                                "Local Port"
//   PrintToFile  the scheme upper-cased, then ":"     "Print to File"
//   Network      NET001, NET002, ... in queue order   "Network Port"
struct PortShape {
    PortKind kind;
    std::string_view monitor;
    std::string_view description;
};
constexpr PortShape kPortShapes[] = {
    {PortKind::Usb, "USB Monitor", "USB printer port"},
    {PortKind::Parallel, "Local Port", "Local Port"},
    {PortKind::Serial, "Local Port", "Local Port"},
    {PortKind::TcpIp, "Standard TCP/IP Port", "Standard TCP/IP Port"},
    {PortKind::File, "Local Port", "Local Port"},
    {PortKind::PrintToFile, "Print to File", "Redirected to a file (virtual port)"},
    {PortKind::Network, "Network Port", "Network printer port"},
};

const std::vector<std::string> kPrintersPath = {"SYSTEM", "ControlSet001", "Control", "Print", "Printers"};
const std::vector<std::string> kMonitorsPath = {"SYSTEM", "ControlSet001", "Control", "Print", "Monitors"};
const std::vector<std::string> kConnectionsPath = {"Printers", "Connections"};

// The longest host name DNS allows.
constexpr std::size_t kMaxHostLength = 253;

// The parts of a device URI the mapping reads: scheme://[user@]host[:port]/resource.
struct DeviceUri {
    std::string scheme;  // lower case
    std::string host;    // without brackets and port; "" when the URI has no authority
    std::string resource;
};

bool IsSchemeCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Letters, digits, '.', '-' and '_' for a name; hex digits, ':' and '.'
// inside brackets for an IPv6 address.
bool IsHostText(std::string_view host, bool bracketed) {
    if (host.empty() || host.size() > kMaxHostLength) return false;
    return std::all_of(host.begin(), host.end(), [bracketed](char c) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        return bracketed ? (alnum || c == ':' || c == '.') : (alnum || c == '.' || c == '-' || c == '_');
    });
}

std::optional<DeviceUri> ReadDeviceUri(std::string_view uri) {
    const std::size_t colon = uri.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    DeviceUri out;
    out.scheme = ToLowerAscii(uri.substr(0, colon));
    if (!std::all_of(out.scheme.begin(), out.scheme.end(), IsSchemeCharacter)) return std::nullopt;
    std::string_view rest = uri.substr(colon + 1);
    if (rest.substr(0, 2) != "//") {
        out.resource = std::string(rest);
        return out;
    }
    rest.remove_prefix(2);
    const std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    out.resource = end == std::string_view::npos ? "" : std::string(rest.substr(end));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.empty()) return out;
    if (authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos || !IsHostText(authority.substr(1, close - 1), true)) return std::nullopt;
        out.host = std::string(authority.substr(1, close - 1));
        return out;
    }
    authority = authority.substr(0, authority.find(':'));
    if (!IsHostText(authority, false)) return std::nullopt;
    out.host = std::string(authority);
    return out;
}

PortKind KindOf(const std::optional<DeviceUri>& uri) {
    if (!uri) return PortKind::Network;
    for (const auto& [scheme, kind] : kSchemes) {
        if (uri->scheme == scheme) {
            // A network port needs the host it names.
            if (kind == PortKind::TcpIp && uri->host.empty()) return PortKind::Network;
            return kind;
        }
    }
    return PortKind::Network;
}

const PortShape& ShapeOf(PortKind kind) {
    return *std::find_if(std::begin(kPortShapes), std::end(kPortShapes),
                         [kind](const PortShape& shape) { return shape.kind == kind; });
}

std::string Numbered(std::string_view base, int number) {
    char text[16];
    std::snprintf(text, sizeof text, "%03d", number);
    return std::string(base) + text;
}

// The queue a remote server shares at `resource` ("/printers/q" or
// "/classes/q"), when its name can be part of a connection's key.
std::optional<std::string> SharedQueueName(std::string_view resource) {
    for (std::string_view folder : {std::string_view("/printers/"), std::string_view("/classes/")}) {
        if (resource.substr(0, folder.size()) != folder) continue;
        std::string_view name = resource.substr(folder.size());
        name = name.substr(0, name.find_first_of("?#"));
        if (name.empty() || name.find_first_of("/\\,") != std::string_view::npos) return std::nullopt;
        return std::string(name);
    }
    return std::nullopt;
}

// The driver text with the printer list's separators written as the list
// writes them in names ("&#94;", "&#124;"). A model text comes from the
// server, often from the device itself, and the list does not escape
// drivers: a bare "|" or "^" there would make records of its own.
std::string DriverText(std::string_view makeAndModel) {
    std::string out;
    out.reserve(makeAndModel.size());
    for (char c : makeAndModel) {
        if (c == '^') {
            out += "&#94;";
        } else if (c == '|') {
            out += "&#124;";
        } else {
            out += c;
        }
    }
    return out;
}

bool IsShareScheme(std::string_view scheme) {
    return scheme == "ipp" || scheme == "ipps" || scheme == "http" || scheme == "https";
}

class ViewBuilder {
public:
    ViewBuilder(const std::vector<SpoolerPrinter>& registryPrinters,
                const std::function<bool(std::string_view)>& isThisHost)
        : isThisHost_(isThisHost) {
        for (const SpoolerPrinter& printer : registryPrinters) taken_.push_back(ToLowerAscii(printer.name));
    }

    void Add(const PrintServerQueue& queue) {
        if (queue.name.empty() || queue.name.find('\\') != std::string::npos) return;
        const std::optional<DeviceUri> uri = ReadDeviceUri(queue.deviceUri);
        const PortKind kind = KindOf(uri);
        std::optional<std::string> shared;
        if (kind == PortKind::TcpIp && (queue.remote || IsShareScheme(uri->scheme)) && !isThisHost_(uri->host) &&
            uri->host.find(',') == std::string::npos) {
            shared = SharedQueueName(uri->resource);
        }
        const std::string printerName = shared ? "\\\\" + uri->host + "\\" + *shared : queue.name;
        if (std::find(taken_.begin(), taken_.end(), ToLowerAscii(printerName)) != taken_.end()) return;
        taken_.push_back(ToLowerAscii(printerName));

        const std::string port = AddPort(kind, uri);
        std::vector<std::pair<std::string, std::string>> values = {{"Printer Driver", DriverText(queue.makeAndModel)},
                                                                   {"Port", port}};
        if (shared) {
            keys_.currentUser.push_back({Below(kConnectionsPath, ",," + uri->host + "," + *shared), std::move(values)});
        } else {
            keys_.localMachine.push_back({Below(kPrintersPath, queue.name), std::move(values)});
        }
    }

    SpoolerViewKeys Take() { return std::move(keys_); }

private:
    static std::vector<std::string> Below(std::vector<std::string> path, std::string name) {
        path.push_back(std::move(name));
        return path;
    }

    // The port's name, its key added under its monitor.
    std::string AddPort(PortKind kind, const std::optional<DeviceUri>& uri) {
        const PortShape& shape = ShapeOf(kind);
        std::string name;
        std::vector<std::pair<std::string, std::string>> values = {{"Description", std::string(shape.description)}};
        switch (kind) {
            case PortKind::Usb: name = Numbered("USB", ++usbPorts_); break;
            case PortKind::Parallel: name = "LPT1:"; break;
            case PortKind::Serial: name = "COM1:"; break;
            case PortKind::File: name = "FILE:"; break;
            case PortKind::PrintToFile: name = ToUpperAscii(uri->scheme) + ":"; break;
            case PortKind::Network: name = Numbered("NET", ++networkPorts_); break;
            case PortKind::TcpIp:
                name = "IP_" + uri->host;
                values.emplace_back("HostName", uri->host);
                break;
        }
        std::vector<std::string> path = kMonitorsPath;
        path.emplace_back(shape.monitor);
        path.emplace_back("Ports");
        path.push_back(name);
        keys_.localMachine.push_back({std::move(path), std::move(values)});
        return name;
    }

    const std::function<bool(std::string_view)>& isThisHost_;
    std::vector<std::string> taken_;  // printer names listed so far, lower case
    int usbPorts_ = 0;
    int networkPorts_ = 0;
    SpoolerViewKeys keys_;
};

bool StartsWith(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

}  // namespace

SpoolerViewKeys SpoolerViewOf(const std::vector<PrintServerQueue>& queues,
                              const std::vector<SpoolerPrinter>& registryPrinters,
                              const std::function<bool(std::string_view)>& isThisHost) {
    ViewBuilder builder(registryPrinters, isThisHost);
    for (const PrintServerQueue& queue : queues) builder.Add(queue);
    return builder.Take();
}

bool IsThisHost(std::string_view host) {
    const std::string lower = ToLowerAscii(host);
    if (lower == "localhost" || StartsWith(lower, "localhost.") || lower == "::1") return true;
    if (const std::optional<std::string> address = ResolveHostIPv4(host, true)) {
        if (StartsWith(*address, "127.")) return true;
        const std::optional<std::vector<std::string>> adapters = AdapterIPv4Addresses();
        return adapters && std::find(adapters->begin(), adapters->end(), *address) != adapters->end();
    }
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return false;
    return lower == ToLowerAscii(name);
}

SpoolerSnapshot::SpoolerSnapshot() {
    if (!registry_.active()) return;
    const std::optional<std::vector<PrintServerQueue>> queues = ListPrintServerQueues(kPrintServerBound);
    if (!queues || queues->empty()) return;
    const SpoolerViewKeys keys = SpoolerViewOf(*queues, EnumerateSpoolerPrinters(), IsThisHost);
    registry_.AddKeys(RegistryHive::LocalMachine, keys.localMachine);
    registry_.AddKeys(RegistryHive::CurrentUser, keys.currentUser);
}

}  // namespace platform
