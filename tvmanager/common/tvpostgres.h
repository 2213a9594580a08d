// CDAPostgres: one PostgreSQL connection of the process manager, its login, the current
// result and the bound value and header objects (CDBData) that receive each row's text.
// Every operation returns one of the codes below; nothing throws.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "dbdata.h"

inline constexpr int DB_SUCCESS = 0;
inline constexpr int DB_NOT_CONNECTED = 0xA0000;
inline constexpr int DB_QUERY_FAILED = 0x80008;
inline constexpr int DB_NO_MORE_ROWS = 0x8000E;

// Seconds a connect may take before it counts as failed.
inline constexpr int DB_CONNECT_TIMEOUT_SECONDS = 5;

typedef std::map<int, CDBData*> TDBField;

class CDAPostgres {
public:
    explicit CDAPostgres(int nMax = 0);
    ~CDAPostgres();
    CDAPostgres(const CDAPostgres&) = delete;
    CDAPostgres& operator=(const CDAPostgres&) = delete;

    CDAPostgres& SetHost(const std::string& s);
    CDAPostgres& SetHost(const char* s);
    CDAPostgres& SetPort(const std::string& s);
    CDAPostgres& SetPort(const char* s);
    CDAPostgres& SetPort(int n);
    CDAPostgres& SetUser(const std::string& s);
    CDAPostgres& SetUser(const char* s);
    CDAPostgres& SetPassword(const std::string& s);
    CDAPostgres& SetPassword(const char* s);
    CDAPostgres& SetDatabase(const std::string& s);
    CDAPostgres& SetDatabase(const char* s);
    CDAPostgres& SetOptions(const std::string& s);
    CDAPostgres& SetOptions(const char* s);
    CDAPostgres& SetOther(const std::string& s);
    CDAPostgres& SetOther(const char* s);
    CDAPostgres& SetDBLogin(const std::string& strHost, const std::string& strPort, const std::string& strLogin,
                            const std::string& strPasswd, const std::string& strDBName,
                            const std::string& strOption, const std::string& strOther);

    int Connect();
    int IsConnected() const;
    void Disconnect();

    int ExecQuery(const std::string& strQuery);
    int ExecQuery(const char* pszQuery);
    // The statement with $1, $2, ... and the values passed separately, for values from outside.
    int ExecParams(const std::string& strQuery, const std::vector<std::string>& tParams);
    int GetColumnCount() const { return m_nHeaderCnt; }

    int AddField(int nPos, CDBData* pData);
    int AddHeader(int nPos, CDBData* pData);
    CDBData* GetField(int nPos) const;
    CDBData* GetHeader(int nPos) const;
    int ResetField(int nPos);
    int ResetHeader(int nPos);
    int FindHeader(const std::string& strName) const;

    int GetNextRow(int nUnused = 0);
    int GetRowCount() const { return m_nMaxRow; }
    void ClearResult();

    const char* PrintError() const { return m_cpMsg; }

    int UseDatabase(const std::string& strName);
    int SetNonAutoCommitMode();
    int BeginTransaction();
    int Commit();
    int Rollback();
    void CleanupDatabase();

    // Forgets a connection inherited across fork without talking to the server over the
    // socket the parent still uses; the connection object is left for the process exit.
    void AbandonConnection();

private:
    int TakeResult(PGresult* upResult);
    void SetMessage(const char* pszText);

    std::string m_strHost;
    std::string m_strPort;
    std::string m_strLogin;
    std::string m_strPasswd;
    std::string m_strDBName;
    std::string m_strOption;
    std::string m_strOther;  // the client library no longer has a tty argument: kept, not sent
    PGconn* m_upConnect = nullptr;
    PGresult* m_upResult = nullptr;
    int m_nFieldCnt = 0;
    int m_nHeaderCnt = 0;
    TDBField m_tField;
    TDBField m_tHeader;
    int m_nMaxRow = 0;
    int m_nCurrentRow = 0;
    ConnStatusType m_eConnState = CONNECTION_BAD;
    ExecStatusType m_eExecState = PGRES_EMPTY_QUERY;
    char m_cpMsg[1024] = {};
};
