#include "DiagLog.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <system_error>

namespace sonmarrm {

std::filesystem::path DefaultDiagLogFolder()
{
#ifdef _WIN32
    // as wide text: the narrow form is in the ANSI code page, often no UTF-8 (an accented name: "Jos\xe9")
    wchar_t base[MAX_PATH + 1] = {};
    DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", base, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        n = GetTempPathW(MAX_PATH, base);
    if (n > MAX_PATH)
        n = 0;
    return std::filesystem::path(std::wstring(base, n)) / L"SonmarRM" / L"Log";
#else
    return "/tmp/SonmarRM/Log";
#endif
}

CDiagLog::CDiagLog(const std::filesystem::path& folder) : m_folder(folder)
{
    try {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
    } catch (...) {
    }
}

}  // namespace sonmarrm
