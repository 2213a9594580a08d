// Small string, time and address routines shared by tvdaemon and tvmanager.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

class CStringWrapper {
public:
    CStringWrapper() = default;
    explicit CStringWrapper(std::string* tpString) : m_tpString(tpString) {}
    ~CStringWrapper() { DetachString(); }

    CStringWrapper& AttachString(std::string* tpString);
    void DetachString() { m_tpString = nullptr; }
    // Appends the decimal text of nValue; digits are zero-filled on the left up to nWidth
    // when nWidth is positive, a minus sign goes in front of the zeros.
    CStringWrapper& AddInteger(long long nValue, int nWidth);
    CStringWrapper& operator+=(long long nValue) { return AddInteger(nValue, 0); }

    std::string* m_tpString = nullptr;
};

std::string MakeIntegerToString(std::string& strOut, long long nValue, int nWidth);

void LeftTrimString(std::string& s);   // spaces, tabs, CR and LF
void RightTrimString(std::string& s);

// Current local time with tm_year as the full year (2012) and tm_mon counted from 1.
int GetCurrentLocalTime(struct tm* tpTime);
// Sleeps below one second: only the sub-second part of nMilliseconds is used.
void SetSleep(int nMilliseconds);
// Debug prints of the process manager go here and print nothing.
int dummy_printf(const char* pszFormat, ...);

// printf-style formatting into a string.
std::string FormatString(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));

// "YYYY-MM-DD hh:mm:ss", "YYYY-MM-DD", "hh:mm:ss" or anything else ("%04d/%02d/%02d %02d:%02d:%02d").
// tpTime in the form GetCurrentLocalTime gives; null means now.
std::string GetLocaltimeString(const struct tm* tpTime, const char* pszFormat);
int GetLocaltime(struct tm* tpTime);
void ConvertIntegerToString(long long nValue, std::string& strOut);
void AddIntegerToString(std::string& strOut, long long nValue);
// The text with a backslash before every single quote within the first nLength bytes.
std::string fncMakeEscape(const char* pszText, size_t nLength);
void CheckSpecialCharcter(std::string& s, char c);

// First IPv4 address of the host outside 127.0.0.0/8, in dotted form: 0, or 1 on failure
// (also when none is found). Its own namespace: the recorder's routine of the same name in
// the shared library reports "none found" as success.
namespace tvd {
int GetLocalHostIP(char* pszBuffer, size_t nSize);
}
// The command name, state letter and (when pnParent is given) parent pid of a process from
// /proc/PID/stat: false when there is no such process.
bool ReadProcessStat(int nPid, std::string& strComm, char& cState, int* pnParent = nullptr);
// True while the process exists and has not ended (a zombie has).
bool IsProcessAlive(int nPid);

// First address that "localhost" resolves to: 0, or -1 on failure.
int GetLocalhostAddress(char* pszBuffer, size_t nSize);
