// The engine's diagnostic log: its set-up creates the folders of a fixed local log path, and its
// writer discards every message, so the control writes no log output.
#pragma once

#include <filesystem>

namespace sonmarrm {

// Windows: the user's local application data folder + "\SonmarRM\Log"; Linux:
// "/tmp/SonmarRM/Log".
std::filesystem::path DefaultDiagLogFolder();

class CDiagLog {
public:
    // Creates folder and the folders above it; a failure only leaves them missing, and never
    // stops the control.
    explicit CDiagLog(const std::filesystem::path& folder);
    const std::filesystem::path& Folder() const { return m_folder; }
    // Formats nothing and writes nothing.
    void Write(const char*, ...) const {}

private:
    std::filesystem::path m_folder;
};

}  // namespace sonmarrm
