/*
 * Builds log lines and dated file paths for the queued and direct writers, and runs the daily
 * cleanup of old day folders. Every writer goes through Write, which formats under m_Lock and then
 * either pushes a TLOG_DATA into m_Queue, which owns it from then on, or appends it at once
 * through AppendFile. The debug writers take the same path but write to a per-day name.log. The
 * retention thread calls ThreadRun about once a second. During hour 00 it closes the files in
 * m_LogMap and removes day folders at or before the cut-off date. It reads the folder without the
 * lock and takes the lock only to remove folders.
 */
#include "TalveroLogQueue.h"

#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "paths.h"

namespace {

const size_t kMessageSize = 8192;  // 8191 characters and the terminator

// The modulo keeps each field within its width, e.g. 9:05:03 and 7 ms gives "09:05:03:007-", which
// fits the 32-byte buffer.
std::string FormatTime(const TLogTime& t)
{
    char sz[32];
    snprintf(sz, sizeof sz, "%02d:%02d:%02d:%03d-", t.nHour % 100, t.nMinute % 100, t.nSecond % 100,
             t.nMilliSecond % 1000);
    return sz;
}

std::string FormatDate(const TLogTime& t)
{
    char sz[16];
    snprintf(sz, sizeof sz, "%04d%02d%02d", t.nYear % 10000, t.nMonth % 100, t.nDay % 100);
    return sz;
}

std::string FormatTwo(int n)
{
    char sz[16];
    snprintf(sz, sizeof sz, "%02d", n % 100);
    return sz;
}

// There is no modulo here: channel 5 gives "005", and channel 1234 gives all four digits.
std::string FormatChannel(int n)
{
    char sz[16];
    snprintf(sz, sizeof sz, "%03d", n);
    return sz;
}

}  // namespace

// m_stThisLogName is the file name WriteDebugLocked uses for the object's own debug lines.
CTalveroLogQueue::CTalveroLogQueue()
    : m_stLogPath(PATH_LOG_ROOT_SLASH), m_stThisLogName("LOG_MSG"), m_Clock(GetLocalLogTime)
{
}

CTalveroLogQueue::~CTalveroLogQueue()
{
    // Both threads end first, so no worker or retention pass touches m_LogMap while its files are
    // closed.
    Stop();
    std::lock_guard<std::mutex> lock(m_Lock);
    m_fnHandler = nullptr;
    for (auto& entry : m_LogMap)
        if (entry.second.pFile)
            fclose(entry.second.pFile);
    m_LogMap.clear();
}

void CTalveroLogQueue::SetConfig(const TConfig& tConfig)
{
    SetHandlerFunc(tConfig.pfnHandler);
    SetLogPath(tConfig.stLogPath);
    SetLogDeleteDay(tConfig.nDeleteLogDay);
    SetLogMaxFileOpen(tConfig.nLogMaxFileOpen);
    SetDebugLogWrite(tConfig.bDebugLogWrite);
    m_Queue.SetQueueName(tConfig.stQueueName);
    m_Queue.SetLogFilePath(tConfig.stQueueLogPath);
    m_Queue.SetLogFileName(tConfig.stQueueLogName);
    m_Queue.SetLogConsolePrint(tConfig.bQueueLogConsolePrint);
    m_Queue.SetLogFileWrite(tConfig.bQueueLogFileWrite);
}

// StartThread's result is not used; the return value reflects only the queue worker.
bool CTalveroLogQueue::Start()
{
    StartThread();
    THandler fnHandler;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        // The handler is copied under m_Lock. The queue keeps its own copy, so a later
        // SetHandlerFunc does not reach a queue that is already running.
        fnHandler = m_fnHandler;
    }
    if (!fnHandler)
        return false;
    m_bIsThreadRun = m_Queue.Start(fnHandler);
    return m_bIsThreadRun;
}

bool CTalveroLogQueue::Stop(std::chrono::milliseconds timeout)
{
    m_bIsThreadRun = false;
    // The deadline is taken before the first stop, so both stops share one budget. With 500 ms, if
    // the retention thread takes 300 ms, the queue gets about 200 ms; if it takes all 500 ms or
    // more, the queue gets 0.
    auto deadline = std::chrono::steady_clock::now();
    bool bUnbounded = timeout == std::chrono::milliseconds::max();
    if (!bUnbounded)
        deadline += timeout;
    bool bRetentionEnded = StopThread(timeout);
    auto rest = std::chrono::milliseconds::max();
    if (!bUnbounded) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        rest = left.count() > 0 ? left : std::chrono::milliseconds(0);
    }
    bool bQueueEnded = m_Queue.Stop(rest);
    return bRetentionEnded && bQueueEnded;
}

