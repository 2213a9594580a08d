// Settings from the database: the log folder and retention (then the start of logging), the
// recorder options of group ZELK, and on the main connection the capture interface, the CTI
// keep-alive switch, the own system row and one SIP account per GWBX module.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "core_internal.h"
#include "dbsettings.h"
#include "logging.h"
#include "paths.h"
#include "regmap.h"
#include "utils.h"

namespace {

// Default of SOX_OPTION, used by SetDefaultConfig and for an empty SOX_OPTION value.
const char kDefaultSox[] = "-e gsm-full-rate";
// Default of FILENAME_PATTERN, a single space; the statements coalesce a NULL to a single space
// too, so both give this pattern.
const char kDefaultPattern[] = " ";

// A switch of group ZELK is on exactly when its whole value is "Y" or "y".
int SwitchValue(const std::string& v)
{
    // Only an exact match counts: "YES", " Y" and "N" all give 0.
    return (v == "Y" || v == "y") ? 1 : 0;
}

const char* YesNo(int n)
{
    return n == 1 ? "Yes" : "No";
}

// Whole-text decimal value; false for an empty, partly numeric or out-of-range text.
bool ParseInt(const std::string& v, long& out)
{
    if (v.empty())
        return false;
    // errno is cleared first because strtol reports overflow only by setting ERANGE; a text of
    // twenty nines fails here.
    errno = 0;
    char* end = nullptr;
    long n = strtol(v.c_str(), &end, 10);
    // end at the start means no digits were read, as for "abc"; strtol skips leading white space,
    // so " 80" parses.
    if (errno != 0 || end == v.c_str())
        return false;
    // out is written before the trailing check, so for "80x" it holds 80 while the result is
    // false; callers must not use out after false.
    out = n;
    return *end == '\0';
}

// N is the field width deduced from the array, passed to LogFieldCut so the log shows how far the
// value was cut.
template <size_t N>
void CopyText(const char* func, const char* field, char (&dst)[N], const std::string& v)
{
    if (!CopyField(dst, v))
        LogFieldCut(func, field, v, N);
}

// An SRTP key text: 40 base64 characters, which decode to the 30 bytes of key and salt.
bool IsSrtpKeyText(const std::string& v)
{
    // 40 base64 characters carry 40 × 6 = 240 bits, the 30 bytes; '=' padding is not accepted,
    // since 30 bytes need none.
    if (v.size() != 40)
        return false;
    for (char c : v)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/')
            return false;
    return true;
}

const std::string* LastValue(const TDbRows& rows)
{
    // The last row's first column wins; null means nothing to apply, either no row or a row
    // without columns.
    if (rows.empty() || rows.back().empty())
        return nullptr;
    return &rows.back()[0];
}

}  // namespace

void ApplyLogRows(const TDbRows& folderRows, const TDbRows& dayRows, char (&szFolder)[256], int& nDays)
{
    if (const std::string* v = LastValue(folderRows)) {
        // A folder that does not fit is not cut into another folder: the default is taken.
        if (v->size() < sizeof szFolder) {
            CopyField(szFolder, *v);
        } else {
            LogFieldCut(__func__, "LOG_FOLDER", *v, sizeof szFolder);
            // The empty folder is replaced by PATH_LOG_ROOT below, since its length is under 2.
            CopyField(szFolder, "");
        }
    }
    // LeadingInt reads "30days" as 30 and a non-numeric text as 0, which the range check below
    // turns into 200.
    if (const std::string* v = LastValue(dayRows))
        nDays = LeadingInt(*v);
    // A folder of under two characters counts as unset; this catches the single space a NULL is
    // coalesced to, while "/a" is kept.
    if (strlen(szFolder) < 2)
        CopyField(szFolder, PATH_LOG_ROOT);
    // Retention is kept only within 1 to 3650 days; 0, -5 or 4000 all become 200.
    if (nDays <= 0 || nDays > 3650)
        nDays = 200;
}

