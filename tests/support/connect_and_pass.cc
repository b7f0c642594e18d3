// connect_and_pass PORT: connects a TCP socket to 127.0.0.1:PORT and hands
// the connected descriptor back over standard input, a Unix socket, then
// exits: run under setpriv, it makes a client socket owned by another user
// for a test to drive. Exit status 0 when handed, 1 otherwise.
// connect_and_pass --bind PORT: tries to listen on 127.0.0.1:PORT; exit 0
// when it could, 2 when the port is taken, 1 on another failure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <cerrno>

namespace {

int TryToListen(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return errno == EADDRINUSE ? 2 : 1;
    return listen(fd, 1) == 0 ? 0 : (errno == EADDRINUSE ? 2 : 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--bind") == 0) return TryToListen(std::atoi(argv[2]));
    if (argc != 2) return 1;
    const int port = std::atoi(argv[1]);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
    char byte = 'c';
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    return sendmsg(STDIN_FILENO, &message, 0) == 1 ? 0 : 1;
}