void CTalveroLogQueue::SetLogPath(const std::string& stLogPath)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_stLogPath = stLogPath;
    // Unlike CFileLog, an empty root becomes "/", and "/logs" becomes "/logs/".
    if (m_stLogPath.empty() || m_stLogPath.back() != '/')
        m_stLogPath += '/';
}

std::string CTalveroLogQueue::GetLogPath() const
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_stLogPath;
}

void CTalveroLogQueue::SetHandlerFunc(THandler fnHandler)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_fnHandler = std::move(fnHandler);
}

void CTalveroLogQueue::SetClock(TLogClock clock)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    // A null clock falls back to local time, so writers and retention can always call m_Clock.
    m_Clock = clock ? std::move(clock) : TLogClock(GetLocalLogTime);
}

int CTalveroLogQueue::Write(const char* pszWriter, bool bQueue, EPathKind eKind, int nChannel, const char* pszName,
                            const char* pszFormat, va_list ap)
{
    // The queue's lock is taken while m_Lock is held, as the lock order requires.
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_bLogLock)
        return 1;
    // pData frees the line on every path unless it is released into the queue.
    std::unique_ptr<TLOG_DATA> pData;
    try {
        if (!pszName)
            pszName = "";
        char szMsg[kMessageSize];
        if (pszFormat)
            vsnprintf(szMsg, sizeof szMsg, pszFormat, ap);
        else
            szMsg[0] = '\0';

        TLogTime t = m_Clock();
        std::string stDate = FormatDate(t);
        std::string stHour = FormatTwo(t.nHour);
        std::string stName = pszName;

        pData = std::make_unique<TLOG_DATA>();
        pData->stLogMsg = FormatTime(t);
        std::string& stPath = pData->stLogPathName;
        // For channel 5, name "rx" and hour 14, ChannelHour gives root/YYYYMMDD/005/14/rx_005.log
        // and Channel gives root/YYYYMMDD/005/rx_005.log.
        stPath = m_stLogPath + stDate + "/";
        switch (eKind) {
        case EPathKind::Hour:
            stPath += stName + "/" + stName + "_" + stHour + ".log";
            break;
        case EPathKind::Day:
            stPath += stName + ".log";
            break;
        case EPathKind::ChannelHour:
            pData->stLogMsg += "[" + FormatChannel(nChannel) + "]-";
            stPath += FormatChannel(nChannel) + "/" + stHour + "/" + stName + "_" + FormatChannel(nChannel) + ".log";
            break;
        case EPathKind::Channel:
            pData->stLogMsg += "[" + FormatChannel(nChannel) + "]-";
            stPath += FormatChannel(nChannel) + "/" + stName + "_" + FormatChannel(nChannel) + ".log";
            break;
        }
        pData->stLogMsg.append(szMsg).append("\r\n");
    } catch (...) {
        // pszWriter is the public writer's __func__, so the message names the call that failed.
        throw std::runtime_error(std::string(pszWriter) + ": Arguments exception");
    }

    try {
        if (bQueue)
            m_Queue.PushData(pData.release());
        else
            WriteFile(pData->stLogPathName, pData->stLogMsg.data(), pData->stLogMsg.size());
    } catch (...) {
        throw std::runtime_error(std::string(pszWriter) + ": WriteFile() exception");
    }
    return 0;
}

int CTalveroLogQueue::PushLog_Hour(const char* pszName, const char* pszFormat, ...)
{
    va_list ap;
    va_start(ap, pszFormat);
    // Every public writer forwards its own va_list exactly once, and Write consumes it with
    // vsnprintf.
    int nResult = Write(__func__, true, EPathKind::Hour, 0, pszName, pszFormat, ap);
    va_end(ap);
    return nResult;
}

