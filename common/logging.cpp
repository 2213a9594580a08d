#include "logging.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "paths.h"

CTalveroLogQueue& GLog = *new CTalveroLogQueue();
CFileLog* GpLogPrint = nullptr;
std::mutex GLock_LogPrintf;
std::mutex GLock_LogTrace;
char g_logPath[512] = "";

namespace {

std::atomic<bool> g_bSipLog{false};
std::atomic<bool> g_bTraceLog{true};
std::mutex g_StartLock;

const char kLevelLetters[] = "EWIDT";

}  // namespace

void SetSipLogSwitch(bool bOn)
{
    g_bSipLog = bOn;
}

bool GetSipLogSwitch()
{
    return g_bSipLog;
}

void SetTraceLogSwitch(bool bOn)
{
    g_bTraceLog = bOn;
}

bool GetTraceLogSwitch()
{
    return g_bTraceLog;
}

void Sonmar_LogHandler(CTalveroLogQueue::TLOG_DATA* pData)
{
    if (pData)
        GLog.WriteFile(pData->stLogPathName, pData->stLogMsg.data(), pData->stLogMsg.size());
}

int LogStart(const std::string& stRoot, int nDeleteDay)
{
    std::lock_guard<std::mutex> lock(g_StartLock);
    CTalveroLogQueue::TConfig tConfig;
    tConfig.pfnHandler = Sonmar_LogHandler;
    tConfig.stLogPath = stRoot;
    tConfig.nDeleteLogDay = nDeleteDay;
    tConfig.nLogMaxFileOpen = 100;
    tConfig.bDebugLogWrite = false;
    tConfig.stQueueName = "LogQueue";
    tConfig.stQueueLogPath = stRoot;
    tConfig.stQueueLogName = "LogQueue";
    tConfig.bQueueLogConsolePrint = false;
    tConfig.bQueueLogFileWrite = false;
    GLog.SetConfig(tConfig);
    if (!GLog.Start())
        return LOG_START_QUEUE_FAIL;

    if (!GpLogPrint) {
        GpLogPrint = new (std::nothrow) CFileLog();
        if (!GpLogPrint)
            return LOG_START_FILELOG_FAIL;
    }
    GpLogPrint->SetLogPath(stRoot);
    GpLogPrint->SetLogConsolePrint(false);
    GpLogPrint->SetLogFileWrite(true);
    if (!GpLogPrint->InitLock())
        return LOG_START_FILELOG_FAIL;
    return LOG_START_OK;
}

bool LogStop(std::chrono::milliseconds timeout)
{
    return GLog.Stop(timeout);
}

void LogPrintf(int nCode, const char* pszFileName, const char* pszFuncName, int nLine, const char* pszFormat, ...)
{
    if (!pszFileName)
        return;
    if ((strcmp(pszFileName, "SIP") == 0 || strcmp(pszFileName, "IPKTS") == 0) && !g_bSipLog)
        return;

    std::lock_guard<std::mutex> lock(GLock_LogPrintf);
    char szMsg[8191];
    if (pszFormat) {
        va_list ap;
        va_start(ap, pszFormat);
        vsnprintf(szMsg, sizeof szMsg, pszFormat, ap);
        va_end(ap);
    } else {
        szMsg[0] = '\0';
    }
    char cLevel = (nCode >= 0 && nCode <= 4) ? kLevelLetters[nCode] : 'E';

    std::string stLine;
    stLine.reserve(strlen(szMsg) + 64);
    stLine.append("[").append(1, cLevel).append("][").append(std::to_string(nLine)).append("\t][");
    stLine.append(pszFuncName ? pszFuncName : "(null)").append("\t]-").append(szMsg);

    if (strcmp(pszFileName, "PRINT") == 0)
        printf("[%c]-%s\r\n", cLevel, szMsg);

    if (GLog.IsThreadRun())
        GLog.PushLog_Hour(pszFileName, "%s", stLine.c_str());
    else
        GLog.WriteLog(pszFileName, "%s", stLine.c_str());
}

int LogTrace(const char* pszFileName, const char* pszFormat, ...)
{
    if (!g_bTraceLog || !pszFileName)
        return 0;
    std::lock_guard<std::mutex> lock(GLock_LogTrace);
    if (!GpLogPrint)
        return 0;
    char szMsg[8191];
    if (pszFormat) {
        va_list ap;
        va_start(ap, pszFormat);
        vsnprintf(szMsg, sizeof szMsg, pszFormat, ap);
        va_end(ap);
    } else {
        szMsg[0] = '\0';
    }
    GpLogPrint->WriteLog(pszFileName, "%s", szMsg);
    return 0;
}

