// FileRelay's records and process-wide objects. Every module of the relay includes this.
#pragma once

#include <libpq-fe.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QueueThread.h"
#include "TalveroLogQueue.h"
#include "logging.h"  // GLog, the process's one log queue

inline constexpr int MAX_FTP_INFO = 255;  // destinations held from one load of sm_ftp_info

// One row of sm_ftp_info. Each field holds text of at most its given length and the
// terminator; a row with a longer value is refused as a whole rather than cut (a cut password
// or system id would be wrong).
struct TDB_FTPInfo {
    char szR_SYS_ID[10 + 1];
    char szR_FTP_IP[30 + 1];
    char szR_FTP_USER[20 + 1];
    char szR_FTP_PASS[20 + 1];
    char szR_FTP_PORT[10 + 1];
    char szR_FTP_PROTOCOL[20 + 1];
    char szR_CHECK_TYPE[5 + 1];
    char szR_M_DAY[5 + 1];
    char szR_M_TIME[5 + 1];
    char szR_W_NUM[5 + 1];
    char szR_W_TIME[5 + 1];
    char szR_D_TIME[5 + 1];
    char szR_CHECK_TERM[10 + 1];
};

// One recording to send.
struct TFTPSendFileInfo {
    char szREC_DATE[8 + 1];    // YYYYMMDD
    char szREC_TIME[6 + 1];    // hhmmss
    char szFILE_NAME[100 + 1];
};

struct TConfig {
    char szLogFolder[256];
    int nLogDeleteDay;
    int nIsLogConsolePrint;
};

// The one database connection. Every use (queries of the worker, statements of the queue,
// status checks and replacement by the connection thread) holds LockPGConn.
struct TGlobalVariable {
    PGconn* pPGConn = nullptr;
    std::mutex LockPGConn;
};

struct ThreadVariable {
    std::thread hHandle;
    bool bThreadStop = false;
};

struct TThreadList {
    ThreadVariable FileRelay;
    ThreadVariable DBConnection;
};

// A statement for the queue: the SQL with $n placeholders and its parameter values.
struct TDBExecItem {
    std::string stQuery;
    std::vector<std::string> vParams;
};

extern TGlobalVariable GV;
extern TConfig GConfig;
extern TThreadList GThreadList;
extern CQueueThread<TDBExecItem> GDBExecQueue;
extern TDB_FTPInfo GDBFTPInfo[MAX_FTP_INFO];