int CTalveroLogQueue::WriteLog(const char* pszName, const char* pszFormat, ...)
{
    va_list ap;
    va_start(ap, pszFormat);
    int nResult = Write(__func__, false, EPathKind::Hour, 0, pszName, pszFormat, ap);
    va_end(ap);
    return nResult;
}

int CTalveroLogQueue::WriteLog_Hour(const char* pszName, const char* pszFormat, ...)
{
    va_list ap;
    va_start(ap, pszFormat);
    int nResult = Write(__func__, false, EPathKind::Hour, 0, pszName, pszFormat, ap);
    va_end(ap);
    return nResult;
}

int CTalveroLogQueue::PushLog(const char* pszName, const char* pszFormat, ...)
{
    va_list ap;
    va_start(ap, pszFormat);
    int nResult = Write(__func__, true, EPathKind::Day, 0, pszName, pszFormat, ap);
    va_end(ap);
    return nResult;
}

int CTalveroLogQueue::PushLog(int nChannel, const char* pszName, const char* pszFormat, ...)
{
    va_list ap;
    va_start(ap, pszFormat);
    int nResult = Write(__func__, true, EPathKind::ChannelHour, nChannel, pszName, pszFormat, ap);
    va_end(ap);
    return nResult;
}

int CTalveroLogQueue::WriteLog(int nChannel, const char* pszName, const char* pszFormat, ...)
{
    va_list ap;
    va_start(ap, pszFormat);
    int nResult = Write(__func__, false, EPathKind::Channel, nChannel, pszName, pszFormat, ap);
    va_end(ap);
    return nResult;
}

int CTalveroLogQueue::WriteLog_(const char* pszName, const char* pszFormat, ...)
{
    // The switch is atomic, so it is read before locking. The lock is then held because
    // WriteDebugV reads m_Clock and m_stLogPath.
    if (!m_bDebugLogWrite)
        return 1;
    std::lock_guard<std::mutex> lock(m_Lock);
    va_list ap;
    va_start(ap, pszFormat);
    int nResult = WriteDebugV(pszName, pszFormat, ap);
    va_end(ap);
    return nResult;
}

// The caller must already hold m_Lock. Retention, folder removal and ClearLogMap call this from
// inside their locked sections.
int CTalveroLogQueue::WriteDebugLocked(const char* pszFormat, ...)
{
    if (!m_bDebugLogWrite)
        return 1;
    va_list ap;
    va_start(ap, pszFormat);
    int nResult = WriteDebugV(m_stThisLogName.c_str(), pszFormat, ap);
    va_end(ap);
    return nResult;
}

int CTalveroLogQueue::WriteDebugV(const char* pszName, const char* pszFormat, va_list ap)
{
    std::string stLine, stPath;
    char szMsg[kMessageSize];
    try {
        if (pszFormat)
            vsnprintf(szMsg, sizeof szMsg, pszFormat, ap);
        else
            szMsg[0] = '\0';
        TLogTime t = m_Clock();
        stLine = FormatTime(t) + szMsg + "\r\n";
        // A debug line goes to root/YYYYMMDD/name.log, one file per day; a null name leaves only
        // ".log".
        stPath = m_stLogPath + FormatDate(t) + "/" + (pszName ? pszName : "") + ".log";
    } catch (...) {
        throw std::runtime_error("WriteLog_: Arguments exception");
    }
    try {
        // The message is always echoed to the console, even when the file append then fails.
        printf("%s\r\n", szMsg);
        if (!CFileLog::AppendFile(stPath, stLine.data(), stLine.size()))
            printf("<ERROR> WriteFile_ : Log File open fail[%s] Msg[%s]\n", stPath.c_str(), stLine.c_str());
    } catch (...) {
        throw std::runtime_error("WriteLog_: WriteFile_() exception");
    }
    return 0;
}

void CTalveroLogQueue::WriteFile(const std::string& stPath, const char* pBuffer, size_t nSize)
{
    if (!CFileLog::AppendFile(stPath, pBuffer, nSize))
        printf("<ERROR> WriteFile : Log File open fail[%s] Msg[%.*s]\n", stPath.c_str(), static_cast<int>(nSize),
               pBuffer);
}

void CTalveroLogQueue::ThreadRun()
{
    RetentionCheck();
    // One retention check per call, then a pause of about one second through SleepOrStop.
    SleepOrStop(std::chrono::seconds(1));
}

