#include "tvpostgres.h"

#include <cstdio>
#include <cstring>

namespace {

const char kQueryFailed[] = "PGRES_FATAL_ERROR in Executing Query";

// Connections abandoned in forked children stay referenced until the process ends; the
// list itself is never destroyed, so no exit-time check reports them as leaks.
std::vector<PGconn*>& Abandoned()
{
    static auto* tList = new std::vector<PGconn*>;
    return *tList;
}

}  // namespace

CDAPostgres::CDAPostgres(int) {}

CDAPostgres::~CDAPostgres()
{
    CleanupDatabase();
}

CDAPostgres& CDAPostgres::SetHost(const std::string& s) { m_strHost = s; return *this; }
CDAPostgres& CDAPostgres::SetHost(const char* s) { m_strHost = s ? s : ""; return *this; }
CDAPostgres& CDAPostgres::SetPort(const std::string& s) { m_strPort = s; return *this; }
CDAPostgres& CDAPostgres::SetPort(const char* s) { m_strPort = s ? s : ""; return *this; }
CDAPostgres& CDAPostgres::SetPort(int n) { m_strPort = std::to_string(n); return *this; }
CDAPostgres& CDAPostgres::SetUser(const std::string& s) { m_strLogin = s; return *this; }
CDAPostgres& CDAPostgres::SetUser(const char* s) { m_strLogin = s ? s : ""; return *this; }
CDAPostgres& CDAPostgres::SetPassword(const std::string& s) { m_strPasswd = s; return *this; }
CDAPostgres& CDAPostgres::SetPassword(const char* s) { m_strPasswd = s ? s : ""; return *this; }
CDAPostgres& CDAPostgres::SetDatabase(const std::string& s) { m_strDBName = s; return *this; }
CDAPostgres& CDAPostgres::SetDatabase(const char* s) { m_strDBName = s ? s : ""; return *this; }
CDAPostgres& CDAPostgres::SetOptions(const std::string& s) { m_strOption = s; return *this; }
CDAPostgres& CDAPostgres::SetOptions(const char* s) { m_strOption = s ? s : ""; return *this; }
CDAPostgres& CDAPostgres::SetOther(const std::string& s) { m_strOther = s; return *this; }
CDAPostgres& CDAPostgres::SetOther(const char* s) { m_strOther = s ? s : ""; return *this; }

CDAPostgres& CDAPostgres::SetDBLogin(const std::string& strHost, const std::string& strPort,
                                     const std::string& strLogin, const std::string& strPasswd,
                                     const std::string& strDBName, const std::string& strOption,
                                     const std::string& strOther)
{
    m_strHost = strHost;
    m_strPort = strPort;
    m_strLogin = strLogin;
    m_strPasswd = strPasswd;
    m_strDBName = strDBName;
    m_strOption = strOption;
    m_strOther = strOther;
    return *this;
}

void CDAPostgres::SetMessage(const char* pszText)
{
    snprintf(m_cpMsg, sizeof m_cpMsg, "%s", pszText ? pszText : "");
}

int CDAPostgres::Connect()
{
    if (m_upConnect)
        Disconnect();

    // Empty settings are left out so the client library's defaults apply, as with a null
    // argument to the login call. The time-out keeps an unanswering host from blocking us.
    const std::string strTimeout = std::to_string(DB_CONNECT_TIMEOUT_SECONDS);
    const char* pszKeys[8];
    const char* pszValues[8];
    int n = 0;
    auto add = [&](const char* pszKey, const std::string& strValue) {
        if (!strValue.empty()) {
            pszKeys[n] = pszKey;
            pszValues[n] = strValue.c_str();
            ++n;
        }
    };
    add("host", m_strHost);
    add("port", m_strPort);
    add("options", m_strOption);
    add("dbname", m_strDBName);
    add("user", m_strLogin);
    add("password", m_strPasswd);
    add("connect_timeout", strTimeout);
    pszKeys[n] = nullptr;
    pszValues[n] = nullptr;

    m_upConnect = PQconnectdbParams(pszKeys, pszValues, 0);
    m_eConnState = m_upConnect ? PQstatus(m_upConnect) : CONNECTION_BAD;
    if (m_eConnState == CONNECTION_BAD) {
        SetMessage(m_upConnect ? PQerrorMessage(m_upConnect) : "out of memory");
        if (m_upConnect)
            PQfinish(m_upConnect);
        m_upConnect = nullptr;
        return DB_NOT_CONNECTED;
    }
    return DB_SUCCESS;
}

int CDAPostgres::IsConnected() const
{
    if (m_upConnect && PQstatus(m_upConnect) != CONNECTION_BAD)
        return DB_SUCCESS;
    return DB_NOT_CONNECTED;
}

void CDAPostgres::Disconnect()
{
    ClearResult();
    if (m_upConnect) {
        PQfinish(m_upConnect);
        m_upConnect = nullptr;
    }
}

void CDAPostgres::AbandonConnection()
{
    if (m_upResult) {
        PQclear(m_upResult);  // local memory only
        m_upResult = nullptr;
    }
    m_nMaxRow = 0;
    m_nCurrentRow = 0;
    if (m_upConnect) {
        Abandoned().push_back(m_upConnect);
        m_upConnect = nullptr;
    }
}

