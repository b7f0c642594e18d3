// Starting programs the way Windows does, on Linux.
//
// A command line is one text, split into arguments by the Windows rules
// (SplitCommandLine). The program is a file opened beforehand (ProgramFile)
// and executed from that descriptor, so the file that runs is the file that
// was checked, even if its path names another file by then. No shell is
// involved. Every descriptor from 3 up is closed in the child, and it starts
// with no signal blocked.
//
// The child gets an environment made for it, not the caller's: its prefix
// variable names the prefix in use (PrefixRoot), DVZEL_COMMAND_LINE holds the
// whole unsplit command line, and PATH, HOME and LANG are passed as the
// caller has them (left out when unset). Nothing else of the caller's
// environment reaches the child. In a build with a sanitizer the sanitizers'
// *_OPTIONS variables are passed too, so that a sanitized child reports and
// fails the way its sanitized parent does; a product build never passes them.
//
// A started child is a ChildProcess, which owns its pidfd. Every child is
// reaped: by Wait, or by a background thread after Detach (or when the
// object goes without either). Release is the one exception: it leaves a
// child that outlives its parent's owner to whoever adopts it once this
// process ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/event.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

namespace platform {

// The environment variable that holds a started program's whole command
// line (what GetCommandLineW gives on Windows).
inline constexpr const char* kCommandLineVariable = "DVZEL_COMMAND_LINE";

// PATH, HOME and LANG as "NAME=value" entries, each when the caller has it
// set: all that any child of ours takes of the caller's environment.
std::vector<std::string> InheritedEnvironment();

// The arguments of a Windows command line, by the rules of
// CommandLineToArgvW: the first (the program) ends at the first blank, or
// at its closing quote when it begins with one; in the others blanks
// separate outside quotes, 2n backslashes before a quote give n backslashes
// and the quote toggles quoting, 2n+1 give n and a literal quote, and other
// backslashes are literal. An empty or blank line gives no arguments.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

// A program file held open for execution. Move-only; closes when destroyed.
class ProgramFile {
public:
    ProgramFile() = default;

    // Opens a regular file for reading and execution; a symbolic link is
    // followed, as Windows does, which is safe because the file opened is
    // the one that is checked and run. An error (EACCES for anything but a
    // regular file) leaves the object as it was.
    Result<void> Open(const std::string& path);

    bool is_open() const { return fd_.is_open(); }
    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }

private:
    UniqueFd fd_;
    std::string path_;
};

class ChildProcess {
public:
    ChildProcess() = default;
    // Detaches a child that was neither waited for nor detached.
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool is_running() const { return pidfd_.is_open(); }
    pid_t pid() const { return pid_; }

    // Blocks until the child ends and reaps it: its exit code, or 128 + the
    // signal that ended it; nothing when there is no child.
    std::optional<int> Wait();

    // Blocks until the child has ended, without reaping it: until Wait, its
    // process id stays taken, so nothing else can appear under it.
    void WaitUntilEnded();

    // The same, unless `stop` is set first: true when the child has ended
    // (or there is none), false when `stop` was set while it still ran.
    bool WaitUntilEnded(const ManualResetEvent& stop);

    // Leaves the child to a background thread that reaps it when it ends.
    void Detach();

    // Lets the child go unwatched and unreaped, still running: for an owner
    // that stops while the child goes on. The object then holds no child.
    // Until this process ends, an ended child stays a zombie; then whoever
    // adopts it reaps it.
    void Release();

private:
    friend Result<ChildProcess> StartProcess(const ProgramFile& program, std::string_view commandLine);
    pid_t pid_ = -1;
    UniqueFd pidfd_;
};

// Starts `program` with the arguments of `commandLine` (the first is the
// child's argv[0]) and hands back the running child. On failure the error's
// code is the errno of what failed (in the parent, or in the child before
// it could execute the program): the "system error code" of a failed start.
Result<ChildProcess> StartProcess(const ProgramFile& program, std::string_view commandLine);

// The parent of process `pid`, from /proc; nothing when the process is gone
// or its record cannot be read.
std::optional<pid_t> ParentProcessOf(pid_t pid);

}  // namespace platform
