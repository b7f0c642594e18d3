// A private CUPS server for tests: cupsd started with its own configuration,
// spool, state and socket in a fresh folder under /tmp, so no system service
// is touched; stopped and its folder removed when the object goes. Back ends
// are stand-ins that accept any job, so queues of every device URI kind can
// be made without a device.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace dvtest {

class CupsServer {
public:
    // Starts cupsd and waits until its socket answers; check running().
    CupsServer();
    ~CupsServer();
    CupsServer(const CupsServer&) = delete;
    CupsServer& operator=(const CupsServer&) = delete;

    bool running() const { return pid_ > 0; }
    // The server's socket, the value of CUPS_SERVER for its clients.
    const std::string& socket() const { return socket_; }
    // What cupsd wrote to its error log, for failure messages.
    std::string ErrorLog() const;

    // Adds an enabled queue with lpadmin; `makeAndModel` empty makes a raw
    // queue ("Local Raw Printer"), else a PPD with that model name is
    // installed with it. lpadmin's output when it fails, else "".
    std::string AddQueue(const std::string& name, const std::string& deviceUri,
                         const std::string& makeAndModel = "");

    // Ends cupsd (SIGTERM, then SIGKILL) and waits for it.
    void Stop();

private:
    std::string folder_;
    std::string socket_;
    pid_t pid_ = -1;
};

// CUPS_SERVER set to `server` (a socket path) while the object lives, then
// put back: the print server this process's listings ask.
class PrintServerSetting {
public:
    explicit PrintServerSetting(const std::string& server);
    ~PrintServerSetting();
    PrintServerSetting(const PrintServerSetting&) = delete;
    PrintServerSetting& operator=(const PrintServerSetting&) = delete;

private:
    std::optional<std::string> previous_;
};

}  // namespace dvtest