int LogSave2To(const char* pszRoot, const char* debug_msg, const char* debug_data, const char* debug_Ext)
{
    TLogTime t = GetLocalLogTime();
    char szPath[1024];
    snprintf(szPath, sizeof szPath, "%s/%04d%02d%02d.%s", pszRoot ? pszRoot : "", t.nYear, t.nMonth, t.nDay,
             debug_Ext ? debug_Ext : "");

    // At most 1999 characters, the CR LF always kept.
    char szLine[2000];
    int n = snprintf(szLine, sizeof szLine - 2, "%04d/%02d/%02d/%02d-%02d-%02d-%03d:%s%s", t.nYear, t.nMonth, t.nDay,
                     t.nHour, t.nMinute, t.nSecond, t.nMilliSecond, debug_msg ? debug_msg : "",
                     debug_data ? debug_data : "");
    size_t nLen = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof szLine - 3);
    memcpy(szLine + nLen, "\r\n", 2);
    nLen += 2;

    FILE* fp = fopen(szPath, "a");
    if (!fp)
        return 0;
    fwrite(szLine, 1, nLen, fp);
    fclose(fp);
    return 1;
}

int LogSave2(const char* debug_msg, const char* debug_data, const char* debug_Ext)
{
    return LogSave2To(PATH_LOG_ROOT, debug_msg, debug_data, debug_Ext);
}

void WriteLogInit(const char* logPath)
{
    snprintf(g_logPath, sizeof g_logPath, "%s", logPath ? logPath : "");
}

namespace {

// Creates every folder up to the last "/"; 0 at the first one that cannot be made.
int WriteLogMakeDirectory(const char* pszPath)
{
    const size_t kMaxComponent = 511;
    std::string stPath = pszPath;
    size_t nComponent = 0;
    for (size_t i = 0; i < stPath.size(); ++i) {
        if (stPath[i] != '/')
            continue;
        size_t nLen = i - nComponent;
        nComponent = i + 1;
        if (nLen == 0)
            continue;
        if (nLen > kMaxComponent)
            return 0;
        if (mkdir(stPath.substr(0, i).c_str(), 0777) != 0 && errno != EEXIST)
            return 0;
    }
    return 1;
}

}  // namespace

int WriteLog(const char* ext, const char* format, ...)
{
    char szMsg[2048];
    int n = -1;
    if (format) {
        va_list ap;
        va_start(ap, format);
        n = vsnprintf(szMsg, sizeof szMsg, format, ap);
        va_end(ap);
    }
    if (n < 0 || static_cast<size_t>(n) >= sizeof szMsg) {
        if (n < 0)
            szMsg[0] = '\0';
        size_t nLen = strlen(szMsg);
        size_t nAt = std::min(nLen, sizeof szMsg - 5);
        memcpy(szMsg + nAt, " ...", 5);
    }

    TLogTime t = GetLocalLogTime();
    char szPath[1024];
    snprintf(szPath, sizeof szPath, "%s/%04d.%02d.%02d/%s.%02d.log", g_logPath, t.nYear, t.nMonth, t.nDay,
             ext ? ext : "null", t.nHour);
    if (!WriteLogMakeDirectory(szPath))
        return -1;

    char szStamp[32];
    snprintf(szStamp, sizeof szStamp, "%02d/%02d/%02d %02d:%02d:%02d:%03d", t.nYear % 100, t.nMonth, t.nDay, t.nHour,
             t.nMinute, t.nSecond, t.nMilliSecond);

    FILE* fp = fopen(szPath, "a");
    if (!fp)
        return -1;
    const char* pszText = szMsg;
    if (strncmp(pszText, "\r\n", 2) == 0)
        fprintf(fp, "\r\n[%s] %s\r\n", szStamp, pszText + 2);
    else if (pszText[0] == '\n')
        fprintf(fp, "\r\n[%s] %s\r\n", szStamp, pszText + 1);
    else
        fprintf(fp, "[%s] %s\r\n", szStamp, pszText);
    fclose(fp);
    return 0;
}