int SetLogConfig()
{
    LogTrace("TRACE", "%s", __func__);
    char szFolder[256] = "";
    int nDays = 0;
    // A connection of its own, closed by PQfinish on both paths, a failed connect included.
    PGconn* c = ZelkConnect();
    if (PQstatus(c) != CONNECTION_OK) {
        LogPrintf(2, "PRINT", __func__, __LINE__, "PGError Msg[%s]", PQerrorMessage(c));
    } else {
        TDbRows folderRows, dayRows;
        ZelkQuery(c,
                  "SELECT coalesce(r_config_value,' ') AS r_config_value FROM sm_etc_config WHERE r_group_key = "
                  "'ZELK' and r_config_key = 'LOG_FOLDER'",
                  folderRows);
        ZelkQuery(c,
                  "SELECT coalesce(r_config_value,' ') AS r_config_value FROM sm_etc_config WHERE r_group_key = "
                  "'ZELK' and r_config_key = 'LOG_DELETE_DAY'",
                  dayRows);
        ApplyLogRows(folderRows, dayRows, szFolder, nDays);
    }
    PQfinish(c);
    // With empty lists only the default checks run: after a failed connect szFolder is empty and
    // nDays 0, so they become PATH_LOG_ROOT and 200; after a read it changes nothing.
    ApplyLogRows({}, {}, szFolder, nDays);  // the defaults when nothing was read
    CopyField(GConfig.szLogFolder, szFolder);
    GConfig.nLogDeleteDay = nDays;
    LogPrintf(2, "PRINT", __func__, __LINE__, "Log Folder[%s] Delete set[%d]", GConfig.szLogFolder,
              GConfig.nLogDeleteDay);

    // The file log starts only here, from the values just stored; a queue failure calls
    // ExitProgram(0), any other failure result ZelkTerminate(1).
    switch (LogStart(GConfig.szLogFolder, GConfig.nLogDeleteDay)) {
    case LOG_START_OK:
        break;
    case LOG_START_QUEUE_FAIL:
        printf("Error! Log queue start fail\n");
        ExitProgram(0);
    default:
        printf("Allocate file log memory fail.\n");
        ZelkTerminate(1);
    }
    return 1;
}

void SetDefaultConfig()
{
    LogTrace("TRACE", "%s", __func__);
    // Resets every setting ApplyZelkConfigRows can set except ZELK_VERSION, so a key absent from
    // the table keeps its default; log folder, LAN card and SIP_LOG switch are left as they are.
    GConfig.nAnnounceRecordIs = 0;
    GConfig.nSipExpireThreadIs = 1;
    GConfig.nSipDisplayNameToCoIs = 0;
    GConfig.nRvSipLogIs = 0;
    GConfig.nAliveCheckLogIs = 0;
    GConfig.nTraceLogIs = 1;
    CopyField(GConfig.szCombinationFileName, kDefaultPattern);
    CopyField(GConfig.szSoxOption, kDefaultSox);
    // The built-in key stays unless a valid SRTP_KEY row replaces it.
    CopyField(GConfig.szSrtpKey, DEFAULT_SRTP_KEY);
}

