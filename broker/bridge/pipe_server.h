// The named pipe through which the runtime reaches the broker.
//
// This build has no pipe listener yet: Start reports failure, and start-up
// goes on without the runtime bridge. Stop may be called any number of times.
#pragma once

#include <string>

class DvPipeServer {
public:
    bool Start();
    void Stop();
    const std::string& GetPipeName() const { return pipeName_; }

private:
    std::string pipeName_;
};

// The process-wide pipe server; never destroyed.
DvPipeServer& ThePipeServer();
