// Where a writer's output files are created and closed: the system's calls
// (CreateNewFile, OutputFile::Close) behind one small interface, so that a
// test can derive from it and make one step fail as a real file system can:
// a network file system or a full quota reports a failed write-back only
// when the file is closed. Stateless; thread-safe unless a derived class
// says otherwise.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/files.h"
#include "platform/result.h"

namespace platform {

class OutputFiles {
public:
    virtual ~OutputFiles() = default;

    // As CreateNewFile.
    virtual Result<OutputFile> Create(const std::string& path, mode_t mode);

    // As OutputFile::Close: the descriptor is released whatever the result,
    // and the error carries the errno of a close that failed.
    virtual Result<void> Close(OutputFile& file);

    // The system's; lives as long as the process.
    static OutputFiles& System();
};

}  // namespace platform
