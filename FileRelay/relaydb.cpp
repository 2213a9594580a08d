#include "relaydb.h"

#include <chrono>
#include <deque>
#include <thread>

#include "dbsettings.h"
#include "relaylog.h"

namespace {

// libpq's error text on one log line.
std::string Trimmed(const char* psz)
{
    std::string st = psz ? psz : "";
    while (!st.empty() && (st.back() == '\n' || st.back() == '\r' || st.back() == ' '))
        st.pop_back();
    for (char& c : st)
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    return st;
}

// Settings of the connection, loaded once by the connection thread before its first use.
TDbSettings g_tDbSettings;

// Queued statements that found the connection lost (marks of files already uploaded, event
// rows), oldest first. They run on the next connection before anyone else may use it, so a
// restart of the database neither loses a mark nor lets the next turn send its file again.
// Guarded by GV.LockPGConn.
std::deque<TDBExecItem> g_tHeld;
const size_t kMaxHeld = 10000;

// Runs a statement on pConn (the caller holds GV.LockPGConn). On failure the error text, and
// bLost when the connection itself is gone rather than the statement refused.
TPGResult ExecLocked(PGconn* pConn, const std::string& stQuery, const std::vector<std::string>& vParams,
                     ExecStatusType eExpected, std::string& stError, bool& bLost)
{
    bLost = false;
    if (!pConn || PQstatus(pConn) != CONNECTION_OK) {
        stError = pConn ? Trimmed(PQerrorMessage(pConn)) : "no connection";
        bLost = true;
        return nullptr;
    }
    std::vector<const char*> vValues;
    vValues.reserve(vParams.size());
    for (const std::string& st : vParams)
        vValues.push_back(st.c_str());
    TPGResult res(PQexecParams(pConn, stQuery.c_str(), static_cast<int>(vValues.size()), nullptr, vValues.data(),
                               nullptr, nullptr, 0));
    if (!res || PQresultStatus(res.get()) != eExpected) {
        stError = Trimmed(PQerrorMessage(pConn));
        bLost = PQstatus(pConn) != CONNECTION_OK;
        return nullptr;
    }
    return res;
}

// Keeps a statement for the next connection (lock held); false when too many wait already.
bool HoldLocked(const TDBExecItem& tItem)
{
    if (g_tHeld.size() >= kMaxHeld)
        return false;
    g_tHeld.push_back(tItem);
    return true;
}

// Runs the held statements on a new connection before it is published (lock held). Stops,
// keeping the rest, when that connection is lost as well.
void RunHeldLocked(PGconn* pConn)
{
    static const char kFunc[] = "Sonmar_Handler_Exec()";
    while (!g_tHeld.empty()) {
        const TDBExecItem& tItem = g_tHeld.front();
        LogPrintf(LOG_KIND_PRINT, "%s: Exec[%s]", kFunc, StatementText(tItem.stQuery, tItem.vParams).c_str());
        std::string stError;
        bool bLost = false;
        if (!ExecLocked(pConn, tItem.stQuery, tItem.vParams, PGRES_COMMAND_OK, stError, bLost)) {
            LogPrintf(LOG_KIND_PRINT, "%s: exec query fail. PGError Msg[%s]", kFunc, stError.c_str());
            if (bLost)
                return;
        }
        g_tHeld.pop_front();
    }
}

}  // namespace

const char* ConnStatusName(int nStatus)
{
    static const char* const kNames[] = {
        "CONNECTION_OK",         "CONNECTION_BAD",      "CONNECTION_STARTED",
        "CONNECTION_MADE",       "CONNECTION_AWAITING_RESPONSE", "CONNECTION_AUTH_OK",
        "CONNECTION_SETENV",     "CONNECTION_SSL_STARTUP", "CONNECTION_NEEDED",
    };
    if (nStatus < 0 || nStatus >= static_cast<int>(sizeof kNames / sizeof kNames[0]))
        return "UNKNOWN";
    return kNames[nStatus];
}

PGconn* DBConnect()
{
    CDbConnParams params(g_tDbSettings);
    return PQconnectdbParams(params.Keywords(), params.Values(), 0);
}

void DBReplaceConnection(PGconn* pNew)
{
    PGconn* pOld;
    {
        std::lock_guard<std::mutex> lock(GV.LockPGConn);
        if (pNew && PQstatus(pNew) == CONNECTION_OK)
            RunHeldLocked(pNew);
        pOld = GV.pPGConn;
        GV.pPGConn = pNew;
    }
    if (pOld)
        PQfinish(pOld);
}

ConnStatusType DBStatus()
{
    std::lock_guard<std::mutex> lock(GV.LockPGConn);
    return GV.pPGConn ? PQstatus(GV.pPGConn) : CONNECTION_BAD;
}

