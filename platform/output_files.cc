// The system's output files; see output_files.h.
#include "platform/output_files.h"

namespace platform {

Result<OutputFile> OutputFiles::Create(const std::string& path, mode_t mode) { return CreateNewFile(path, mode); }

Result<void> OutputFiles::Close(OutputFile& file) { return file.Close(); }

OutputFiles& OutputFiles::System() {
    static OutputFiles system;
    return system;
}

}  // namespace platform