void ApplyZelkConfigRows(const TDbRows& rows)
{
    for (const auto& row : rows) {
        // A row without both key and value columns is skipped.
        if (row.size() < 2)
            continue;
        const std::string& key = row[0];
        const std::string& value = row[1];
        // Keys are compared whole and case-sensitively; unknown keys are ignored, and a key that
        // occurs twice takes its later row's value.
        if (key == "ANNOUNCE_RECORDING_YN")
            GConfig.nAnnounceRecordIs = SwitchValue(value);
        else if (key == "SIP_EXPIRE_THREAD_YN")
            GConfig.nSipExpireThreadIs = SwitchValue(value);
        else if (key == "SIP_DISPLAYNAME_TO_CO_YN")
            GConfig.nSipDisplayNameToCoIs = SwitchValue(value);
        else if (key == "RV_SIP_LOG_YN")
            GConfig.nRvSipLogIs = SwitchValue(value);
        else if (key == "ALIVE_CHECK_LOG_YN")
            GConfig.nAliveCheckLogIs = SwitchValue(value);
        else if (key == "TRACE_LOG_YN")
            GConfig.nTraceLogIs = SwitchValue(value);
        else if (key == "FILENAME_PATTERN")
            CopyText(__func__, "FILENAME_PATTERN", GConfig.szCombinationFileName,
                     value.empty() ? std::string(kDefaultPattern) : value);
        else if (key == "SOX_OPTION")
            CopyText(__func__, "SOX_OPTION", GConfig.szSoxOption, value.empty() ? std::string(kDefaultSox) : value);
        else if (key == "ZELK_VERSION")
            CopyText(__func__, "ZELK_VERSION", GConfig.szZelkVersion, value);
        else if (key == "SRTP_KEY") {
            // An invalid key leaves the current one, the built-in key unless an earlier row set a
            // valid one; only the length is logged, never the key text.
            if (IsSrtpKeyText(value))
                CopyField(GConfig.szSrtpKey, value);
            else
                LogPrintf(1, "PRINT", __func__, __LINE__,
                          "SRTP_KEY is not 40 base64 characters (%zu characters). The default key stays", value.size());
        }
    }
}

void ApplySipLogRows(const TDbRows& rows)
{
    const std::string* v = LastValue(rows);
    // No row means SIP_LOG is unset, which is logged and read as off.
    if (!v)
        LogPrintf(2, "PRINT", __func__, __LINE__, "Default LOG WRITE NO");
    // Only the first character counts, so "YES" turns the SIP log on, unlike the whole-value ZELK
    // switches; an empty value reads as off.
    char c = v && !v->empty() ? (*v)[0] : 'N';
    GConfig.nLogWriteIs = (c == 'Y' || c == 'y') ? 1 : 0;
}

int DBGetConfig()
{
    LogTrace("TRACE", "%s", __func__);
    // Defaults come first so that a failed connect or query still leaves a complete GConfig.
    SetDefaultConfig();
    int nResult = 1;
    PGconn* c = ZelkConnect();
    if (PQstatus(c) != CONNECTION_OK) {
        LogPrintf(2, "PRINT", __func__, __LINE__, "%s", PQerrorMessage(c));
        nResult = -1;
    } else {
        TDbRows rows;
        // A failed ZELK query skips the SIP_LOG query too, so nLogWriteIs keeps its earlier value.
        if (!ZelkQuery(c,
                       "SELECT coalesce(r_config_key,' ') AS r_config_key, coalesce(r_config_value,' ') AS "
                       "r_config_value FROM sm_etc_config WHERE r_group_key = 'ZELK'",
                       rows)) {
            LogPrintf(0, "PRINT", __func__, __LINE__, "Error! No record sm_etc_config");
            nResult = -1;
        } else {
            ApplyZelkConfigRows(rows);
            TDbRows sipRows;
            // The result is not checked: whatever rows sipRows holds are applied, and none reads
            // as off.
            ZelkQuery(c, "SELECT r_config_value FROM sm_etc_config WHERE r_group_key='SYSTEM' and r_config_key='SIP_LOG'",
                      sipRows);
            ApplySipLogRows(sipRows);
        }
    }
    PQfinish(c);
    // The switches are applied even when reading failed, so the log then follows the defaults,
    // with the trace log on.
    SetSipLogSwitch(GConfig.nLogWriteIs == 1);
    SetTraceLogSwitch(GConfig.nTraceLogIs == 1);
    // On failure the summary below is not logged.
    if (nResult < 0)
        return nResult;

    const char* f = __func__;
    LogPrintf(2, "PRINT", f, __LINE__, "ZELK CONFIG: ZELK_VERSION : [%s]", GConfig.szZelkVersion);
    LogPrintf(2, "PRINT", f, __LINE__, "ZELK CONFIG: FILENAME_PATTERN : [%s]", GConfig.szCombinationFileName);
    LogPrintf(2, "PRINT", f, __LINE__, "ZELK CONFIG: SOX OPTION : [%s]", GConfig.szSoxOption);
    LogPrintf(2, "PRINT", f, __LINE__, "ZELK CONFIG: ANNOUNCE RECORDING : [%s(%d)]", YesNo(GConfig.nAnnounceRecordIs),
              GConfig.nAnnounceRecordIs);
    LogPrintf(2, "PRINT", f, __LINE__, "ZELK CONFIG: SIP EXPIRE THREAD : [%s(%d)]", YesNo(GConfig.nSipExpireThreadIs),
              GConfig.nSipExpireThreadIs);
    LogPrintf(2, "PRINT", f, __LINE__, "ZELK CONFIG: DISPLAYNAME TO CO USE : [%s(%d)]",
              YesNo(GConfig.nSipDisplayNameToCoIs), GConfig.nSipDisplayNameToCoIs);
    LogPrintf(2, "PRINT", f, __LINE__, "ZELK CONFIG: RV_SIP_LOG_YN : [%s(%d)]", YesNo(GConfig.nRvSipLogIs),
              GConfig.nRvSipLogIs);
    LogPrintf(2, "PRINT", f, __LINE__, "ZELK CONFIG: ALIVE_CHECK_LOG_YN : [%s(%d)]", YesNo(GConfig.nAliveCheckLogIs),
              GConfig.nAliveCheckLogIs);
    LogPrintf(2, "PRINT", f, __LINE__, "ZELK CONFIG: LOG_WRITE_YN : [%s(%d)]", YesNo(GConfig.nLogWriteIs),
              GConfig.nLogWriteIs);
    LogPrintf(2, "PRINT", f, __LINE__, "ZELK CONFIG: TRACE_LOG_YN : [%s(%d)]", YesNo(GConfig.nTraceLogIs),
              GConfig.nTraceLogIs);
    // The key is never printed; the summary shows only whether it differs from the built-in one.
    LogPrintf(2, "PRINT", f, __LINE__, "ZELK CONFIG: SRTP_KEY : [%s]",
              strcmp(GConfig.szSrtpKey, DEFAULT_SRTP_KEY) == 0 ? "default" : "set (********)");
    return 1;
}

