#include "tvutil.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {
const char kBlanks[] = " \t\r\n";
}

CStringWrapper& CStringWrapper::AttachString(std::string* tpString)
{
    m_tpString = tpString;
    return *this;
}

CStringWrapper& CStringWrapper::AddInteger(long long nValue, int nWidth)
{
    if (!m_tpString)
        return *this;
    unsigned long long uMagnitude = nValue < 0 ? 0ull - static_cast<unsigned long long>(nValue)
                                               : static_cast<unsigned long long>(nValue);
    std::string strDigits = std::to_string(uMagnitude);
    if (nWidth > 0 && static_cast<int>(strDigits.size()) < nWidth)
        strDigits.insert(0, static_cast<size_t>(nWidth) - strDigits.size(), '0');
    if (nValue < 0)
        strDigits.insert(0, 1, '-');
    *m_tpString += strDigits;
    return *this;
}

std::string MakeIntegerToString(std::string& strOut, long long nValue, int nWidth)
{
    CStringWrapper w(&strOut);
    w.AddInteger(nValue, nWidth);
    return strOut;
}

void LeftTrimString(std::string& s)
{
    size_t n = s.find_first_not_of(kBlanks);
    s.erase(0, n == std::string::npos ? s.size() : n);
}

void RightTrimString(std::string& s)
{
    size_t n = s.find_last_not_of(kBlanks);
    s.erase(n == std::string::npos ? 0 : n + 1);
}

int GetCurrentLocalTime(struct tm* tpTime)
{
    if (!tpTime)
        return -1;
    time_t t = time(nullptr);
    localtime_r(&t, tpTime);
    tpTime->tm_year += 1900;
    tpTime->tm_mon += 1;
    return 0;
}

void SetSleep(int nMilliseconds)
{
    struct timespec ts = {0, static_cast<long>(nMilliseconds % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int dummy_printf(const char*, ...)
{
    return 0;
}

std::string FormatString(const char* pszFormat, ...)
{
    va_list ap;
    va_start(ap, pszFormat);
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, pszFormat, ap);
    va_end(ap);
    std::string s;
    if (n > 0) {
        s.resize(static_cast<size_t>(n) + 1);
        vsnprintf(s.data(), s.size(), pszFormat, ap2);
        s.resize(static_cast<size_t>(n));
    }
    va_end(ap2);
    return s;
}

std::string GetLocaltimeString(const struct tm* tpTime, const char* pszFormat)
{
    struct tm t;
    if (tpTime)
        t = *tpTime;
    else
        GetCurrentLocalTime(&t);
    std::string strFormat = pszFormat ? pszFormat : "";
    if (strFormat == "YYYY-MM-DD hh:mm:ss")
        return FormatString("%04d-%02d-%02d %02d:%02d:%02d", t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min,
                            t.tm_sec);
    if (strFormat == "YYYY-MM-DD")
        return FormatString("%04d-%02d-%02d", t.tm_year, t.tm_mon, t.tm_mday);
    if (strFormat == "hh:mm:ss")
        return FormatString("%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
    return FormatString("%04d/%02d/%02d %02d:%02d:%02d", t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min,
                        t.tm_sec);
}

int GetLocaltime(struct tm* tpTime)
{
    return tpTime ? 0 : -1;
}

void ConvertIntegerToString(long long nValue, std::string& strOut)
{
    strOut.insert(0, std::to_string(nValue));
}

void AddIntegerToString(std::string& strOut, long long nValue)
{
    strOut += std::to_string(nValue);
}

std::string fncMakeEscape(const char* pszText, size_t nLength)
{
    std::string s;
    if (!pszText)
        return s;
    for (size_t i = 0; i < nLength && pszText[i]; ++i) {
        if (pszText[i] == '\'')
            s += '\\';
        s += pszText[i];
    }
    return s;
}

void CheckSpecialCharcter(std::string& s, char c)
{
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        out += ch;
        if (ch == c)
            out += ch;
    }
    s.swap(out);
}

int tvd::GetLocalHostIP(char* pszBuffer, size_t nSize)
{
    if (!pszBuffer || nSize == 0)
        return 1;
    struct ifaddrs* ifList = nullptr;
    if (getifaddrs(&ifList) != 0) {
        perror("getifaddrs");
        return 1;
    }
    int nResult = 1;
    for (struct ifaddrs* ifa = ifList; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET)
            continue;
        char szHost[NI_MAXHOST];
        if (getnameinfo(ifa->ifa_addr, sizeof(struct sockaddr_in), szHost, sizeof szHost, nullptr, 0,
                        NI_NUMERICHOST) != 0)
            break;
        if (strncmp(szHost, "127.", 4) == 0)
            continue;
        if (strlen(szHost) < nSize) {  // a cut address would be a wrong one
            snprintf(pszBuffer, nSize, "%s", szHost);
            nResult = 0;
        }
        break;
    }
    freeifaddrs(ifList);
    return nResult;
}

int GetLocalhostAddress(char* pszBuffer, size_t nSize)
{
    if (!pszBuffer || nSize == 0)
        return -1;
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    struct addrinfo* res = nullptr;
    if (getaddrinfo("localhost", nullptr, &hints, &res) != 0 || !res)
        return -1;
    const auto* sin = reinterpret_cast<const struct sockaddr_in*>(res->ai_addr);
    int nResult = inet_ntop(AF_INET, &sin->sin_addr, pszBuffer, static_cast<socklen_t>(nSize)) ? 0 : -1;
    freeaddrinfo(res);
    return nResult;
}

bool ReadProcessStat(int nPid, std::string& strComm, char& cState, int* pnParent)
{
    if (nPid <= 0)
        return false;
    char szPath[64];
    snprintf(szPath, sizeof szPath, "/proc/%d/stat", nPid);
    FILE* fp = fopen(szPath, "re");
    if (!fp)
        return false;
    char szStat[512];
    size_t n = fread(szStat, 1, sizeof szStat - 1, fp);
    fclose(fp);
    szStat[n] = '\0';
    // "pid (comm) S ...": the name may itself hold spaces and parentheses.
    const char* pOpen = strchr(szStat, '(');
    const char* pClose = strrchr(szStat, ')');
    if (!pOpen || !pClose || pClose < pOpen || pClose[1] != ' ' || pClose[2] == '\0')
        return false;
    if (pnParent) {
        char* pEnd = nullptr;
        long nParent = strtol(pClose + 3, &pEnd, 10);
        if (pEnd == pClose + 3)
            return false;
        *pnParent = static_cast<int>(nParent);
    }
    strComm.assign(pOpen + 1, pClose);
    cState = pClose[2];
    return true;
}

bool IsProcessAlive(int nPid)
{
    std::string strComm;
    char cState = 0;
    return ReadProcessStat(nPid, strComm, cState) && cState != 'Z' && cState != 'X' && cState != 'x';
}
