// A prefix of its own for one test: a fresh folder under /tmp (short, so that
// Unix socket paths fit), set as $DVZEL_PREFIX while the object lives and
// removed with everything in it afterwards.
#pragma once

#include <string>
#include <string_view>

namespace dvtest {

class TempPrefix {
public:
    TempPrefix();
    ~TempPrefix();
    TempPrefix(const TempPrefix&) = delete;
    TempPrefix& operator=(const TempPrefix&) = delete;

    const std::string& root() const { return root_; }
    std::string Path(std::string_view relative) const { return root_ + "/" + std::string(relative); }

    // Writes a file below the prefix, creating its folders.
    void WriteFile(std::string_view relative, std::string_view content) const;
    // Reads a file below the prefix; "" when missing.
    std::string ReadFile(std::string_view relative) const;

    // Writes user.reg with "DbgLog" set to `level` under the broker's debug key.
    void SetDbgLog(unsigned level) const;

private:
    std::string root_;
    std::string previous_;
    bool hadPrevious_ = false;
};

}  // namespace dvtest
