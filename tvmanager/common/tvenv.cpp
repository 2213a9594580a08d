/*
 * Loads tvdaemon's settings into the global record m_uVariables, which GetEnvVariables hands out
 * by address. LoadEnvironmentFrom first resets the record. It then reads the configuration file
 * into a CRegMap and takes the required DATABASE, BACKUP and MONITOR values in table order,
 * stopping at the first gap with a printed message and -1. Next it needs the host's own address
 * and three check intervals of at least 3 s. Last, a readable second file with an INFO section and
 * a DB_IP value sets nMultiUse to 1 with that host; LoadEnvironment does the same over the fixed
 * paths.
 */
#include "tvenv.h"

#include <cstdio>

#include "paths.h"
#include "regmap.h"
#include "tvutil.h"

// The one settings record of the process; LoadEnvironmentFrom resets and refills it, so a failed
// load keeps the values read before the failing item and defaults after it.
SVariables m_uVariables;

SVariables* GetEnvVariables()
{
    return &m_uVariables;
}

namespace {

// Prints the message, which starts with a newline, and flushes stdout before returning -1, so the
// message is out even if the process ends next.
int Fail(const char* pszMessage)
{
    fputs(pszMessage, stdout);
    fflush(stdout);
    return -1;
}

// The value of the leading decimal digits (0 when there are none), saturating.
unsigned long long LeadingInteger(const std::string& strValue)
{
    unsigned long long n = 0;
    for (char c : strValue) {
        if (c < '0' || c > '9')
            break;
        // Once n passes UINT32_MAX it stops growing, so it stays far below the unsigned long long
        // limit; for example 30s gives 30 and x gives 0.
        n = n > UINT32_MAX ? n : n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
}

// An interval of at least 3 s: 0 and the value, or -1 after the matching message.
int ReadInterval(const CRegMap& reg, const char* pszKey, const char* pszMissing, const char* pszTooSmall,
                 uint32_t& nOut)
{
    std::string strValue;
    if (reg.GetValue("MONITOR", pszKey, strValue) != 0)
        return Fail(pszMissing);
    // Only the leading digits count, so a value below 3, or one with no leading digit, fails as
    // too small.
    unsigned long long n = LeadingInteger(strValue);
    if (n < 3)
        return Fail(pszTooSmall);
    // Clamped to the 32-bit field.
    nOut = n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
    return 0;
}

}  // namespace

int LoadEnvironment()
{
    return LoadEnvironmentFrom(PATH_TVDAEMON_CONF, PATH_DB_INFO_INI);
}

int LoadEnvironmentFrom(const char* pszConfFile, const char* pszDbInfoFile)
{
    m_uVariables = SVariables();
    SVariables& v = m_uVariables;

    CRegMap reg(REGMAP_MAGIC_KEY, '=');
    reg.SetFile(pszConfFile);
    reg.ReadRegistry();  // a missing file fails at the first section below

    struct Required {
        const char* pszSection;
        const char* pszKey;  // null: the section itself
        std::string* pOut;
        const char* pszMessage;
    };
    // The message of the first section or key of the table that is missing; null when all are there.
    auto firstMissing = [&reg](const auto& tTable) -> const char* {
        for (const Required& r : tTable) {
            bool bThere =
                r.pszKey ? reg.GetValue(r.pszSection, r.pszKey, *r.pOut) == 0 : reg.FindHeader(r.pszSection) == 0;
            if (!bThere)
                return r.pszMessage;
        }
        return nullptr;
    };
    // Checked in table order by firstMissing: an entry without a key tests that its section
    // exists, so a missing section reports its own message before any of its keys, and each value
    // found is written through pOut as it is read.
    const Required tRequired[] = {
        {"DATABASE", nullptr, nullptr, "\nno [server] section in configuration"},
        {"DATABASE", "host", &v.strHostname, "\nno host in configuration"},
        {"DATABASE", "port", &v.strPort, "\nno port in configuration"},
        {"DATABASE", "account", &v.strAccount, "\nno account in configuration"},
        {"DATABASE", "password", &v.strPassword, "\nno passwd in configuration"},
        {"DATABASE", "database", &v.strDatabase, "\nno database in configuration"},
    };
    if (const char* pszMissing = firstMissing(tRequired))
        return Fail(pszMissing);
    // option and other are optional; their results are not checked.
    reg.GetValue("DATABASE", "option", v.strOption);
    reg.GetValue("DATABASE", "other", v.strOther);

    const Required tRest[] = {
        {"BACKUP", nullptr, nullptr, "\nno [server] section in configuration"},
        {"BACKUP", "src mount", &v.strSrcMount, "\nno source mount location in configuration"},
        {"BACKUP", "dst mount", &v.strDstMount, "\nno destination mount location in configuration"},
        {"MONITOR", nullptr, nullptr, "\nno [MONITOR] section in configuration"},
        {"MONITOR", "recording process", &v.strRecording, "\nno recording process in configuration"},
        {"MONITOR", "recording pid", &v.strRecordingPid, "\nno recording pid in configuration"},
        {"MONITOR", "ftp process", &v.strCTI, "\nno cti process in configuration"},
        {"MONITOR", "ftp pid", &v.strCTIPid, "\nno cti pid in configuration"},
    };
    if (const char* pszMissing = firstMissing(tRest))
        return Fail(pszMissing);

    char szAddress[64] = {};
    // GetLocalHostIP returns nonzero when it finds no address besides loopback or the buffer is
    // too small for it.
    if (tvd::GetLocalHostIP(szAddress, sizeof szAddress) != 0)
        return Fail("\nlocalhost address error");
    v.strLocalIP = szAddress;

    if (ReadInterval(reg, "recording check", "\nno recording checking duration in configuration",
                     "\nrecording checking duration error in configuration. min = 3 sconds.",
                     v.nRecordingCheck) != 0)
        return -1;
    if (ReadInterval(reg, "ftp check", "\nno cti checking duration in configuration",
                     "\ncti checking duration error in configuration. min = 3 sconds.", v.nCTICheck) != 0)
        return -1;
    if (ReadInterval(reg, "system check", "\nno system checking duration in configuration",
                     "\nsystem checking duration error in configuration. min = 3 sconds.", v.nSystemCheck) != 0)
        return -1;

    // The web application's file, when present, sends the event rows to another database.
    v.nMultiUse = 0;
    // The file is opened only to see whether it can be read; the registry object is then pointed
    // at it.
    FILE* fp = fopen(pszDbInfoFile, "r");
    if (fp) {
        fclose(fp);
        reg.SetFile(pszDbInfoFile);
        reg.ReadRegistry();
        if (reg.FindHeader("INFO") == 0) {
            reg.GetValue("INFO", "SYS_ID", v.strSysID);
            // Without DB_IP a message is printed but loading still succeeds, with nMultiUse left
            // 0.
            if (reg.GetValue("INFO", "DB_IP", v.strMultiHostname) != 0) {
                fputs("\nno host in configuration", stdout);
                fflush(stdout);
            } else {
                v.nMultiUse = 1;
            }
        }
    }
    return 0;
}
