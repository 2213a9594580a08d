// Logging front ends shared by the programs.
//
// Set-up (what a program's log configuration calls once, before its worker threads start):
//     SetSipLogSwitch(...);   SetTraceLogSwitch(...);      // from the program's settings
//     if (LogStart(szLogFolder, nLogDeleteDay) != LOG_START_OK) { ...report and exit... }
//     WriteLogInit(PATH_LOG_ROOT);
// and, in the end sequence, LogStop(bounded time) so queued lines reach their files.
//
// LogPrintf(level, kind, function, line, format, ...): root/YYYYMMDD/kind/kind_HH.log,
//   "HH:MM:SS:mmm-[L][line\t][function\t]-message\r\n", L from "EWIDT" (5 or more: E).
//   Kind "PRINT" is also echoed to standard output; kinds "SIP" and "IPKTS" are written only
//   while the SIP log switch is on. Queued while the log queue runs, else written at once
//   (before LogStart the root is the queue's default, /usr/talvero/log/).
// LogTrace(kind, format, ...): root/YYYYMMDD/kind/kind_HH.log via GpLogPrint,
//   "HH:MM:SS.mmm-message\r\n", only while the trace switch is on (kinds "TRACE", "TRACE_THREAD").
// LogSave2(msg, data, ext): /usr/talvero/log/YYYYMMDD.ext, "YYYY/MM/DD/hh-mm-ss-mmm:msgdata\r\n".
// WriteLog(ext, format, ...): g_logPath/YYYY.MM.DD/ext.HH.log, "[YY/MM/DD hh:mm:ss:mmm] message\r\n".
//
// A composed message is only ever passed on as the argument of "%s": a "%" inside a message
// is written unchanged.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "FileLog.h"
#include "TalveroLogQueue.h"

// The process's log queue and trace logger. GLog lives until the process ends (it is never
// destroyed, so threads that still log during exit stay safe). GpLogPrint is created by LogStart.
extern CTalveroLogQueue& GLog;
extern CFileLog* GpLogPrint;
extern std::mutex GLock_LogPrintf;
extern std::mutex GLock_LogTrace;
extern char g_logPath[512];  // root of WriteLog(ext, ...)

// Switches the configuration sets: the "SIP"/"IPKTS" logs (default off) and the trace log
// (default on).
void SetSipLogSwitch(bool bOn);
bool GetSipLogSwitch();
void SetTraceLogSwitch(bool bOn);
bool GetTraceLogSwitch();

enum {
    LOG_START_OK = 0,
    LOG_START_QUEUE_FAIL = 1,    // the log queue did not start
    LOG_START_FILELOG_FAIL = 2,  // the trace logger could not be set up
};
// Configures GLog (handler Sonmar_LogHandler, root, retention days, 100 files, debug log off,
// queue "LogQueue" with its own outputs off), starts it, and creates or re-roots GpLogPrint
// (file output on, console off). May be called again to move the root.
int LogStart(const std::string& stRoot, int nDeleteDay);
// Writes what is queued and ends the log threads; later lines are written at once.
bool LogStop(std::chrono::milliseconds timeout);

// The log queue's handler: appends the line to its file.
void Sonmar_LogHandler(CTalveroLogQueue::TLOG_DATA* pData);

void LogPrintf(int nCode, const char* pszFileName, const char* pszFuncName, int nLine, const char* pszFormat, ...)
    __attribute__((format(printf, 5, 6)));
int LogTrace(const char* pszFileName, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
// 1 when written, 0 when the file cannot be opened.
int LogSave2(const char* debug_msg, const char* debug_data, const char* debug_Ext);
// LogSave2 below another root (tests).
int LogSave2To(const char* pszRoot, const char* debug_msg, const char* debug_data, const char* debug_Ext);

void WriteLogInit(const char* logPath);
// 0 when written, -1 when the folder or file cannot be made.
int WriteLog(const char* ext, const char* format, ...) __attribute__((format(printf, 2, 3)));
