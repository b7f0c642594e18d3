// connect_and_pass PORT: connects a TCP socket to 127.0.0.1:PORT and hands
// the connected descriptor back over standard input (a Unix packet socket),
// then exits: run under setpriv, it makes a client socket owned by another
// user for a test to drive. Exit status 0 when handed, 1 otherwise.
// connect_and_pass --bind PORT: tries to listen on 127.0.0.1:PORT; exit 0
// when it could, 2 when the port is taken, 1 on another failure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/descriptor_passing.h"
#include "platform/unique_fd.h"

namespace {

sockaddr_in LoopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int TryToListen(int port) {
    platform::UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in address = LoopbackAddress(port);
    if (!fd.is_open()) return 1;
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd.get(), 1) != 0) {
        return errno == EADDRINUSE ? 2 : 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--bind") == 0) return TryToListen(std::atoi(argv[2]));
    if (argc != 2) return 1;
    platform::UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in address = LoopbackAddress(std::atoi(argv[1]));
    if (!fd.is_open() || connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 1;
    return platform::SendPacket(STDIN_FILENO, "c", fd.get()) == platform::SendStatus::Sent ? 0 : 1;
}
