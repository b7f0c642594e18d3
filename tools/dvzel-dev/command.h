// The commands of dvzel-dev. main.cc parses the options common to all
// commands and dispatches on the command name through one table; each command
// lives in a file of its own (prefix_command.cc, ...) and reports failures on
// standard error itself. Single-threaded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dvzeldev {

// Exit statuses of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the work could not be done
inline constexpr int kExitUsage = 2;    // wrong arguments

struct GlobalOptions {
    // The build's secrets folder (--secrets DIR, or the build's default).
    std::string secretsDir;
};

// The arguments after the command name, with the global options taken out.
using CommandArgs = std::vector<std::string>;

struct Command {
    std::string_view name;
    std::string_view usage;    // arguments, e.g. "DIR [--dbglog N]"
    std::string_view summary;  // one line for --help
    int (*run)(const GlobalOptions& options, const CommandArgs& args);
};

// Prints "dvzel-dev: <message>" on standard error.
void Fail(std::string_view message);

int RunPrefix(const GlobalOptions& options, const CommandArgs& args);
int RunSign(const GlobalOptions& options, const CommandArgs& args);
int RunToken(const GlobalOptions& options, const CommandArgs& args);
int RunEncrypt(const GlobalOptions& options, const CommandArgs& args);
int RunDatfile(const GlobalOptions& options, const CommandArgs& args);

// Appends a code signature made with the PEM certificate and key to `file`
// (see sign_command.cc); false, with the reason on standard error, when
// anything fails. A file that already ends in a signature is refused.
bool AppendSignature(const std::string& file, const std::string& certPath, const std::string& keyPath);

}  // namespace dvzeldev