int CDAPostgres::TakeResult(PGresult* upResult)
{
    m_eExecState = upResult ? PQresultStatus(upResult) : PGRES_FATAL_ERROR;
    switch (m_eExecState) {
    case PGRES_COMMAND_OK:
        m_upResult = upResult;
        return DB_SUCCESS;
    case PGRES_TUPLES_OK: {
        m_upResult = upResult;
        int nColumns = PQnfields(upResult);
        m_nHeaderCnt = nColumns;
        for (int n = 0; n < nColumns; ++n) {
            auto it = m_tHeader.find(n);
            if (it == m_tHeader.end() || !it->second)
                continue;
            const char* pszName = PQfname(upResult, n);
            it->second->SetFieldType(static_cast<int>(PQftype(upResult, n)));
            it->second->SetData(pszName, static_cast<int>(strlen(pszName)));
        }
        return DB_SUCCESS;
    }
    default:
        SetMessage(kQueryFailed);
        if (upResult)
            PQclear(upResult);
        return DB_QUERY_FAILED;
    }
}

int CDAPostgres::ExecQuery(const std::string& strQuery)
{
    return ExecQuery(strQuery.c_str());
}

int CDAPostgres::ExecQuery(const char* pszQuery)
{
    ClearResult();
    if (!m_upConnect || !pszQuery) {
        SetMessage(kQueryFailed);
        m_eExecState = PGRES_FATAL_ERROR;
        return DB_QUERY_FAILED;
    }
    return TakeResult(PQexec(m_upConnect, pszQuery));
}

int CDAPostgres::ExecParams(const std::string& strQuery, const std::vector<std::string>& tParams)
{
    ClearResult();
    if (!m_upConnect) {
        SetMessage(kQueryFailed);
        m_eExecState = PGRES_FATAL_ERROR;
        return DB_QUERY_FAILED;
    }
    std::vector<const char*> tValues;
    tValues.reserve(tParams.size());
    for (const auto& s : tParams)
        tValues.push_back(s.c_str());
    return TakeResult(PQexecParams(m_upConnect, strQuery.c_str(), static_cast<int>(tValues.size()), nullptr,
                                   tValues.data(), nullptr, nullptr, 0));
}

int CDAPostgres::AddField(int nPos, CDBData* pData)
{
    if (!pData || m_tField.count(nPos))
        return -1;
    m_tField[nPos] = pData;
    ++m_nFieldCnt;
    return nPos;
}

int CDAPostgres::AddHeader(int nPos, CDBData* pData)
{
    if (!pData || m_tHeader.count(nPos))
        return -1;
    m_tHeader[nPos] = pData;
    ++m_nHeaderCnt;
    return nPos;
}

CDBData* CDAPostgres::GetField(int nPos) const
{
    auto it = m_tField.find(nPos);
    return it == m_tField.end() ? nullptr : it->second;
}

CDBData* CDAPostgres::GetHeader(int nPos) const
{
    auto it = m_tHeader.find(nPos);
    return it == m_tHeader.end() ? nullptr : it->second;
}

int CDAPostgres::ResetField(int nPos)
{
    CDBData* p = GetField(nPos);
    if (!p)
        return -1;
    p->ResetData();
    return 0;
}

int CDAPostgres::ResetHeader(int nPos)
{
    CDBData* p = GetHeader(nPos);
    if (!p)
        return -1;
    p->ResetData();
    return 0;
}

int CDAPostgres::FindHeader(const std::string& strName) const
{
    if (strName.empty())
        return -1;
    for (const auto& [nPos, pData] : m_tHeader) {
        const char* pszText = pData ? static_cast<char*>(*pData) : nullptr;
        if (pszText && strName == pszText)
            return nPos;
    }
    return -1;
}

int CDAPostgres::GetNextRow(int)
{
    if (!m_upResult)
        return DB_NO_MORE_ROWS;
    if (m_nMaxRow == 0)
        m_nMaxRow = PQntuples(m_upResult);
    if (m_nCurrentRow >= m_nMaxRow)
        return DB_NO_MORE_ROWS;
    int nColumns = PQnfields(m_upResult);
    m_nFieldCnt = nColumns;
    for (int n = 0; n < nColumns; ++n) {
        auto it = m_tField.find(n);
        if (it == m_tField.end() || !it->second)
            continue;
        it->second->SetFieldType(static_cast<int>(PQftype(m_upResult, n)));
        it->second->SetData(PQgetvalue(m_upResult, m_nCurrentRow, n), PQgetlength(m_upResult, m_nCurrentRow, n));
    }
    ++m_nCurrentRow;
    return DB_SUCCESS;
}

void CDAPostgres::ClearResult()
{
    if (m_upResult) {
        PQclear(m_upResult);
        m_upResult = nullptr;
    }
    m_nMaxRow = 0;
    m_nCurrentRow = 0;
}

int CDAPostgres::UseDatabase(const std::string& strName)
{
    return ExecQuery("use " + strName);
}

int CDAPostgres::SetNonAutoCommitMode()
{
    return ExecQuery("set chained on");
}

int CDAPostgres::BeginTransaction()
{
    return ExecQuery("begin transaction");
}

int CDAPostgres::Commit()
{
    return ExecQuery("commit");
}

int CDAPostgres::Rollback()
{
    return ExecQuery("rollback");
}

void CDAPostgres::CleanupDatabase()
{
    if (m_upConnect)
        Disconnect();
    else
        ClearResult();
}
