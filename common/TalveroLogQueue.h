// CTalveroLogQueue: the queued log writer. A writer turns a message into a time-stamped line
// and a dated file path, then queues it (PushLog*) or appends it at once (WriteLog*). The
// queue's worker hands every line to the configured handler (normally WriteFile). The
// object's own thread removes dated day folders (root/YYYYMMDD) older than the retention
// period once during each hour 00.
//
// Files:  PushLog_Hour / WriteLog / WriteLog_Hour (name)  root/YYYYMMDD/name/name_HH.log
//         PushLog (name), WriteLog_ (debug)               root/YYYYMMDD/name.log
//         PushLog (channel, name)                          root/YYYYMMDD/CCC/HH/name_CCC.log
//         WriteLog (channel, name)                         root/YYYYMMDD/CCC/name_CCC.log
// Lines:  "HH:MM:SS:mmm-<text>\r\n", with "[CCC]-" after the time for the channel writers.
//
// Lock order: a writer holds m_Lock, then the queue's lock while pushing; the worker takes
// only the queue's lock; retention holds m_Lock while it removes folders.
//
// Failures: a line whose file cannot be opened is printed ("<ERROR> WriteFile : Log File open
// fail[...]") and dropped; an exception while a writer composes its line is thrown on as
// std::runtime_error("<writer>: Arguments exception"), one while it queues or writes as
// "<writer>: WriteFile() exception" (the debug writer: "WriteLog_: WriteFile_() exception").
#pragma once

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "LogTime.h"
#include "QueueThread.h"
#include "TalveroThread.h"

class CTalveroLogQueue : public CTalveroThread {
public:
    struct TLOG_DATA {
        std::string stLogPathName;  // full file path
        std::string stLogMsg;       // the complete line with its CR LF
    };
    typedef std::function<void(TLOG_DATA*)> THandler;

    struct TConfig {
        THandler pfnHandler;
        std::string stLogPath;
        int nDeleteLogDay = 200;
        int nLogMaxFileOpen = 10;
        bool bDebugLogWrite = true;
        std::string stQueueName;
        std::string stQueueLogPath;
        std::string stQueueLogName;
        bool bQueueLogConsolePrint = false;
        bool bQueueLogFileWrite = false;
    };

    struct LOG_MAP_VAL {
        FILE* pFile = nullptr;
    };

    CTalveroLogQueue();
    ~CTalveroLogQueue() override;

    void SetConfig(const TConfig& tConfig);
    bool Start();  // retention thread and queue worker; false without a handler or worker
    // Ends both threads; the worker first writes every queued line. After a stop the queued
    // writers hand their lines to the handler at once. True when both ended in time.
    bool Stop(std::chrono::milliseconds timeout = std::chrono::milliseconds::max());
    bool IsThreadRun() const { return m_bIsThreadRun; }

    void SetLogPath(const std::string& stLogPath);  // a final "/" is added when missing
    std::string GetLogPath() const;
    void SetHandlerFunc(THandler fnHandler);
    void SetLogDeleteDay(int nDay) { m_nLogDeleteDay = nDay; }
    void SetLogMaxFileOpen(int nMax) { m_nMaxFileOpen = nMax; }
    void SetDebugLogWrite(bool bWrite) { m_bDebugLogWrite = bWrite; }
    void SetLogLock(bool bLock) { m_bLogLock = bLock; }  // true: every writer returns 1 at once
    bool InitLock() { return true; }
    void SetClock(TLogClock clock);

    // Writers: 0 when the line was queued or written, 1 when the log lock stopped it.
    // Messages are cut at 8191 characters. Pass outside text as an argument of "%s".
    int PushLog_Hour(const char* pszName, const char* pszFormat, ...) __attribute__((format(printf, 3, 4)));
    int WriteLog(const char* pszName, const char* pszFormat, ...) __attribute__((format(printf, 3, 4)));
    int WriteLog_Hour(const char* pszName, const char* pszFormat, ...) __attribute__((format(printf, 3, 4)));
    int PushLog(const char* pszName, const char* pszFormat, ...) __attribute__((format(printf, 3, 4)));
    int PushLog(int nChannel, const char* pszName, const char* pszFormat, ...)
        __attribute__((format(printf, 4, 5)));
    int WriteLog(int nChannel, const char* pszName, const char* pszFormat, ...)
        __attribute__((format(printf, 4, 5)));
    // The queue's own debug log; writes only while the debug switch is on (else 1).
    int WriteLog_(const char* pszName, const char* pszFormat, ...) __attribute__((format(printf, 3, 4)));

    // Appends the bytes, creating missing folders once; prints the failure and drops the line.
    void WriteFile(const std::string& stPath, const char* pBuffer, size_t nSize);
    bool MakeDirectory(const std::string& stPath) { return CFileLog::MakeDirectory(stPath); }

    // One retention check as the thread runs it every second: during hour 00, once.
    void RetentionCheck();
    void DeleteLogFolder();
    // Removes the day folders of an absolute root whose all-digit name (at most 8 digits,
    // not 0) is at or below the cut-off. The entries are read with a 1-ms pause after each
    // (a stop of the queue's thread ends the reading early); the removal holds the writers'
    // lock. False when the root is relative or unreadable.
    bool DeleteDayFolder(const std::string& stPath, int nCutOffDate);
    void ClearLogMap();
    // The date nDays calendar days before the given one, as the number YYYYMMDD.
    static int CutOffDate(int nYear, int nMonth, int nDay, int nDays);

protected:
    void ThreadRun() override;

private:
    enum class EPathKind { Hour, Day, ChannelHour, Channel };
    int Write(const char* pszWriter, bool bQueue, EPathKind eKind, int nChannel, const char* pszName,
              const char* pszFormat, va_list ap);
    int WriteDebugLocked(const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
    int WriteDebugV(const char* pszName, const char* pszFormat, va_list ap);

    mutable std::mutex m_Lock;
    std::map<std::string, LOG_MAP_VAL> m_LogMap;
    CQueueThread<TLOG_DATA> m_Queue;
    THandler m_fnHandler;
    std::string m_stLogPath;
    std::string m_stThisLogName;
    std::atomic<bool> m_bLogLock{false};
    std::atomic<bool> m_bDebugLogWrite{true};
    std::atomic<int> m_nLogDeleteDay{200};
    std::atomic<bool> m_bIsThreadRun{false};
    bool m_bThreadWait = false;
    std::atomic<int> m_nMaxFileOpen{10};
    TLogClock m_Clock;
};
