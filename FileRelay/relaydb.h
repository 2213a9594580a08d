// The relay's one database connection: the connection thread that opens and reopens it, the
// statement queue's handler, and the query call of the worker. Every use holds
// GV.LockPGConn, so no two threads ever use the connection at once; a replaced connection
// is closed only once nobody uses it.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

#include "FileRelay.h"

struct TPGResultDeleter {
    void operator()(PGresult* p) const { PQclear(p); }
};
typedef std::unique_ptr<PGresult, TPGResultDeleter> TPGResult;

// libpq's name of a connection status ("UNKNOWN" for any other value).
const char* ConnStatusName(int nStatus);

// Opens a connection with the configured settings (the password is never logged).
PGconn* DBConnect();
// Puts a new connection in place of the current one and closes the old one. A new connection
// that works first runs the statements held since the old one was lost.
void DBReplaceConnection(PGconn* pNew);
// Status of the current connection (CONNECTION_BAD when there is none).
ConnStatusType DBStatus();

// Runs one statement with its parameters on the connection. Returns the result when its
// status is the expected one; otherwise null and the error text in stError.
TPGResult DBExecParams(const std::string& stQuery, const std::vector<std::string>& vParams,
                       ExecStatusType eExpected, std::string& stError);

// The connection thread: connect, then check every second and reconnect when broken.
void Sonmar_Thread_DBConnection();

// The statement queue's handler: runs the statement and logs a failure. A statement that
// finds the connection lost is held and runs on the next connection.
void Sonmar_Handler_Exec(TDBExecItem* pItem);

// Queues a statement (logged "Query[...]").
void DBQueueStatement(const std::string& stQuery, const std::vector<std::string>& vParams);

// A statement and its parameters as one log text.
std::string StatementText(const std::string& stQuery, const std::vector<std::string>& vParams);
