/*
 * Writes time-stamped lines to per-hour log files, opening, appending to and closing the file for
 * every line. The setters change the root, the kind and the two output switches under m_Lock.
 * WriteLog takes the same lock, reads the clock, formats the time fields into the member buffers,
 * builds the line and the dated path, and passes them to WriteFile. WriteFile goes through
 * AppendFile, which calls MakeDirectory and retries the open once when the first open fails. These
 * static helpers take no lock, and other log writers share them.
 */
#include "FileLog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// tm_year counts from 1900 and tm_mon from 0, hence the additions; milliseconds come from the
// nanosecond part, e.g. 123456789 ns gives 123.
TLogTime GetLocalLogTime()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tmNow;
    localtime_r(&ts.tv_sec, &tmNow);
    TLogTime t;
    t.nYear = tmNow.tm_year + 1900;
    t.nMonth = tmNow.tm_mon + 1;
    t.nDay = tmNow.tm_mday;
    t.nHour = tmNow.tm_hour;
    t.nMinute = tmNow.tm_min;
    t.nSecond = tmNow.tm_sec;
    t.nMilliSecond = static_cast<int>(ts.tv_nsec / 1000000);
    return t;
}

// The buffers start as empty strings so they hold valid text before the first WriteLog fills them.
CFileLog::CFileLog() : m_Clock(GetLocalLogTime)
{
    m_szTime[0] = '\0';
    m_szYYYY[0] = m_szMM[0] = m_szDD[0] = '\0';
    m_szHour[0] = m_szMinute[0] = m_szSecond[0] = m_szMilliSecond[0] = '\0';
}

CFileLog::~CFileLog() = default;

void CFileLog::SetLogPath(const std::string& stLogPath)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_stLogPath = stLogPath;  // an empty root stays empty: nothing is written then
    // Only a non-empty root gets the separator, e.g. "/logs" becomes "/logs/", while "/logs/"
    // stays as it is.
    if (!m_stLogPath.empty() && m_stLogPath.back() != '/')
        m_stLogPath += '/';
}

std::string CFileLog::GetLogPath() const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_stLogPath;
}

void CFileLog::SetLogName(const std::string& stFileName)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_stFileName = stFileName;
}

void CFileLog::SetLogFileWrite(bool bLogWrite)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_bLogWrite = bLogWrite;
}

void CFileLog::SetLogConsolePrint(bool bLogPrint)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_bLogPrint = bLogPrint;
}

bool CFileLog::InitLock()
{
    return true;
}

void CFileLog::SetClock(TLogClock clock)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    // A null clock falls back to local time, so WriteLog can always call m_Clock.
    m_Clock = clock ? std::move(clock) : TLogClock(GetLocalLogTime);
}