void CTalveroLogQueue::RetentionCheck()
{
    // A retention of zero or fewer days turns deletion off.
    if (m_nLogDeleteDay <= 0)
        return;
    int nHour;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        nHour = m_Clock().nHour;
    }
    // m_bThreadWait limits the work to once per hour 00. The check at 00:00:00 runs it, later
    // checks in that hour skip it, and any other hour re-arms it.
    if (nHour != 0) {
        m_bThreadWait = false;
        return;
    }
    if (!m_bThreadWait) {
        ClearLogMap();
        DeleteLogFolder();
        m_bThreadWait = true;
    }
}

int CTalveroLogQueue::CutOffDate(int nYear, int nMonth, int nDay, int nDays)
{
    using namespace std::chrono;
    year_month_day ymd{year{nYear}, month{static_cast<unsigned>(nMonth)}, day{static_cast<unsigned>(nDay)}};
    // sys_days arithmetic crosses month and year ends, e.g. day 1 minus 1 day gives the last day
    // of the previous month, leap years included.
    year_month_day cut{sys_days{ymd} - days{nDays}};
    // The result compares as a plain number against the day-folder names.
    return static_cast<int>(cut.year()) * 10000 + static_cast<int>(static_cast<unsigned>(cut.month())) * 100 +
           static_cast<int>(static_cast<unsigned>(cut.day()));
}

void CTalveroLogQueue::DeleteLogFolder()
{
    std::string stRoot;
    int nCutOff;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        TLogTime t = m_Clock();
        nCutOff = CutOffDate(t.nYear, t.nMonth, t.nDay, m_nLogDeleteDay);
        WriteDebugLocked("Log delete check. Set day[%d]", nCutOff);
        stRoot = m_stLogPath;
    }
    // The removal runs outside this lock because DeleteDayFolder reads the folder unlocked and
    // takes m_Lock itself.
    DeleteDayFolder(stRoot, nCutOff);
}

bool CTalveroLogQueue::DeleteDayFolder(const std::string& stPath, int nCutOffDate)
{
    namespace fs = std::filesystem;
    // Only day folders directly below an absolute root: a relative root would follow
    // whatever the process's working folder happens to be.
    if (stPath.empty() || stPath[0] != '/')
        return false;
    std::error_code ec;
    fs::directory_iterator it(stPath, ec);
    if (ec)
        return false;

    // The entries are read without the lock, with a 1-ms pause after each, so a root of many
    // entries neither holds the writers nor loads the disk; only the removal holds the lock.
    std::vector<std::pair<fs::path, long>> victims;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;  // an unreadable rest of the folder: what was read is handled
        const fs::directory_entry& entry = *it;
        std::error_code ecEntry;
        const std::string stName = entry.path().filename().string();
        if (entry.is_directory(ecEntry) && !entry.is_symlink(ecEntry) && !stName.empty() && stName.size() <= 8 &&
            stName.find_first_not_of("0123456789") == std::string::npos) {
            // At most 8 digits, so std::stol cannot overflow or throw here.
            const long nValue = std::stol(stName);
            if (nValue != 0 && nValue <= nCutOffDate)
                victims.emplace_back(entry.path(), nValue);
        }
        // A false return from SleepOrStop ends the scan early; folders already chosen are still
        // removed.
        if (!SleepOrStop(std::chrono::milliseconds(1)))
            break;  // the queue is stopping
    }
    std::lock_guard<std::mutex> lock(m_Lock);
    for (const auto& [path, nValue] : victims) {
        std::error_code ecRemove;
        // Removal errors go to ecRemove and are ignored, so the remaining folders are still tried.
        fs::remove_all(path, ecRemove);
        WriteDebugLocked("Delete folder. Now[%ld] Del[%d] Path[%s]", nValue, nCutOffDate, path.c_str());
    }
    return true;
}

void CTalveroLogQueue::ClearLogMap()
{
    std::lock_guard<std::mutex> lock(m_Lock);
    for (auto& entry : m_LogMap) {
        if (entry.second.pFile)
            fclose(entry.second.pFile);
        // The map is emptied only after every file is closed and logged.
        WriteDebugLocked("Delete LogMap [%s]", entry.first.c_str());
    }
    m_LogMap.clear();
}