void ApplyLanCard(const std::string& stValue)
{
    // The field is 20 bytes, so at most 19 characters stay; a longer name is cut and logged under
    // LEN.
    CopyText(__func__, "LEN", GConfig.szLanCardName, stValue);
}

void ApplyKeepAlive(const std::string& stValue)
{
    // A longer value is not the switch "Y" whatever it begins with ("YES" stays off).
    if (stValue.size() < sizeof bKeepAlive) {
        // bKeepAlive holds two bytes, so only an empty or one-character value fits.
        CopyField(bKeepAlive, stValue);
    } else {
        LogFieldCut(__func__, "IPKTS_KEEP_ALIVE_CHECK", stValue, sizeof bKeepAlive);
        CopyField(bKeepAlive, "N");
    }
}

bool KeepAliveIsOn()
{
    // Only an exact upper-case "Y" is on; "y" and an empty value are off.
    return strcmp(bKeepAlive, "Y") == 0;
}

bool ApplyOwnSystemRows(const TDbRows& rows, const std::string& stHostIP)
{
    bool bFound = false;
    for (const auto& row : rows) {
        if (row.size() < 4)
            continue;
        // Only a row whose r_sys_ip equals the host address text is used; the tls and srtp columns
        // are not read here.
        if (row[0] != stHostIP) {
            LogPrintf(2, "PRINT", __func__, __LINE__, "Localhost[%s] DB[%s] continue", stHostIP.c_str(),
                      row[0].c_str());
            continue;
        }
        // Each matching row overwrites both fields, so the last one wins; Sonmar_Load_Inifile also
        // writes SERVER_CODE, and whichever runs later keeps its value.
        CopyText(__func__, "SYSTEM_IP", SYSTEM_IP, row[0]);
        CopyText(__func__, "SERVER_CODE", SERVER_CODE, row[3]);
        bFound = true;
    }
    return bFound;
}