int CFileLog::WriteLog(const char* pszFileName, const char* pszFormat, ...)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    // Nothing is formatted or written in these cases, and the member buffers keep their last
    // values.
    if (!pszFileName || !*pszFileName || m_stLogPath.empty() || !m_bLogWrite || !pszFormat)
        return 1;

    char szMsg[8192];
    std::string stLine, stPath;
    try {
        // The kind given to each call replaces whatever SetLogName stored.
        m_stFileName = pszFileName;
        TLogTime t = m_Clock();
        // Each field is reduced so it fits its 5-byte buffer, e.g. hour 7 gives "07" and a year is
        // cut to four digits.
        auto two = [](int n) { return static_cast<unsigned>(n) % 100u; };
        snprintf(m_szYYYY, sizeof m_szYYYY, "%04u", static_cast<unsigned>(t.nYear) % 10000u);
        snprintf(m_szMM, sizeof m_szMM, "%02u", two(t.nMonth));
        snprintf(m_szDD, sizeof m_szDD, "%02u", two(t.nDay));
        snprintf(m_szHour, sizeof m_szHour, "%02u", two(t.nHour));
        snprintf(m_szMinute, sizeof m_szMinute, "%02u", two(t.nMinute));
        snprintf(m_szSecond, sizeof m_szSecond, "%02u", two(t.nSecond));
        snprintf(m_szMilliSecond, sizeof m_szMilliSecond, "%03u", static_cast<unsigned>(t.nMilliSecond) % 1000u);

        va_list ap;
        va_start(ap, pszFormat);
        vsnprintf(szMsg, sizeof szMsg, pszFormat, ap);
        va_end(ap);

        stLine.reserve(strlen(szMsg) + 16);
        stLine.append(m_szHour).append(":").append(m_szMinute).append(":").append(m_szSecond);
        stLine.append(".").append(m_szMilliSecond).append("-").append(szMsg).append("\r\n");

        stPath = m_stLogPath;
        stPath.append(m_szYYYY).append(m_szMM).append(m_szDD).append("/");
        // With root "/logs/", kind "trace" and hour 9, the file is
        // /logs/YYYYMMDD/trace/trace_09.log.
        stPath.append(m_stFileName).append("/").append(m_stFileName).append("_").append(m_szHour).append(".log");
    } catch (...) {
        // The lock_guard still releases m_Lock as the exception leaves.
        throw std::runtime_error("WriteLog: Arguments exception");
    }

    try {
        WriteFile(stPath, stLine.data(), stLine.size());
    } catch (...) {
        throw std::runtime_error("WriteLog: WriteFile() exception");
    }

    if (m_bLogPrint)
        printf("%s\n", szMsg);
    return 0;
}

bool CFileLog::AppendFile(const std::string& stPath, const char* pBuffer, size_t nSize)
{
    int fd = -1;
    try {
        // A failed first open is taken as missing folders: they are created and the open is tried
        // exactly once more.
        fd = open(stPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            MakeDirectory(stPath);
            fd = open(stPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0)
                return false;
        }
        // One write per line: O_APPEND keeps concurrent writers' lines whole.
        size_t nDone = 0;
        // A short write continues from where it stopped; an interrupted call is retried, and any
        // other error ends the loop.
        while (nDone < nSize) {
            ssize_t n = write(fd, pBuffer + nDone, nSize - nDone);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            nDone += static_cast<size_t>(n);
        }
        close(fd);
        // A full disk or a size limit lost the line or its tail.
        return nDone == nSize;
    } catch (...) {
        if (fd >= 0)
            close(fd);
        throw std::runtime_error("WriteFile: FILE exception");
    }
}

void CFileLog::WriteFile(const std::string& stPath, const char* pBuffer, size_t nSize)
{
    // Failure is reported on standard output and the text is dropped; callers get no error back.
    if (!AppendFile(stPath, pBuffer, nSize))
        printf("<ERROR> WriteFile : Log File open fail[%s]\n", stPath.c_str());
}

bool CFileLog::MakeDirectory(const std::string& stPath)
{
    const size_t kMaxComponent = 255;
    size_t nStart = 0;
    // With "C:/x", scanning starts after the drive letter, at index 2.
    if (stPath.size() >= 2 && stPath[1] == ':')
        nStart = 2;  // drive letter
    size_t nComponent = nStart;
    // For "/a/b/c.log", the separators at indexes 2 and 4 create "/a" and then "/a/b"; the final
    // name has no separator after it, so it is never made a folder.
    for (size_t i = nStart; i < stPath.size(); ++i) {
        char c = stPath[i];
        if (c != '/' && c != '\\')
            continue;
        std::string stName = stPath.substr(nComponent, i - nComponent);
        nComponent = i + 1;
        // Empty components (a leading or doubled separator), "." and "..", and names longer than
        // 255 characters create nothing.
        if (stName.empty() || stName == "." || stName == ".." || stName.size() > kMaxComponent)
            continue;
        mkdir(stPath.substr(0, i).c_str(), 0777);  // an existing folder is no error
    }
    return true;
}
