/*
 * Defines the shared objects FileRelay.h declares; GConfig starts zeroed.
 */
#include "FileRelay.h"

TGlobalVariable GV;
TConfig GConfig = {"", 0, 0};
TThreadList GThreadList;
CQueueThread<TDBExecItem> GDBExecQueue;
TDB_FTPInfo GDBFTPInfo[MAX_FTP_INFO];