void ApplySipAccountRows(const TDbRows& rows)
{
    // n counts modules taken, not rows read, so skipped rows leave no gap in gvStack.
    int n = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        if (row.size() < 5)
            continue;
        // Rows beyond MAX_GWBX modules are logged and dropped.
        if (n >= MAX_GWBX) {
            LogPrintf(0, "PRINT", __func__, __LINE__, "GWBX table full (%d). Row skipped: IP[%s] SIP ID[%s]",
                      MAX_GWBX, row[0].c_str(), row[1].c_str());
            continue;
        }
        s_gvStack& gw = gvStack[n];
        // Each slot is zeroed before it is filled, so nothing of an earlier load survives in it;
        // slots from n upwards are not touched.
        memset(&gw, 0, sizeof gw);
        CopyText(__func__, "mpb", gw.mpb, row[0]);
        CopyText(__func__, "desired_id", gw.desired_id, row[1]);
        // desired_number starts as a copy of the id; both fields are ten bytes, so the copy always
        // fits.
        CopyField(gw.desired_number, gw.desired_id);
        // CopyField is called directly so that a too long password is reported only by its width,
        // never by its text.
        if (!CopyField(gw.pass, row[2]))
            LogPrintf(1, "PRINT", __func__, __LINE__, "GWBX IDX[%d] SIP password too long, cut to %zu characters", n,
                      sizeof gw.pass - 1);
        gw.g_TLS = LeadingInt(row[3]);
        long nPort = 0;
        // The port must be a whole decimal text in 0 to 65535: "5060" is kept, while "5060x",
        // "70000" or "-1" are logged and set to 0, which also discards what ParseInt stored.
        if (!ParseInt(row[4], nPort) || nPort < 0 || nPort > 65535) {
            LogPrintf(0, "PRINT", __func__, __LINE__, "GWBX IDX[%d] port [%s] out of range", n, row[4].c_str());
            nPort = 0;
        }
        gw.g_port = static_cast<uint16_t>(nPort);
        // SYSTEM_ID is one-based: the first module taken, the highest r_sip_idx, gets 1.
        gw.SYSTEM_ID = n + 1;
        LogPrintf(2, "PRINT", __func__, __LINE__, "GWBX IDX[%d] IP[%s] SIP ID[%s] PW[%s] PORT[%d] TLS[%d]", n, gw.mpb,
                  gw.desired_id, "********", gw.g_port, gw.g_TLS);
        ++n;
    }
    GW_COUNT = n;
}

void parse_user_input()
{
    LogTrace("TRACE", "%s", __func__);
    const char* f = __func__;
    TDbRows rows;

    const char kLen[] = "SELECT r_config_value from sm_etc_config where r_group_key='SYSTEM' and r_config_key='LEN'";
    // These queries run on the global connection conn, reusing rows; only the last row's value is
    // applied, and a failed or empty query gives eth0.
    if (ZelkQuery(conn, kLen, rows) && !rows.empty()) {
        ApplyLanCard(rows.back()[0]);
    } else {
        ApplyLanCard("eth0");
        LogPrintf(2, "PRINT", f, __LINE__, "exec query fail [%s]", kLen);
        LogPrintf(2, "PRINT", f, __LINE__, "Default Ethernet eth0");
    }

    const char kKeep[] =
        "SELECT r_config_value from sm_etc_config where r_group_key='SYSTEM' and r_config_key='IPKTS_KEEP_ALIVE_CHECK'";
    // A failed or empty query turns the keep-alive check off.
    if (ZelkQuery(conn, kKeep, rows) && !rows.empty()) {
        ApplyKeepAlive(rows.back()[0]);
    } else {
        ApplyKeepAlive("N");
        LogPrintf(2, "PRINT", f, __LINE__, "exec query fail [%s]", kKeep);
        LogPrintf(2, "PRINT", f, __LINE__, "Default KEEPALIVE NO");
    }

    std::string stHostIP;
    // A failure only warns: stHostIP is still compared below, so the process ends unless a row
    // matches whatever text it holds.
    if (GetLocalHostIP(stHostIP) == 0)
        LogPrintf(2, "PRINT", f, __LINE__, "GetLocalHostIP() : [%s]", stHostIP.c_str());
    else
        LogPrintf(2, "PRINT", f, __LINE__, "GetLocalHostIP() fail [%s]<-- warning", stHostIP.c_str());

    const char kOwn[] = "SELECT r_sys_ip,r_sys_tls_yn,r_sys_srtp_yn,r_sys_id FROM sm_sys_info_zelk";
    // On failure the function returns at once, so neither SYSTEM_IP nor the SIP accounts are
    // loaded and GW_COUNT keeps its earlier value.
    if (!ZelkQuery(conn, kOwn, rows)) {
        LogPrintf(2, "PRINT", f, __LINE__, "exec query fail [%s]", kOwn);
        LogPrintf(2, "PRINT", f, __LINE__, "Default configuration will be used.");
        return;
    }
    // A table that answers but has no row for this host ends the process.
    if (!ApplyOwnSystemRows(rows, stHostIP)) {
        LogPrintf(0, "PRINT", f, __LINE__, "Error! Get system ip fail!");
        ExitProgram(0);
    }

    const char kSip[] = "SELECT r_proxy_server_ip, r_server_id, r_server_pw, r_server_tls, r_server_port FROM "
                        "sm_sip_registration order by r_sip_idx desc";
    // Failure of this query ends the process, while an empty result sets GW_COUNT to 0.
    if (!ZelkQuery(conn, kSip, rows)) {
        LogPrintf(2, "PRINT", f, __LINE__, "exec query fail [%s]", kSip);
        ExitProgram(0);
    }
    ApplySipAccountRows(rows);
}

