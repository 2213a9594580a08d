// Database access of the core: connections with the configured parameters, statements with
// text parameters, one retry after a lost connection is reset.
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core_internal.h"
#include "dbsettings.h"
#include "logging.h"

// Loads the settings file and copies each value into the global connection fields that ZelkConnect
// reads. If loading fails, only the reason is logged, and whatever tSettings holds is still
// copied. Run this before the first connect, or ZelkConnect sees the fields as they were.
void SetConnectionParams()
{
    TDbSettings tSettings;
    std::string stError;
    if (LoadDbSettings(tSettings, stError) != DB_SETTINGS_OK)
        LogPrintf(0, "PRINT", __func__, __LINE__, "Database settings file ignored: %s", stError.c_str());
    CopyField(pghost, tSettings.stHost);
    CopyField(pgport, tSettings.stPort);
    CopyField(pgoptions, tSettings.stOptions);
    CopyField(dbname, tSettings.stDbName);
    CopyField(pguser, tSettings.stUser);
    CopyField(pgpass, tSettings.stPassword);
}

// Builds the parameters from the global fields on every call, so a change made by
// SetConnectionParams takes effect at the next connect. A PGconn is returned even when the connect
// fails. Callers check PQstatus and must call PQfinish on every path. The final 0 (expand_dbname)
// keeps libpq from reading dbname as a connection string.
PGconn* ZelkConnect()
{
    TDbSettings tSettings;
    tSettings.stHost = pghost;
    tSettings.stPort = pgport;
    tSettings.stOptions = pgoptions;
    tSettings.stDbName = dbname;
    tSettings.stUser = pguser;
    tSettings.stPassword = pgpass;
    CDbConnParams params(tSettings);
    return PQconnectdbParams(params.Keywords(), params.Values(), 0);
}

bool ZelkResultOk(const PGresult* res)
{
    // A null result counts as a failure, the same as any status other than COMMAND_OK and
    // TUPLES_OK.
    if (!res)
        return false;
    ExecStatusType st = PQresultStatus(res);
    return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
}

static PGresult* ExecOnce(PGconn* pConn, const std::string& stmt, const std::vector<std::string>& params)
{
    // The pointers point into the caller's strings, so params must outlive the PQexecParams call.
    // Passing null types, lengths and formats sends every value as text and lets the server infer
    // the types.
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params)
        values.push_back(p.c_str());
    return PQexecParams(pConn, stmt.c_str(), static_cast<int>(values.size()), nullptr,
                        values.empty() ? nullptr : values.data(), nullptr, nullptr, 0);
}

PGresult* ZelkExec(PGconn* pConn, const std::string& stmt, const std::vector<std::string>& params)
{
    if (!pConn)
        return nullptr;
    PGresult* res = ExecOnce(pConn, stmt, params);
    // The statement is retried only when it failed and the connection itself is bad. An SQL error
    // on a good connection comes back as it is, without a retry. There is at most one reset and
    // one second attempt per call.
    if (!ZelkResultOk(res) && PQstatus(pConn) == CONNECTION_BAD) {
        // The server went away (restart, dropped socket): reconnect once and try again.
        PQclear(res);
        PQreset(pConn);
        LogPrintf(1, "PRINT", __func__, __LINE__, "Database connection reset. Status[%s]",
                  PQstatus(pConn) == CONNECTION_OK ? "OK" : "BAD");
        res = ExecOnce(pConn, stmt, params);
    }
    return res;
}

bool ZelkQuery(PGconn* pConn, const char* pszSql, const std::vector<std::string>& params, TDbRows& rows)
{
    // Cleared first, so a caller sees no rows after any failure.
    rows.clear();
    PGresult* res = ZelkExec(pConn, pszSql, params);
    // Only TUPLES_OK counts here, so a statement that returns no result set makes this false even
    // when it succeeded.
    if (!res || PQresultStatus(res) != PGRES_TUPLES_OK) {
        PQclear(res);
        return false;
    }
    int nRows = PQntuples(res), nCols = PQnfields(res);
    rows.reserve(nRows);
    for (int r = 0; r < nRows; ++r) {
        std::vector<std::string> row;
        row.reserve(nCols);
        for (int c = 0; c < nCols; ++c)
            row.emplace_back(PQgetvalue(res, r, c), PQgetlength(res, r, c));
        rows.push_back(std::move(row));
    }
    PQclear(res);
    return true;
}

bool ZelkQuery(PGconn* pConn, const char* pszSql, TDbRows& rows)
{
    return ZelkQuery(pConn, pszSql, {}, rows);
}

int LeadingInt(const std::string& v)
{
    errno = 0;
    // Only the leading decimal digits count: "90s" gives 90, while "abc" and an out-of-range value
    // give 0.
    long n = strtol(v.c_str(), nullptr, 10);
    if (errno == ERANGE || n > INT_MAX || n < INT_MIN)
        return 0;
    return static_cast<int>(n);
}

void LogFieldCut(const char* pszFunc, const char* pszField, const std::string& stValue, size_t nWidth)
{
    // nWidth - 1 is shown because the buffer also holds the terminating NUL. The full uncut value
    // is logged.
    LogPrintf(1, "PRINT", pszFunc, __LINE__, "Value too long for %s (%zu > %zu), cut: [%s]", pszField,
              stValue.size(), nWidth - 1, stValue.c_str());
}