TPGResult DBExecParams(const std::string& stQuery, const std::vector<std::string>& vParams,
                       ExecStatusType eExpected, std::string& stError)
{
    std::lock_guard<std::mutex> lock(GV.LockPGConn);
    bool bLost = false;
    return ExecLocked(GV.pPGConn, stQuery, vParams, eExpected, stError, bLost);
}

std::string StatementText(const std::string& stQuery, const std::vector<std::string>& vParams)
{
    std::string st = stQuery;
    for (size_t i = 0; i < vParams.size(); ++i)
        st += (i == 0 ? " Params[" : "][") + vParams[i];
    if (!vParams.empty())
        st += "]";
    return st;
}

void Sonmar_Thread_DBConnection()
{
    static const char kFunc[] = "Sonmar_Thread_DBConnection()";
    GThreadList.DBConnection.bThreadStop = false;
    std::string stSettingsError;
    if (LoadDbSettings(g_tDbSettings, stSettingsError) != DB_SETTINGS_OK)
        LogPrintf(LOG_KIND_PRINT, "%s: DB settings file ignored. %s", kFunc, stSettingsError.c_str());
    const TDbSettings& tDB = g_tDbSettings;

    LogPrintf(LOG_KIND_PRINT, "%s: Try DB Connection. DBName[%s] User[%s] Port[%s]", kFunc, tDB.stDbName.c_str(),
              tDB.stUser.c_str(), tDB.stPort.c_str());
    DBReplaceConnection(DBConnect());
    ConnStatusType eStatus = DBStatus();
    if (eStatus == CONNECTION_OK)
        LogPrintf(LOG_KIND_PRINT, "%s: DB Connection success", kFunc);
    else
        LogPrintf(LOG_KIND_PRINT, "%s: DB Connection fail. Status [%d:%s]", kFunc, static_cast<int>(eStatus),
                  ConnStatusName(eStatus));

    while (!GThreadList.DBConnection.bThreadStop) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        eStatus = DBStatus();
        if (eStatus == CONNECTION_OK)
            continue;
        LogPrintf(LOG_KIND_PRINT, "%s: DB Connection fail. Status [%d:%s]", kFunc, static_cast<int>(eStatus),
                  ConnStatusName(eStatus));
        LogPrintf(LOG_KIND_PRINT, "%s: Try DB Connection. DBName[%s] User[%s] Port[%s]", kFunc, tDB.stDbName.c_str(),
                  tDB.stUser.c_str(), tDB.stPort.c_str());
        // Connect without the lock, so the other threads are held up only by the swap.
        PGconn* pNew = DBConnect();
        std::string stError = Trimmed(PQerrorMessage(pNew));
        bool bBad = !pNew || PQstatus(pNew) == CONNECTION_BAD;
        DBReplaceConnection(pNew);
        if (bBad) {
            LogPrintf(LOG_KIND_PRINT, "%s: DB Connection fail. PGErrMsg[%s]", kFunc, stError.c_str());
            std::this_thread::sleep_for(std::chrono::seconds(10));
        }
    }
}

void Sonmar_Handler_Exec(TDBExecItem* pItem)
{
    static const char kFunc[] = "Sonmar_Handler_Exec()";
    if (!pItem)
        return;
    LogPrintf(LOG_KIND_PRINT, "%s: Exec[%s]", kFunc, StatementText(pItem->stQuery, pItem->vParams).c_str());
    std::string stError;
    bool bLost = false;
    bool bHeld = false;
    {
        std::lock_guard<std::mutex> lock(GV.LockPGConn);
        if (ExecLocked(GV.pPGConn, pItem->stQuery, pItem->vParams, PGRES_COMMAND_OK, stError, bLost))
            return;
        // Kept under the same lock that saw the connection fail: the reconnection, which
        // takes this lock too, cannot miss it.
        if (bLost)
            bHeld = HoldLocked(*pItem);
    }
    LogPrintf(LOG_KIND_PRINT, "%s: exec query fail. PGError Msg[%s]", kFunc, stError.c_str());
    if (bHeld)
        LogPrintf(LOG_KIND_PRINT, "%s: Connection lost. Statement kept for the next connection", kFunc);
    else if (bLost)
        LogPrintf(LOG_KIND_PRINT, "%s: Connection lost. Statement dropped: %zu statements wait already", kFunc,
                  kMaxHeld);
}

void DBQueueStatement(const std::string& stQuery, const std::vector<std::string>& vParams)
{
    LogPrintf(LOG_KIND_PRINT, "%s: Query[%s]", "DBQueueStatement()", StatementText(stQuery, vParams).c_str());
    GDBExecQueue.PushData(new TDBExecItem{stQuery, vParams});
}
