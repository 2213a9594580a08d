/*
 * Formats each message into a 4096-byte buffer and hands it to GLog's hourly queue, or writes it
 * straight to a dated file while that queue is not running. Event rows become sm_log_info INSERTs
 * that are pushed onto GDBExecQueue. Secrets in text can be masked before logging.
 */
#include "relaylog.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "FileLog.h"
#include "LogTime.h"

namespace {

const size_t kMessageSize = 4096;  // 4095 characters and the terminator

// A null format gives an empty message; vsnprintf cuts a longer text at 4095 characters.
void FormatMessage(char* pszOut, size_t nSize, const char* pszFormat, va_list ap)
{
    if (!pszFormat) {
        pszOut[0] = '\0';
        return;
    }
    vsnprintf(pszOut, nSize, pszFormat, ap);
}

// Before the queue runs (and after it stops) lines go straight to ROOT/YYYYMMDD/KIND.log.
void WriteNow(const char* pszKind, const char* pszMsg)
{
    printf("%s\r\n", pszMsg);
    TLogTime t = GetLocalLogTime();
    char szTime[32];
    char szDate[16];
    // The moduli bound each field's width, so the time and date always fit their buffers.
    snprintf(szTime, sizeof szTime, "%02d:%02d:%02d:%03d-", t.nHour % 100, t.nMinute % 100, t.nSecond % 100,
             t.nMilliSecond % 1000);
    snprintf(szDate, sizeof szDate, "%04d%02d%02d", t.nYear % 10000, t.nMonth % 100, t.nDay % 100);
    std::string stLine = std::string(szTime) + pszMsg + "\r\n";
    // The path is GLog's root, then the YYYYMMDD folder and KIND.log; the line starts with
    // hh:mm:ss:mmm-.
    std::string stPath = GLog.GetLogPath() + szDate + "/" + pszKind + ".log";
    GLog.WriteFile(stPath, stLine.data(), stLine.size());
}

}  // namespace

void LogPrintf(const char* pszKind, const char* pszFormat, ...)
{
    if (!pszKind)
        pszKind = "";
    char szMsg[kMessageSize];
    va_list ap;
    va_start(ap, pszFormat);
    FormatMessage(szMsg, sizeof szMsg, pszFormat, ap);
    va_end(ap);

    if (GConfig.nIsLogConsolePrint)
        printf("%s\r\n", szMsg);
    // The queue's running state decides the route, so lines logged before Start and after Stop are
    // still kept.
    if (GLog.IsThreadRun())
        GLog.PushLog_Hour(pszKind, "%s", szMsg);
    else
        WriteNow(pszKind, szMsg);
    // Flushing here makes echoed lines appear at once even when standard output is a file or a
    // pipe.
    fflush(stdout);
}

TDBExecItem MakeEventRow(time_t tNow, const char* pszType, const char* pszSysId, const std::string& stMessage)
{
    struct tm tmNow;
    // localtime_r avoids the shared buffer of localtime, as several threads may build event rows
    // at once.
    localtime_r(&tNow, &tmNow);
    char szDate[16];
    char szTime[16];
    snprintf(szDate, sizeof szDate, "%04d%02d%02d", (tmNow.tm_year + 1900) % 10000, (tmNow.tm_mon + 1) % 100,
             tmNow.tm_mday % 100);
    snprintf(szTime, sizeof szTime, "%02d%02d%02d", tmNow.tm_hour % 100, tmNow.tm_min % 100, tmNow.tm_sec % 100);

    TDBExecItem item;
    item.stQuery = "INSERT INTO sm_log_info (r_log_date, r_log_time, r_log_type, r_log_contents, r_sys_id) "
                   "values ($1, $2, $3, $4, $5)";
    // Null type or system id become empty text; the message always gets the "[FTP] " prefix.
    item.vParams = {szDate, szTime, pszType ? pszType : "", "[FTP] " + stMessage, pszSysId ? pszSysId : ""};
    return item;
}

void LogPrintf_DB(const char* pszType, const char* pszSysId, const char* pszFormat, ...)
{
    char szMsg[kMessageSize];
    va_list ap;
    va_start(ap, pszFormat);
    FormatMessage(szMsg, sizeof szMsg, pszFormat, ap);
    va_end(ap);

    GDBExecQueue.PushData(new TDBExecItem(MakeEventRow(time(nullptr), pszType, pszSysId, szMsg)));
}

// Scans left to right without overlap: with secret "ab", "pw=ab;ab" becomes "pw=****;****".
std::string MaskSecret(const std::string& stText, const std::string& stSecret)
{
    if (stSecret.empty())
        return stText;
    std::string stOut;
    size_t nPos = 0;
    for (;;) {
        size_t nFound = stText.find(stSecret, nPos);
        if (nFound == std::string::npos)
            break;
        stOut.append(stText, nPos, nFound - nPos).append(SECRET_MASK);
        nPos = nFound + stSecret.size();
    }
    stOut.append(stText, nPos, std::string::npos);
    return stOut;
}
