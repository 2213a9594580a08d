#include "dbsettings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "regmap.h"

namespace {

void TakeFromFile(CRegMap& map, const char* pszKey, std::string& stField)
{
    std::string stValue;
    if (map.GetValue("DATABASE", pszKey, stValue) == 0 && !stValue.empty())
        stField = stValue;
}

void TakeFromEnv(const char* pszName, std::string& stField)
{
    const char* pszValue = getenv(pszName);
    if (pszValue && *pszValue)
        stField = pszValue;
}

// The file's content; DB_SETTINGS_OK also when there is no file.
int ReadConfFile(TDbSettings& tSettings, std::string& stError, const char* pszConfPath)
{
    int fd = open(pszConfPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return DB_SETTINGS_OK;
        stError = std::string("cannot open ") + pszConfPath + ": " + strerror(errno);
        return DB_SETTINGS_UNREADABLE;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        stError = std::string(pszConfPath) + " is not a regular file";
        return DB_SETTINGS_UNREADABLE;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        close(fd);
        stError = std::string("refusing ") + pszConfPath + ": it belongs to user " + std::to_string(st.st_uid) +
                  ", not to root";
        return DB_SETTINGS_REFUSED;
    }
    if (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) {
        close(fd);
        char szMode[8];
        snprintf(szMode, sizeof szMode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        stError = std::string("refusing ") + pszConfPath + ": mode " + szMode +
                  " lets group or others read or change the database password; make it 0600";
        return DB_SETTINGS_REFUSED;
    }

    // Read the very file checked above, not whatever the path names by now.
    CRegMap map(REGMAP_MAGIC_KEY, REGMAP_DELIMITER);
    std::string stFdPath = "/proc/self/fd/" + std::to_string(fd);
    int nRead = (map.SetFile(stFdPath) == 0) ? map.ReadRegistry() : -1;
    close(fd);
    if (nRead != 0) {
        stError = std::string("cannot read ") + pszConfPath;
        return DB_SETTINGS_UNREADABLE;
    }
    TakeFromFile(map, "host", tSettings.stHost);
    TakeFromFile(map, "port", tSettings.stPort);
    TakeFromFile(map, "dbname", tSettings.stDbName);
    TakeFromFile(map, "user", tSettings.stUser);
    TakeFromFile(map, "passwd", tSettings.stPassword);
    return DB_SETTINGS_OK;
}

void AppendQuoted(std::string& stOut, const char* pszKey, const std::string& stValue)
{
    if (!stOut.empty())
        stOut += ' ';
    stOut += pszKey;
    stOut += "='";
    for (char c : stValue) {
        if (c == '\'' || c == '\\')
            stOut += '\\';
        stOut += c;
    }
    stOut += '\'';
}

}  // namespace

int LoadDbSettings(TDbSettings& tSettings, std::string& stError, const char* pszConfPath)
{
    tSettings = TDbSettings();
    stError.clear();
    int nResult = pszConfPath ? ReadConfFile(tSettings, stError, pszConfPath) : DB_SETTINGS_OK;
    if (nResult != DB_SETTINGS_OK)
        tSettings = TDbSettings();  // nothing half-read from a refused file
    TakeFromEnv("PGHOST", tSettings.stHost);
    TakeFromEnv("PGPORT", tSettings.stPort);
    TakeFromEnv("PGDATABASE", tSettings.stDbName);
    TakeFromEnv("PGUSER", tSettings.stUser);
    TakeFromEnv("PGPASSWORD", tSettings.stPassword);
    return nResult;
}

std::string DescribeForLog(const TDbSettings& tSettings)
{
    std::string stOut = "host=" + tSettings.stHost + " port=" + tSettings.stPort;
    if (!tSettings.stOptions.empty())
        stOut += " options=" + tSettings.stOptions;
    stOut += " dbname=" + tSettings.stDbName + " user=" + tSettings.stUser + " password=********";
    return stOut;
}

std::string MakeConnInfo(const TDbSettings& tSettings, int nConnectTimeoutSec)
{
    std::string stOut;
    AppendQuoted(stOut, "host", tSettings.stHost);
    AppendQuoted(stOut, "port", tSettings.stPort);
    if (!tSettings.stOptions.empty())
        AppendQuoted(stOut, "options", tSettings.stOptions);
    AppendQuoted(stOut, "dbname", tSettings.stDbName);
    AppendQuoted(stOut, "user", tSettings.stUser);
    AppendQuoted(stOut, "password", tSettings.stPassword);
    AppendQuoted(stOut, "connect_timeout", std::to_string(nConnectTimeoutSec));
    return stOut;
}

CDbConnParams::CDbConnParams(const TDbSettings& tSettings, int nConnectTimeoutSec)
{
    auto add = [this](const char* pszKey, const std::string& stValue) {
        m_Keys.emplace_back(pszKey);
        m_Vals.push_back(stValue);
    };
    add("host", tSettings.stHost);
    add("port", tSettings.stPort);
    if (!tSettings.stOptions.empty())
        add("options", tSettings.stOptions);
    add("dbname", tSettings.stDbName);
    add("user", tSettings.stUser);
    add("password", tSettings.stPassword);
    add("connect_timeout", std::to_string(nConnectTimeoutSec));
    for (size_t i = 0; i < m_Keys.size(); ++i) {
        m_Keywords.push_back(m_Keys[i].c_str());
        m_Values.push_back(m_Vals[i].c_str());
    }
    m_Keywords.push_back(nullptr);
    m_Values.push_back(nullptr);
}
