#include "relaydb.h"

#include <chrono>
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
    std::vector<const char*> vValues;
    vValues.reserve(vParams.size());
    for (const std::string& st : vParams)
        vValues.push_back(st.c_str());

    std::lock_guard<std::mutex> lock(GV.LockPGConn);
    if (!GV.pPGConn) {
        stError = "no connection";
        return nullptr;
    }
    TPGResult res(PQexecParams(GV.pPGConn, stQuery.c_str(), static_cast<int>(vValues.size()), nullptr,
                               vValues.data(), nullptr, nullptr, 0));
    if (!res || PQresultStatus(res.get()) != eExpected) {
        stError = Trimmed(PQerrorMessage(GV.pPGConn));
        return nullptr;
    }
    return res;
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
    if (!DBExecParams(pItem->stQuery, pItem->vParams, PGRES_COMMAND_OK, stError))
        LogPrintf(LOG_KIND_PRINT, "%s: exec query fail. PGError Msg[%s]", kFunc, stError.c_str());
}

void DBQueueStatement(const std::string& stQuery, const std::vector<std::string>& vParams)
{
    LogPrintf(LOG_KIND_PRINT, "%s: Query[%s]", "DBQueueStatement()", StatementText(stQuery, vParams).c_str());
    GDBExecQueue.PushData(new TDBExecItem{stQuery, vParams});
}
