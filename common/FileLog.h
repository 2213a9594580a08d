// CFileLog: synchronous writer of dated log files (the trace log and the log queue's own
// diagnostic log). Each line is appended to root/YYYYMMDD/kind/kind_HH.log as
// "HH:MM:SS.mmm-<message>\r\n"; the file is opened and closed for every line.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "LogTime.h"

class CFileLog {
public:
    CFileLog();
    virtual ~CFileLog();
    CFileLog(const CFileLog&) = delete;
    CFileLog& operator=(const CFileLog&) = delete;

    void SetLogPath(const std::string& stLogPath);  // a final "/" is added when missing
    std::string GetLogPath() const;
    void SetLogName(const std::string& stFileName);
    void SetLogFileWrite(bool bLogWrite);
    void SetLogConsolePrint(bool bLogPrint);
    bool InitLock();  // the mutex needs no run-time set-up: always true
    void SetClock(TLogClock clock);

    // 0 when written; 1 when the kind or the root is empty or file output is off.
    // The message is cut at 8191 characters. Pass outside text as an argument of "%s".
    int WriteLog(const char* pszFileName, const char* pszFormat, ...) __attribute__((format(printf, 3, 4)));

    // Appends size bytes, creating missing folders once; prints the failure and drops the text.
    static void WriteFile(const std::string& stPath, const char* pBuffer, size_t nSize);
    // Creates every folder of the path up to its last "/" (or "\"), mode 0777. Always true.
    static bool MakeDirectory(const std::string& stPath);

    // Shared by the log writers: append, creating folders and retrying the open once. False when
    // the file cannot be opened or less than the whole buffer was written (a full disk).
    static bool AppendFile(const std::string& stPath, const char* pBuffer, size_t nSize);

protected:
    std::string m_stLogPath;
    std::string m_stFileName;
    char m_szTime[30];
    char m_szYYYY[5];
    char m_szMM[5];
    char m_szDD[5];
    char m_szHour[5];
    char m_szMinute[5];
    char m_szSecond[5];
    char m_szMilliSecond[5];
    bool m_bLogWrite = true;
    bool m_bLogPrint = false;
    mutable std::mutex m_Lock;
    TLogClock m_Clock;
};
