// The engine's diagnostic log: its set-up creates the folders of a fixed local log path, and its
// writer discards every message, so the control writes no log output.
#pragma once

#include <string>

namespace sonmarrm {

// Windows: the user's local application data folder + "\SonmarRM\Log"; Linux:
// "/tmp/SonmarRM/Log".
std::string DefaultDiagLogFolder();

class CDiagLog {
public:
    // Creates folder and the folders above it; a failure only leaves them missing.
    explicit CDiagLog(const std::string& folder);
    const std::string& Folder() const { return m_folder; }
    // Formats nothing and writes nothing.
    void Write(const char*, ...) const {}

private:
    std::string m_folder;
};

}  // namespace sonmarrm
