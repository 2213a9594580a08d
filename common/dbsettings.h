// Database connection settings of the programs.
//
// Built-in values: host "localhost", port "5432", no options, database "sonmar", user
// "postgres", password "wintolve384". Overridden, in this order, by
//   1. /usr/talvero/conf/db.conf (CRegMap format, section [DATABASE], keys host, port,
//      dbname, user, passwd; passwd stored scrambled). The file must belong to root (or the
//      running user) and must be neither readable nor writable by group or others;
//      otherwise it is refused and ignored.
//   2. the standard PGHOST, PGPORT, PGDATABASE, PGUSER, PGPASSWORD variables (when not empty).
// The password never appears in DescribeForLog; log only that.
#pragma once

#include <string>
#include <vector>

#include "paths.h"

struct TDbSettings {
    std::string stHost = "localhost";
    std::string stPort = "5432";
    std::string stOptions;
    std::string stDbName = "sonmar";
    std::string stUser = "postgres";
    std::string stPassword = "wintolve384";
};

inline constexpr int DB_CONNECT_TIMEOUT_SEC = 10;

enum {
    DB_SETTINGS_OK = 0,
    DB_SETTINGS_REFUSED = -1,     // the file is open to group or others, or owned by someone else
    DB_SETTINGS_UNREADABLE = -2,  // the file exists but cannot be read
};

// Fills tSettings (built-in values, then the file, then the environment). On a result other
// than DB_SETTINGS_OK, stError says why and the file was ignored; the rest still applies.
int LoadDbSettings(TDbSettings& tSettings, std::string& stError, const char* pszConfPath = PATH_DB_CONF);

// "host=... port=... dbname=... user=... password=********" (options when set).
std::string DescribeForLog(const TDbSettings& tSettings);

// A libpq conninfo string with every value quoted (for PQconnectdb).
std::string MakeConnInfo(const TDbSettings& tSettings, int nConnectTimeoutSec = DB_CONNECT_TIMEOUT_SEC);

// Keyword and value arrays for PQconnectdbParams(Keywords(), Values(), 0). The arrays point
// into the object, so it is neither copied nor moved.
class CDbConnParams {
public:
    explicit CDbConnParams(const TDbSettings& tSettings, int nConnectTimeoutSec = DB_CONNECT_TIMEOUT_SEC);
    CDbConnParams(const CDbConnParams&) = delete;
    CDbConnParams& operator=(const CDbConnParams&) = delete;

    const char* const* Keywords() const { return m_Keywords.data(); }
    const char* const* Values() const { return m_Values.data(); }
    size_t Size() const { return m_Keys.size(); }

private:
    std::vector<std::string> m_Keys;
    std::vector<std::string> m_Vals;
    std::vector<const char*> m_Keywords;
    std::vector<const char*> m_Values;
};