// ---------------------------------------------------------------- the .cfg file

int Sonmar_Load_Inifile(const char* pszPath)
{
    LogTrace("TRACE", "%s", __func__);
    const char* f = __func__;
    CRegMap map;
    // A null path reads as the empty path.
    map.SetFile(pszPath ? pszPath : "");
    map.ReadRegistry();  // a missing file reads as no sections
    // The capture table is cleared before the section checks, so it is empty after a failed load
    // too.
    memset(SONMAR_CH, 0, sizeof SONMAR_CH);

    // Each key of a section that is there, or its default.
    auto take = [&](const char* pszSection, const char* pszKey, const std::string& stDefault) {
        std::string stValue;
        // A non-zero result means the key is absent, and the default is taken.
        if (map.GetValue(pszSection, pszKey, stValue) != 0)
            stValue = stDefault;
        return stValue;
    };
    // A missing [SERVER] or [DATABASE] section fails the load with -1; a missing file fails here,
    // and with only [DATABASE] missing SERVER_CODE is already written.
    if (map.FindHeader("SERVER") != 0) {
        LogPrintf(2, "PRINT", f, __LINE__, "No [SERVER] Tab in cfg file...!");
        return -1;
    }
    CopyText(f, "SERVER_CODE", SERVER_CODE, take("SERVER", "SERVER_CODE", "0001"));
    if (map.FindHeader("DATABASE") != 0) {
        LogPrintf(2, "PRINT", f, __LINE__, "No [DATABASE] Tab in cfg file...!");
        return -1;
    }
    // The built-in database settings supply only the default password.
    const TDbSettings tBuiltIn;
    CopyText(f, "DB_IP", DB_IP, take("DATABASE", "DB_IP", "localhost"));
    CopyText(f, "DB_DSN", DB_DSN, take("DATABASE", "DB_DSN", "sonmar"));
    CopyText(f, "DB_USER", DB_USER, take("DATABASE", "DB_USER", "postgres"));
    if (!CopyField(DB_PASS, take("DATABASE", "DB_PASS", tBuiltIn.stPassword)))
        LogPrintf(1, "PRINT", f, __LINE__, "DB_PASS too long, cut to %zu characters", sizeof DB_PASS - 1);
    LogPrintf(2, "PRINT", f, __LINE__, "SERVER_CODE[%s] DB_IP[%s] DB_DSN[%s] DB_USER[%s] DB_PASS[********]",
              SERVER_CODE, DB_IP, DB_DSN, DB_USER);
    // 1 means both sections were present; each missing key took its default.
    return 1;
}
