/*
 * Gives a test a TCP connection owned by another user, and checks how the server treats it.
 * ConnectAsUser forks, runs the command line built by AsUser with one end of a socket pair as
 * standard input, and takes the connected descriptor from the other end. ClosedUnanswered then
 * reads on that connection.
 */
#include "tests/support/user_socket.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/descriptor_passing.h"

namespace dvtest {

std::vector<std::string> AsUser(uid_t uid, std::vector<std::string> argv) {
    const std::string id = std::to_string(uid);
    std::vector<std::string> full = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

platform::UniqueFd ConnectAsUser(uid_t uid, int port) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return {};
    platform::UniqueFd mine(ends[0]);
    platform::UniqueFd theirs(ends[1]);
    std::vector<std::string> argv = AsUser(uid, {DVZEL_CONNECT_AND_PASS, std::to_string(port)});
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) {
        // dup2 leaves close-on-exec off on the copy, so the helper keeps only standard input of
        // the pair.
        if (dup2(theirs.get(), STDIN_FILENO) < 0) _exit(127);
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    theirs.reset();
    int status = 0;
    // A packet the helper queued outlives its exit, so waiting first loses nothing.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    platform::Packet handed = platform::ReceivePacket(mine.get(), 1, 5000);
    return std::move(handed.descriptor);
}

bool ClosedUnanswered(const platform::UniqueFd& connection) {
    timeval timeout{5, 0};
    setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char byte = 0;
    const ssize_t got = recv(connection.get(), &byte, 1, 0);
    // A time-out fails with another errno and so counts as false.
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

}  // namespace dvtest
