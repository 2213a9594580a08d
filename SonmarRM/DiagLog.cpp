#include "DiagLog.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <filesystem>
#include <system_error>

namespace sonmarrm {

std::string DefaultDiagLogFolder()
{
#ifdef _WIN32
    char base[MAX_PATH] = {};
    DWORD n = GetEnvironmentVariableA("LOCALAPPDATA", base, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        n = GetTempPathA(MAX_PATH, base);
    std::string folder(base, n);
    if (!folder.empty() && folder.back() != '\\')
        folder += '\\';
    return folder + "SonmarRM\\Log";
#else
    return "/tmp/SonmarRM/Log";
#endif
}

CDiagLog::CDiagLog(const std::string& folder) : m_folder(folder)
{
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::u8path(folder), ec);
}

}  // namespace sonmarrm
