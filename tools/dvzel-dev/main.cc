// dvzel-dev: the development tool. Reads the build's secrets folder (or the
// one given with --secrets) and prepares what tests and operators need: an
// emulated system (prefix), code signatures (sign), signed session tokens
// (token), encrypted legacy parameters (encrypt) and printer data files
// (datfile).
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>

#include "tools/dvzel-dev/command.h"

namespace dvzeldev {
namespace {

// Add a command here and in command.h; its code goes in a file of its own.
constexpr Command kCommands[] = {
    {"prefix", "DIR [--dbglog N] [--runtime FILE] [--printers LIBRARY]",
     "lay out an emulated system in DIR: folders, registry files, trust roots;\n"
     "      with --runtime, install a signed copy of FILE as the runtime ZelmoraRT.exe;\n"
     "      with --printers, install LIBRARY as the printer-check library, sample\n"
     "      printers and a sample printer data file (printers.dat)",
     RunPrefix},
    {"sign", "FILE [--cert C --key K]",
     "append a code signature to FILE (default: codesign.crt and codesign.key of the secrets)", RunSign},
    {"token", "--sid SID [--origin ORIGIN] [--ts MS] [--exp MS]",
     "print a signed session token (ts defaults to now, exp to ts + 1 hour)", RunToken},
    {"encrypt", "TEXT", "print TEXT (at most 259 bytes) as an encrypted legacy parameter, made with param.key",
     RunEncrypt},
    {"datfile", "OUT MODEL...",
     "write a printer data file listing the MODEL names (at most 63 bytes each), made with record.key,\n"
     "      with filler records between them",
     RunDatfile},
};

void PrintHelp(std::FILE* to) {
    std::fprintf(to,
                 "usage: dvzel-dev [--secrets DIR] COMMAND [ARGS...]\n"
                 "       dvzel-dev COMMAND --help\n\n"
                 "Options:\n"
                 "  --secrets DIR  the build's secrets folder (default: %s)\n"
                 "  --help         this text\n\n"
                 "Commands:\n",
                 DVZEL_DEFAULT_SECRETS_DIR);
    for (const Command& command : kCommands) {
        std::fprintf(to, "  %.*s %.*s\n      %.*s\n", static_cast<int>(command.name.size()), command.name.data(),
                     static_cast<int>(command.usage.size()), command.usage.data(),
                     static_cast<int>(command.summary.size()), command.summary.data());
    }
}

const Command* FindCommand(std::string_view name) {
    for (const Command& command : kCommands) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

}  // namespace

void Fail(std::string_view message) {
    std::fprintf(stderr, "dvzel-dev: %.*s\n", static_cast<int>(message.size()), message.data());
}

}  // namespace dvzeldev

int main(int argc, char** argv) {
    using namespace dvzeldev;

    GlobalOptions options{DVZEL_DEFAULT_SECRETS_DIR};
    const Command* command = nullptr;
    CommandArgs args;
    bool wantHelp = false;

    // --secrets is taken wherever it appears; --help before the command name
    // is the tool's help, after it the command's.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--secrets") {
            if (i + 1 >= argc) {
                Fail("--secrets needs a folder");
                return kExitUsage;
            }
            options.secretsDir = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            wantHelp = true;
        } else if (command == nullptr) {
            command = FindCommand(arg);
            if (command == nullptr) {
                Fail("unknown command \"" + std::string(arg) + "\" (see dvzel-dev --help)");
                return kExitUsage;
            }
        } else {
            args.emplace_back(arg);
        }
    }

    if (command == nullptr) {
        PrintHelp(wantHelp ? stdout : stderr);
        return wantHelp ? kExitOk : kExitUsage;
    }
    if (wantHelp) {
        std::printf("usage: dvzel-dev %.*s %.*s\n%.*s\n", static_cast<int>(command->name.size()),
                    command->name.data(), static_cast<int>(command->usage.size()), command->usage.data(),
                    static_cast<int>(command->summary.size()), command->summary.data());
        return kExitOk;
    }
    return command->run(options, args);
}
