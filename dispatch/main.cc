// dvzel-dispatch: holds 127.0.0.1:19877 for every user of the machine and
// hands each connection to the broker of the user whose client made it.
//
// Its sockets come from systemd (the socket unit passes the TCP port and the
// brokers' registration socket); for tests and by hand they can be given
// instead: --port N binds 127.0.0.1:N, --socket PATH makes the registration
// socket. Runs until SIGTERM or SIGINT; exit 0 then, 1 when it cannot start.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dispatch/dispatcher.h"
#include "platform/debug_output.h"
#include "platform/descriptor_passing.h"
#include "platform/listening_sockets.h"
#include "platform/stop_signals.h"

namespace {

constexpr const char* kUsage =
    "usage: dvzel-dispatch [--port N] [--socket PATH]\n\n"
    "Hands each connection to 127.0.0.1:19877 to the broker of the user who made it.\n"
    "The listening sockets come from systemd's socket activation; without them:\n"
    "  --port N       listen on 127.0.0.1:N itself\n"
    "  --socket PATH  make the brokers' registration socket at PATH\n"
    "  --help         this text\n";

int Fail(const std::string& text) {
    platform::DebugOutput("dvzel-dispatch: " + text);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    std::string socketPath;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if ((option == "--port" || option == "--socket") && i + 1 < argc) {
            const std::string value = argv[++i];
            if (option == "--socket") {
                socketPath = value;
                continue;
            }
            char* end = nullptr;
            const long number = std::strtol(value.c_str(), &end, 10);
            if (*end != '\0' || number <= 0 || number > 65535) return Fail("not a port: " + value);
            port = static_cast<int>(number);
            continue;
        }
        std::fputs(kUsage, stderr);
        return 1;
    }
    platform::StopSignalWatcher::Block();

    platform::UniqueFd clients;
    platform::UniqueFd registrations;
    for (platform::UniqueFd& socket : platform::TakeActivatedSockets()) {
        const platform::ListenerKind kind = platform::KindOfListener(socket.get());
        if (kind == platform::ListenerKind::LoopbackTcp && !clients.is_open()) clients = std::move(socket);
        if (kind == platform::ListenerKind::UnixPacket && !registrations.is_open()) registrations = std::move(socket);
    }
    // Brokers can register before the first client can connect.
    if (!registrations.is_open() && !socketPath.empty()) {
        platform::Result<platform::UniqueFd> bound = platform::ListenPacketSocket(socketPath);
        if (!bound) return Fail(bound.error().text());
        registrations = std::move(*bound);
    }
    if (!clients.is_open() && port != 0) {
        platform::Result<platform::UniqueFd> bound = platform::ListenLoopbackTcp(port);
        if (!bound) return Fail(bound.error().text());
        clients = std::move(*bound);
    }
    if (!clients.is_open()) return Fail("no TCP socket to listen on (from systemd, or --port)");
    if (!registrations.is_open()) return Fail("no registration socket (from systemd, or --socket)");

    Dispatcher dispatcher(std::move(clients), std::move(registrations));
    if (platform::Result<void> opened = dispatcher.Open(); !opened) return Fail(opened.error().text());
    platform::StopSignalWatcher stopSignals;
    stopSignals.Start([&dispatcher](int) { dispatcher.Stop(); });
    platform::DebugOutput("dvzel-dispatch: serving");
    platform::Result<void> served = dispatcher.Run();
    stopSignals.Stop();
    if (!served) return Fail(served.error().text());
    platform::DebugOutput("dvzel-dispatch: stopped");
    return 0;
}
