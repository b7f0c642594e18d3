#include "tests/support/user_socket.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace dvtest {

std::vector<std::string> AsUser(uid_t uid, std::vector<std::string> argv) {
    const std::string id = std::to_string(uid);
    std::vector<std::string> full = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

platform::UniqueFd ConnectAsUser(uid_t uid, int port) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {};
    platform::UniqueFd mine(ends[0]);
    platform::UniqueFd theirs(ends[1]);
    std::vector<std::string> argv = AsUser(uid, {DVZEL_CONNECT_AND_PASS, std::to_string(port)});
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) {
        if (dup2(theirs.get(), STDIN_FILENO) < 0) _exit(127);
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    theirs.reset();
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(mine.get(), &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT) != 1) return {};
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS || header->cmsg_len != CMSG_LEN(sizeof(int))) return {};
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return platform::UniqueFd(fd);
}

}  // namespace dvtest
