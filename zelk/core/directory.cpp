// The directory: GWBX module systems, channels, the organisation tree and the users, loaded
// from the database at start-up (and again on an agent reload), users bound to channels by
// extension, the channel reset and the linear lookups of the capture path, SIP and servers.
#include <initializer_list>
#include <cstdio>
#include <cstring>

#include "core_internal.h"
#include "logging.h"

namespace {

template <size_t N>
void CopyText(const char* func, const char* field, char (&dst)[N], const std::string& v)
{
    // N is the destination size taken from the array type. A false result from CopyField is logged
    // as a cut against that size.
    if (!CopyField(dst, v))
        LogFieldCut(func, field, v, N);
}

const std::string& Col(const std::vector<std::string>& row, size_t i)
{
    // A column past the end of a short row reads as empty, never past the row. The reference stays
    // valid for the whole program.
    static const std::string empty;
    return i < row.size() ? row[i] : empty;
}

void LogDbOpenFail(const char* func, PGconn* c)
{
    LogPrintf(2, "PRINT", func, __LINE__, "%s", PQerrorMessage(c));
    LogPrintf(2, "PRINT", func, __LINE__, "[%s]", PQerrorMessage(c));
}

// Binds a user's name, organisation and recording kind to a channel.
void BindUser(SonmarChinfo& ch, const SonmarUserInfo& u)
{
    CopyField(ch.USER_NAME, u.USER_NAME);
    CopyField(ch.BG_CODE, u.BG_CODE);
    CopyField(ch.MG_CODE, u.MG_CODE);
    CopyField(ch.SG_CODE, u.SG_CODE);
    CopyField(ch.BG_NAME, u.BG_NAME);
    CopyField(ch.MG_NAME, u.MG_NAME);
    CopyField(ch.SG_NAME, u.SG_NAME);
    // USER_ID is not copied here. MatchingChannelInfo copies it itself, and FindLoginID leaves the
    // channel's USER_ID unchanged.
    CopyField(ch.REC_KIND, u.REC_KIND);
}

}  // namespace

// ---------------------------------------------------------------- module systems and channels

void ApplySysInfoRows(const TDbRows& rows)
{
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        const std::string& code = Col(row, 0);
        const std::string& ip = Col(row, 1);
        const std::string& ping = Col(row, 2);
        // Row i goes to slot i + 1, so slot 0 is never filled. With MAX_SERVER 10, rows 0 to 8
        // fill slots 1 to 9, and row 9 only logs.
        if (i + 1 < static_cast<size_t>(MAX_SERVER)) {
            SonmarServerInfo& ser = SonmarSer[i + 1];
            CopyText(__func__, "SERVER_CODE", ser.SERVER_CODE, code);
            CopyText(__func__, "SERVER_IP", ser.SERVER_IP, ip);
        } else {
            LogPrintf(0, "PRINT", __func__, __LINE__, "sm_sys_info table full (%d). Row not kept: CODE[%s] IP[%s]",
                      MAX_SERVER - 1, code.c_str(), ip.c_str());
        }
        // The module match needs no table slot, so every row still reaches its module.
        for (int k = 0; k < GW_COUNT; ++k) {
            // Modules are matched by IP against mpb, and every module with that IP takes the code.
            // LeadingInt turns a ping value of "0", empty or non-numeric into 0, which becomes the
            // 3600 default. A negative value is kept.
            if (ip != gvStack[k].mpb)
                continue;
            CopyText(__func__, "SYSTEM_CODE", gvStack[k].SYSTEM_CODE, code);
            gvStack[k].expire_time = LeadingInt(ping);
            if (gvStack[k].expire_time == 0) {
                gvStack[k].expire_time = 3600;
                LogPrintf(2, "PRINT", __func__, __LINE__, "Set default expire time. DB[%s] Set[%d]", ping.c_str(), 3600);
            }
        }
    }
}

namespace {

// Null means no guard, and then every channel is loaded as if it were idle.
TChannelReloadGuard g_ReloadGuard = nullptr;

void RunGuarded(int ch, TChannelLoadFn fn, void* ctx)
{
    // With a guard set, the guard decides whether channel ch is recording and calls fn with that
    // flag. Without one, fn always gets false, so channels are reset unconditionally.
    if (g_ReloadGuard)
        g_ReloadGuard(ch, fn, ctx);
    else
        fn(ch, false, ctx);
}

// One channel row on its way into channel n of module k.
struct TRowLoad {
    // Points into the caller's rows, and is valid only for the duration of RunGuarded.
    const std::vector<std::string>* pRow;
    // Used only for the log line.
    size_t nIndex;
    // Index into gvStack of the module whose SYSTEM_CODE matched the row.
    int nModule;
};

// The settings of a channel row: everything of the row but the extension.
void LoadRowSettings(int n, const std::vector<std::string>& row)
{
    // The column order follows the channel query: 0 CH_NUM, 1 sys code, 2 extension, 3 MAC, 4 key,
    // 5 IP, 6 auto, 7 rec, 8 log.
    SonmarChinfo& ch = SonmarCH[n];
    CopyText("ApplyChannelRows", "CH_NUM", ch.CH_NUM, Col(row, 0));
    CopyText("ApplyChannelRows", "V_SYS_CODE", ch.V_SYS_CODE, Col(row, 1));
    CopyField(ch.S_SYS_CODE, ch.V_SYS_CODE);
    CopyField(ch.T_SYS_CODE, ch.V_SYS_CODE);
    CopyText("ApplyChannelRows", "EXT_MAC", ch.EXT_MAC, Col(row, 3));
    CopyText("ApplyChannelRows", "EXT_KEY", ch.EXT_KEY, Col(row, 4));
    CopyText("ApplyChannelRows", "EXT_IP", ch.EXT_IP, Col(row, 5));
    ch.EXT_AGT_IP[0] = '\0';
    // Only the exact text "ACR" turns auto recording on. The query replaces a NULL r_auto_yn with
    // 'Y', so a NULL gives 0. A NULL r_rec_yn or r_log_yn gives 1.
    ch.AUTO_REC = Col(row, 6) == "ACR" ? 1 : 0;
    ch.REC_YN = Col(row, 7) == "Y" ? 1 : 0;
    ch.LOG_YN = Col(row, 8) == "Y" ? 1 : 0;
    // The capture side gets the same possibly cut IP text as the channel.
    CopyField(SONMAR_CH[n].IPADDR, ch.EXT_IP);
    CopyField(SONMAR_CH[n].PHONE_NUM, Col(row, 2));  // the capture side keeps 9 characters
}

void LoadChannelRow(int n, bool bInCall, void* ctx)
{
    const TRowLoad& ld = *static_cast<const TRowLoad*>(ctx);
    const std::vector<std::string>& row = *ld.pRow;
    SonmarChinfo& ch = SonmarCH[n];
    if (bInCall) {
        char szExt[sizeof ch.EXT_NUM];
        // The row's extension is cut to the EXT_NUM size before comparing, exactly as a stored one
        // would be.
        CopyField(szExt, Col(row, 2));
        if (strcmp(szExt, ch.EXT_NUM) != 0) {
            // Another extension now: the recorded call keeps its channel as it was.
            LogPrintf(1, "PRINT", "ApplyChannelRows", __LINE__,
                      "CH[%d] EXT[%s] is recording a call: kept until a reload after the call, row EXT[%s] not loaded",
                      n, ch.EXT_NUM, szExt);
            // Returning here skips the module count, so this channel keeps its old sysindex and
            // chindex and is not counted in ext_cnt.
            return;
        }
        LoadRowSettings(n, row);
        LogPrintf(2, "PRINT", "ApplyChannelRows", __LINE__,
                  "CH[%d] EXT[%s] is recording a call: settings reloaded, the call stays", n, ch.EXT_NUM);
    } else {
        // An idle channel is fully reset before loading. SonmarEX gets the same extension so that
        // FindChannelByDN2 finds it.
        SonmarChinit(n);
        LoadRowSettings(n, row);
        CopyText("ApplyChannelRows", "EXT_NUM", ch.EXT_NUM, Col(row, 2));
        CopyField(SonmarEX[n].EXT_NUM, ch.EXT_NUM);
    }
    s_gvStack& gw = gvStack[ld.nModule];
    gw.ext_cnt++;
    ch.sysindex = ld.nModule;
    // chindex is the channel's 1-based position within its module, in row order. The third channel
    // row for module 2 gets chindex 3, and ext_cnt becomes 3.
    ch.chindex = gw.ext_cnt;
    LogPrintf(2, "PRINT", "ApplyChannelRows", __LINE__, "IDX[%d] CH[%d] EXT=[%s] (%d)(%d)", static_cast<int>(ld.nIndex),
              n, ch.EXT_NUM, ch.sysindex, ch.chindex);
}

// A channel past the reloaded ones: reset when idle; one recording a call stays in the table.
void LoadChannelBeyond(int n, bool bInCall, void* ctx)
{
    int& nTop = *static_cast<int*>(ctx);
    if (bInCall) {
        // Channels are visited upward, so nTop ends at the highest channel that is recording.
        nTop = n;
        LogPrintf(1, "PRINT", "ApplyChannelRows", __LINE__,
                  "CH[%d] EXT[%s] is recording a call: kept until a reload after the call", n, SonmarCH[n].EXT_NUM);
        return;
    }
    // Idle channels below nTop are emptied but stay counted in TOTAL_LINE. For example, with an
    // old total of 10, 6 rows and channel 8 recording: 7, 9 and 10 are reset, and TOTAL_LINE
    // becomes 8.
    SonmarChinit(n);
    SonmarEX[n].EXT_NUM[0] = '\0';
}

}  // namespace

void SetChannelReloadGuard(TChannelReloadGuard guard)
{
    // Applies to every later full or single-channel load. Null removes the guard.
    g_ReloadGuard = guard;
}

void ApplyChannelRows(const TDbRows& rows)
{
    // Taken before anything changes, because the loop below needs the old extent to reach channels
    // that are no longer loaded.
    const int nOldTotal = TOTAL_LINE;
    for (int k = 0; k < MAX_GWBX; ++k)
        gvStack[k].ext_cnt = 0;
    int n = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        const std::string& sysCode = Col(row, 1);
        int k = 0;
        // A row whose sys code names no module is skipped and takes no channel number.
        while (k < GW_COUNT && sysCode != gvStack[k].SYSTEM_CODE)
            ++k;
        if (k == GW_COUNT) {
            LogPrintf(2, "PRINT", __func__, __LINE__, "continue SER_CODE[%s]", sysCode.c_str());
            continue;
        }
        // Channel 0 is never used, so channels run from 1 to MAX_CHANNEL - 1. Later rows are still
        // checked and logged.
        if (n + 1 >= MAX_CHANNEL) {
            LogPrintf(0, "PRINT", __func__, __LINE__, "Channel table full (%d). Row not loaded: CH[%s] EXT[%s]",
                      MAX_CHANNEL - 1, Col(row, 0).c_str(), Col(row, 2).c_str());
            continue;
        }
        // Channel numbers follow row order (the query sorts by r_ch_num), not the value of
        // r_ch_num itself.
        ++n;
        TRowLoad ld{&row, i, k};
        RunGuarded(n, LoadChannelRow, &ld);
    }
    // Fewer rows than before: a channel further up that is recording a call stays reachable
    // (its BYE finds it by Call-ID among 1 .. TOTAL_LINE); the idle ones below it are emptied.
    int nTop = n;
    for (int ch = n + 1; ch <= nOldTotal && ch < MAX_CHANNEL; ++ch)
        RunGuarded(ch, LoadChannelBeyond, &nTop);
    // This can exceed n when a recording channel lies above the loaded ones. The loop bound keeps
    // it below MAX_CHANNEL.
    TOTAL_LINE = nTop;
    LogPrintf(2, "PRINT", __func__, __LINE__, "TOTAL EXTENSION = [%d]", TOTAL_LINE);
}

// Returns 1 after both tables are loaded and -1 on any connect or query failure. The module system
// codes must be set before the channel rows, because ApplyChannelRows matches on SYSTEM_CODE. If
// the channel query fails, the server and module data are already replaced.
int DBGetChannelInfo()
{
    LogTrace("TRACE", "%s", __func__);
    PGconn* c = ZelkConnect();
    if (PQstatus(c) != CONNECTION_OK) {
        LogDbOpenFail(__func__, c);
        PQfinish(c);
        return -1;
    }
    TDbRows rows;
    const char kSys[] = "SELECT r_sys_id, r_sys_ip, r_sys_ping FROM sm_sys_info";
    // ZelkQuery clears rows first, so the same vector serves both queries.
    if (!ZelkQuery(c, kSys, rows)) {
        LogPrintf(2, "PRINT", __func__, __LINE__, "exec query fail [%s]", kSys);
        PQfinish(c);
        return -1;
    }
    ApplySysInfoRows(rows);
    const char kCh[] =
        "SELECT r_ch_num, r_sys_code, r_ext_num, coalesce(r_ext_mac,' ') AS r_ext_mac, coalesce(r_ext_key,' ') AS "
        "r_ext_key , coalesce(r_ext_ip,' ') AS r_ext_ip, coalesce(r_auto_yn,'Y') AS r_auto_yn, coalesce(r_rec_yn,'Y') AS "
        "r_rec_yn, coalesce(r_log_yn,'Y') AS r_log_yn FROM sm_ch_info order by r_ch_num;";
    if (!ZelkQuery(c, kCh, rows)) {
        LogPrintf(2, "PRINT", __func__, __LINE__, "exec query fail [%s]", kCh);
        PQfinish(c);
        return -1;
    }
    ApplyChannelRows(rows);
    PQfinish(c);
    return 1;
}

// ---------------------------------------------------------------- organisation and users

namespace {

// Hands the first nMax rows to fill(row, index); each further row is logged by its key columns
// (labelled as given) and left out. Returns how many rows were kept.
template <class Fill>
int KeepFirstRows(const char* pszFunc, const char* pszTable, int nMax, const TDbRows& rows,
                  std::initializer_list<const char*> keyLabels, Fill fill)
{
    // Labels pair with columns 0, 1, and so on. With {"BG", "MG"}, a row ("B1", "M2", "x") logs
    // "BG[B1] MG[M2]". Kept rows get indices 0 to n - 1 in row order.
    int n = 0;
    for (const auto& row : rows) {
        if (n >= nMax) {
            std::string stKeys;
            size_t nCol = 0;
            for (const char* pszLabel : keyLabels) {
                if (nCol)
                    stKeys += " ";
                stKeys.append(pszLabel).append("[").append(Col(row, nCol)).append("]");
                ++nCol;
            }
            LogPrintf(0, "PRINT", pszFunc, __LINE__, "%s table full (%d). Row not loaded: %s", pszTable, nMax,
                      stKeys.c_str());
            continue;
        }
        fill(row, n++);
    }
    return n;
}

}  // namespace

void ApplyBgRows(const TDbRows& rows)
{
    // Each kept entry is zeroed before filling. Entries beyond the new TOTAL_BG keep their old
    // bytes but fall outside the count.
    TOTAL_BG = KeepFirstRows(__func__, "sm_bg_info", MAX_ORG, rows, {"BG"}, [](const auto& row, int i) {
        SonmarBgInfo& e = SonmarBG[i];
        memset(&e, 0, sizeof e);
        CopyText("ApplyBgRows", "BG_CODE", e.BG_CODE, Col(row, 0));
        CopyText("ApplyBgRows", "BG_NAME", e.BG_NAME, Col(row, 1));
    });
}

void ApplyMgRows(const TDbRows& rows)
{
    TOTAL_MG = KeepFirstRows(__func__, "sm_mg_info", MAX_ORG, rows, {"BG", "MG"}, [](const auto& row, int i) {
        SonmarMgInfo& e = SonmarMG[i];
        memset(&e, 0, sizeof e);
        CopyText("ApplyMgRows", "BG_CODE", e.BG_CODE, Col(row, 0));
        CopyText("ApplyMgRows", "MG_CODE", e.MG_CODE, Col(row, 1));
        CopyText("ApplyMgRows", "MG_NAME", e.MG_NAME, Col(row, 2));
    });
}

void ApplySgRows(const TDbRows& rows)
{
    TOTAL_SG = KeepFirstRows(__func__, "sm_sg_info", MAX_ORG, rows, {"BG", "MG", "SG"}, [](const auto& row, int i) {
        SonmarSgInfo& e = SonmarSG[i];
        memset(&e, 0, sizeof e);
        CopyText("ApplySgRows", "BG_CODE", e.BG_CODE, Col(row, 0));
        CopyText("ApplySgRows", "MG_CODE", e.MG_CODE, Col(row, 1));
        CopyText("ApplySgRows", "SG_CODE", e.SG_CODE, Col(row, 2));
        CopyText("ApplySgRows", "SG_NAME", e.SG_NAME, Col(row, 3));
    });
}

namespace {

// One sm_ruser_info row (the eight columns of the user query) into user entry i.
void FillUserRow(const std::vector<std::string>& row, int i)
{
    // The Find calls write names into this same entry, so they must come after the memset.
    // FindMGCode clears SG_NAME on a miss, so FindSGCode must run after it. The lookups use the
    // uncut column text and the organisation tables as currently loaded.
    SonmarUserInfo& u = SonmarUSER[i];
    memset(&u, 0, sizeof u);
    CopyText("ApplyUserRows", "USER_ID", u.USER_ID, Col(row, 0));
    CopyText("ApplyUserRows", "USER_NAME", u.USER_NAME, Col(row, 1));
    CopyText("ApplyUserRows", "BG_CODE", u.BG_CODE, Col(row, 2));
    FindBGCode(Col(row, 2).c_str(), i);
    CopyText("ApplyUserRows", "MG_CODE", u.MG_CODE, Col(row, 3));
    FindMGCode(Col(row, 2).c_str(), Col(row, 3).c_str(), i);
    CopyText("ApplyUserRows", "SG_CODE", u.SG_CODE, Col(row, 4));
    FindSGCode(Col(row, 2).c_str(), Col(row, 3).c_str(), Col(row, 4).c_str(), i);
    CopyText("ApplyUserRows", "EXT_NO", u.EXT_NO, Col(row, 5));
    CopyText("ApplyUserRows", "EMP_ID", u.EMP_ID, Col(row, 6));
    CopyText("ApplyUserRows", "CTI_ID", u.CTI_ID, Col(row, 7));
}

// A NULL ext, emp or cti becomes a single space, not an empty string. UpdateAgentInfomation
// appends a WHERE clause to this text.
const char kUserColumns[] =
    "SELECT r_user_id, r_user_name,r_bg_code, r_mg_code,r_sg_code, coalesce(r_ext_no,' ') AS "
    "r_ext_no,coalesce(r_emp_id,' ') AS r_emp_id, coalesce(r_cti_id, ' ') AS r_cti_id FROM sm_ruser_info";

}  // namespace

void ApplyUserRows(const TDbRows& rows)
{
    // Depends on the BG, MG and SG tables being loaded first, for the name lookups in FillUserRow.
    TOTAL_USER = KeepFirstRows(__func__, "sm_ruser_info", MAX_USER, rows, {"ID"}, FillUserRow);
}

// The steps run in the order listed, so users are resolved against the organisation tables just
// loaded. After a failure, the earlier steps' tables stay replaced. Returns 1 or -1.
int DBGetUserInfo()
{
    LogTrace("TRACE", "%s", __func__);
    PGconn* c = ZelkConnect();
    if (PQstatus(c) != CONNECTION_OK) {
        LogDbOpenFail(__func__, c);
        PQfinish(c);
        return -1;
    }
    struct {
        const char* sql;
        void (*apply)(const TDbRows&);
    } steps[] = {
        {"SELECT r_bg_code, r_bg_name FROM sm_bg_info", ApplyBgRows},
        {"SELECT r_bg_code, r_mg_code, r_mg_name FROM sm_mg_info", ApplyMgRows},
        {"SELECT r_bg_code, r_mg_code, r_sg_code, r_sg_name FROM sm_sg_info", ApplySgRows},
        {kUserColumns, ApplyUserRows},
    };
    TDbRows rows;
    for (const auto& step : steps) {
        if (!ZelkQuery(c, step.sql, rows)) {
            PQfinish(c);
            LogPrintf(2, "PRINT", __func__, __LINE__, "exec query fail [%s]", step.sql);
            return -1;
        }
        step.apply(rows);
    }
    PQfinish(c);
    return 1;
}

int FindBGCode(const char* Code, int Index)
{
    // An index outside the user table changes nothing and reports no match.
    if (Index < 0 || Index >= MAX_USER)
        return 0;
    SonmarUserInfo& u = SonmarUSER[Index];
    // The first match wins. A null code counts as a miss, and a miss clears the name.
    for (int i = 0; Code && i < TOTAL_BG; ++i) {
        if (strcmp(SonmarBG[i].BG_CODE, Code) == 0) {
            CopyField(u.BG_NAME, SonmarBG[i].BG_NAME);
            return 1;
        }
    }
    u.BG_NAME[0] = '\0';
    return 0;
}

int FindMGCode(const char* Code1, const char* Code2, int Index)
{
    if (Index < 0 || Index >= MAX_USER)
        return 0;
    SonmarUserInfo& u = SonmarUSER[Index];
    for (int i = 0; Code1 && Code2 && i < TOTAL_MG; ++i) {
        if (strcmp(SonmarMG[i].BG_CODE, Code1) == 0 && strcmp(SonmarMG[i].MG_CODE, Code2) == 0) {
            CopyField(u.MG_NAME, SonmarMG[i].MG_NAME);
            return 1;
        }
    }
    // A missing MG also clears SG_NAME, so an SG name never stands under an unresolved MG.
    u.MG_NAME[0] = '\0';
    u.SG_NAME[0] = '\0';
    return 0;
}

int FindSGCode(const char* Code1, const char* Code2, const char* Code3, int Index)
{
    if (Index < 0 || Index >= MAX_USER)
        return 0;
    SonmarUserInfo& u = SonmarUSER[Index];
    for (int i = 0; Code1 && Code2 && Code3 && i < TOTAL_SG; ++i) {
        if (strcmp(SonmarSG[i].BG_CODE, Code1) == 0 && strcmp(SonmarSG[i].MG_CODE, Code2) == 0 &&
            strcmp(SonmarSG[i].SG_CODE, Code3) == 0) {
            CopyField(u.SG_NAME, SonmarSG[i].SG_NAME);
            return 1;
        }
    }
    u.SG_NAME[0] = '\0';
    return 0;
}

int MatchingChannelInfo()
{
    LogTrace("TRACE", "%s", __func__);
    // For each channel, the first user with the same extension wins. A channel with no match keeps
    // the user fields it already had. Always returns 1.
    for (int ch = 1; ch <= TOTAL_LINE && ch < MAX_CHANNEL; ++ch) {
        for (int i = 0; i < TOTAL_USER; ++i) {
            const SonmarUserInfo& u = SonmarUSER[i];
            // An empty EXT_NO is skipped, so it never matches an idle channel whose EXT_NUM is
            // empty.
            if (u.EXT_NO[0] == '\0' || strcmp(u.EXT_NO, SonmarCH[ch].EXT_NUM) != 0)
                continue;
            BindUser(SonmarCH[ch], u);
            CopyField(SonmarCH[ch].USER_ID, u.USER_ID);
            break;
        }
    }
    return 1;
}

int FindLoginID(const char* UserID, int Channel)
{
    LogTrace("TRACE", "%s", __func__);
    // Unlike the lookups below, channel 0 is accepted. Returns -1 on null input, an out-of-range
    // channel or an unknown user, and 1 after binding and logging.
    if (!UserID || Channel < 0 || Channel >= MAX_CHANNEL)
        return -1;
    for (int i = 0; i < TOTAL_USER; ++i) {
        const SonmarUserInfo& u = SonmarUSER[i];
        if (strcmp(u.USER_ID, UserID) != 0)
            continue;
        BindUser(SonmarCH[Channel], u);
        char szLine[512];
        snprintf(szLine, sizeof szLine, "SUCCESS : CH : %d / NAME : %s / ID : %s", Channel, u.USER_NAME, u.USER_ID);
        LogSave2(szLine, "", "LOGINX");
        return 1;
    }
    return -1;
}

// ---------------------------------------------------------------- channel reset

void SonmarChinit(SonmarChinfo* p)
{
    if (!p)
        return;
    // Only the first character of each listed field is cleared; the rest of each buffer is left
    // unchanged. Fields not listed, such as sysindex, chindex and INDEX_CODE, are not touched
    // here.
    char* texts[] = {
        p->REC_DATE,    p->REC_RTIME,   p->CH_NUM,       p->EXT_NUM,        p->BG_CODE,          p->MG_CODE,
        p->SG_CODE,     p->REC_TIME,    p->USER_ID,      p->USER_NAME,      p->CALL_ID1,         p->CALL_ID2,
        p->CALL_ID3,    p->CUST_NAME,   p->CUST_PHONE1,  p->CUST_PHONE2,    p->CUST_PHONE3,      p->CALL_KIND1,
        p->CALL_KIND2,  p->CALL_STIME,  p->CALL_ETIME,   p->CALL_TTIME,     p->SELFDIS_YN,       p->V_SYS_CODE,
        p->V_HDD_FLAG,  p->LISTEN_URL,  p->T_SYS_CODE,   p->T_HDD_FLAG,     p->TEXT_URL,         p->V_FILENAME,
        p->M_FILENAME,  p->G_FILENAME,  p->S_SYS_CODE,   p->S_HDD_FLAG,     p->SCREEN_URL,       p->REC_VISIBLE,
        p->S_FILENAME,  p->CLI_FILE_PATH, p->TMP_FILE_PATH, p->M_TMP_FILE_PATH, p->G_TMP_FILE_PATH, p->REC_KIND,
        p->EXT_AGT_IP,  p->EXT_KEY,     p->EXT_MAC,      p->NOW_STATUS,     p->RECEIPT_NUM,      p->EXT_IP,
        p->BG_NAME,     p->MG_NAME,     p->SG_NAME,      p->VDO_FILE_PATH,  p->VDO_URL,          p->RTPKEY,
        p->FRTPKEY,     p->CO_NUM,      p->DID_NUM,
    };
    for (char* t : texts)
        t[0] = '\0';
    p->NOW_RECORD = 0;
    p->BLOCK_YN = 0;
    p->ZELK_REC = 0;
    p->RTP_COUNT = 0;
    SetChannelPort(p->PortNo, 0);
    SetChannelPort(p->RemotePortNo, 0);
    p->SRTP_YN = 0;
    p->MON = 0;
    p->INITRTP = 0;
    p->SECRET = 0;
    p->last_rtp_send_seqno = 0;
    p->last_rtp_send_timestamp = 0;
    // The matching sub-record is zeroed only when p points into SonmarCH, because only then does
    // an index into SSonmarCH exist.
    if (p >= SonmarCH && p < SonmarCH + MAX_CHANNEL)
        memset(&SSonmarCH[p - SonmarCH], 0, sizeof(SubSonmarChinfo));
}

void SonmarChinit(int chdev)
{
    // Channel 0 is in range here, though loads never fill it.
    if (chdev < 0 || chdev >= MAX_CHANNEL)
        return;
    SonmarChinit(&SonmarCH[chdev]);
}

// ---------------------------------------------------------------- lookups (first match wins)

int FindChannelByDN(const char* Extension)
{
    // Searches channels 1 to TOTAL_LINE. 0 means no match, since channel 0 is never returned. The
    // port, agent and index lookups use -1 instead.
    for (int ch = 1; Extension && ch <= TOTAL_LINE && ch < MAX_CHANNEL; ++ch)
        if (strcmp(SonmarCH[ch].EXT_NUM, Extension) == 0)
            return ch;
    return 0;
}

int FindChannelByDN2(const char* Extension)
{
    // Reads the SonmarEX copy of the extension instead of the channel's own field.
    for (int ch = 1; Extension && ch <= TOTAL_LINE && ch < MAX_CHANNEL; ++ch)
        if (strcmp(SonmarEX[ch].EXT_NUM, Extension) == 0)
            return ch;
    return 0;
}

int FindChannelByPortNo(int SPortNo, int DPortNo)
{
    // Both the local and the remote port must match.
    for (int ch = 1; ch <= TOTAL_LINE && ch < MAX_CHANNEL; ++ch)
        if (ChannelPort(SonmarCH[ch].PortNo) == SPortNo && ChannelPort(SonmarCH[ch].RemotePortNo) == DPortNo)
            return ch;
    return -1;
}

int FindChannelByPortNo(int SPortNo)
{
    for (int ch = 1; ch <= TOTAL_LINE && ch < MAX_CHANNEL; ++ch)
        if (ChannelPort(SonmarCH[ch].PortNo) == SPortNo)
            return ch;
    return -1;
}

int FindChannelByCallID(const char* szCallID)
{
    // An empty Call-ID is a prefix of everything; it names no call.
    if (!szCallID || szCallID[0] == '\0')
        return 0;
    // Prefix match: a stored CALL_ID1 of "abc@host" is found by "abc".
    size_t n = strlen(szCallID);
    for (int ch = 1; ch <= TOTAL_LINE && ch < MAX_CHANNEL; ++ch)
        if (strncmp(SonmarCH[ch].CALL_ID1, szCallID, n) == 0)
            return ch;
    return 0;
}

int FindChannelByAgent(const char* UserID)
{
    // Rejected because a reset channel has an empty USER_ID and would match.
    if (!UserID || UserID[0] == '\0')
        return -1;
    for (int ch = 1; ch <= TOTAL_LINE && ch < MAX_CHANNEL; ++ch)
        if (strcmp(SonmarCH[ch].USER_ID, UserID) == 0)
            return ch;
    return -1;
}

int FindChannelByIndex(const char* IndexCode)
{
    // Rejected so that an empty code never matches a channel with an empty INDEX_CODE.
    if (!IndexCode || IndexCode[0] == '\0')
        return -1;
    for (int ch = 1; ch <= TOTAL_LINE && ch < MAX_CHANNEL; ++ch)
        if (strcmp(SonmarCH[ch].INDEX_CODE, IndexCode) == 0)
            return ch;
    return -1;
}

// ---------------------------------------------------------------- one channel, one user

namespace {

// One channel row into channel n (the extension's channel, or a new one past TOTAL_LINE).
struct TOneRow {
    const std::vector<std::string>* pRow;
    int nModule;
};

// sysindex is set for both cases, but chindex and ext_cnt are set afterwards by
// NumberModuleChannels.
void LoadOneRow(int n, bool bInCall, void* ctx)
{
    const TOneRow& ld = *static_cast<const TOneRow*>(ctx);
    const std::vector<std::string>& row = *ld.pRow;
    SonmarChinfo& ch = SonmarCH[n];
    if (bInCall) {
        // A recording channel keeps its extension. The row was chosen by that extension, so there
        // is nothing to compare.
        LoadRowSettings(n, row);
        LogPrintf(2, "PRINT", "DBGetChannelInfoByExt", __LINE__,
                  "CH[%d] EXT[%s] is recording a call: settings reloaded, the call stays", n, ch.EXT_NUM);
    } else {
        SonmarChinit(n);
        LoadRowSettings(n, row);
        CopyText("DBGetChannelInfoByExt", "EXT_NUM", ch.EXT_NUM, Col(row, 2));
        CopyField(SonmarEX[n].EXT_NUM, ch.EXT_NUM);
    }
    ch.sysindex = ld.nModule;
}

// Numbers the module's channels 1, 2, ... in channel order over channels 1 .. nLast, as a full
// load does and as the CTI extension list announces them, and sets its ext_cnt.
void NumberModuleChannels(int k, int nLast)
{
    // k of -1, meaning there was no old module, returns at once.
    if (k < 0 || k >= MAX_GWBX)
        return;
    int nPos = 0;
    for (int c = 1; c <= nLast && c < MAX_CHANNEL; ++c)
        if (SonmarCH[c].sysindex == k)
            SonmarCH[c].chindex = ++nPos;
    gvStack[k].ext_cnt = nPos;
}

const char kOneChannel[] =
    "SELECT r_ch_num, r_sys_code, r_ext_num, coalesce(r_ext_mac,' ') AS r_ext_mac, coalesce(r_ext_key,' ') AS "
    "r_ext_key , coalesce(r_ext_ip,' ') AS r_ext_ip, coalesce(r_auto_yn,'Y') AS r_auto_yn, coalesce(r_rec_yn,'Y') AS "
    "r_rec_yn, coalesce(r_log_yn,'Y') AS r_log_yn FROM sm_ch_info WHERE r_ext_num = $1 order by r_ch_num";

}  // namespace

// Returns 1 after loading, 0 when nothing is loaded (no row, unknown module or full table), and -1
// on empty input or a database failure. Only the first row is used.
int DBGetChannelInfoByExt(const char* Extension)
{
    LogTrace("TRACE", "%s", __func__);
    if (!Extension || Extension[0] == '\0')
        return -1;
    PGconn* c = ZelkConnect();
    if (PQstatus(c) != CONNECTION_OK) {
        LogDbOpenFail(__func__, c);
        PQfinish(c);
        return -1;
    }
    TDbRows rows;
    const bool bOk = ZelkQuery(c, kOneChannel, {Extension}, rows);
    // The connection is closed before any table is touched.
    PQfinish(c);
    if (!bOk) {
        LogPrintf(2, "PRINT", __func__, __LINE__, "exec query fail [%s]", kOneChannel);
        return -1;
    }
    if (rows.empty()) {
        LogPrintf(2, "PRINT", __func__, __LINE__, "No channel row for EXT[%s]", Extension);
        return 0;
    }
    const auto& row = rows.front();
    const std::string& sysCode = Col(row, 1);
    int k = 0;
    while (k < GW_COUNT && sysCode != gvStack[k].SYSTEM_CODE)
        ++k;
    if (k == GW_COUNT) {
        LogPrintf(2, "PRINT", __func__, __LINE__, "continue SER_CODE[%s]", sysCode.c_str());
        return 0;
    }
    char szExt[sizeof SonmarCH[0].EXT_NUM];
    // Cut to the EXT_NUM size, so the search compares the same text that would be stored.
    CopyField(szExt, Col(row, 2));
    int n = FindChannelByDN(szExt);
    const bool bKnown = n > 0;
    if (!bKnown) {
        if (TOTAL_LINE + 1 >= MAX_CHANNEL) {
            LogPrintf(0, "PRINT", __func__, __LINE__, "Channel table full (%d). Row not loaded: CH[%s] EXT[%s]",
                      MAX_CHANNEL - 1, Col(row, 0).c_str(), szExt);
            return 0;
        }
        // A new extension is appended after the last counted channel.
        n = TOTAL_LINE + 1;
    }
    // A channel whose row names another module leaves a place in its old one.
    const int nOldModule = bKnown ? SonmarCH[n].sysindex : -1;
    TOneRow ld{&row, k};
    RunGuarded(n, LoadOneRow, &ld);
    // For a known channel the range is the current total. For a new one it is n, which is
    // TOTAL_LINE + 1 because the channel is not counted yet.
    const int nLast = bKnown ? TOTAL_LINE : n;
    if (nOldModule != k)
        NumberModuleChannels(nOldModule, nLast);
    NumberModuleChannels(k, nLast);
    if (!bKnown)
        TOTAL_LINE = n;  // counted once the channel is whole
    LogPrintf(2, "PRINT", __func__, __LINE__, "CH[%d] EXT=[%s] (%d)(%d)", n, SonmarCH[n].EXT_NUM,
              SonmarCH[n].sysindex, SonmarCH[n].chindex);
    return 1;
}

int UpdateAgentInfomation(const char* Extension, const char* UserID)
{
    LogTrace("TRACE", "%s", __func__);
    // Only -1 stops the update. A result of 0 (no row, unknown module or full table) lets the user
    // step still run.
    if (Extension && Extension[0] != '\0' && DBGetChannelInfoByExt(Extension) < 0)
        return -1;
    if (UserID && UserID[0] != '\0') {
        PGconn* c = ZelkConnect();
        if (PQstatus(c) != CONNECTION_OK) {
            LogDbOpenFail(__func__, c);
            PQfinish(c);
            return -1;
        }
        const std::string stSql = std::string(kUserColumns) + " WHERE r_user_id = $1";
        TDbRows rows;
        const bool bOk = ZelkQuery(c, stSql.c_str(), {UserID}, rows);
        PQfinish(c);
        if (!bOk) {
            LogPrintf(2, "PRINT", __func__, __LINE__, "exec query fail [%s]", stSql.c_str());
            return -1;
        }
        // A missing user row is only logged and is not an error.
        if (rows.empty()) {
            LogPrintf(2, "PRINT", __func__, __LINE__, "No user row for ID[%s]", UserID);
        } else {
            int i = 0;
            // An existing entry is refilled in place. Otherwise i equals TOTAL_USER, and the user
            // is appended there if there is room.
            while (i < TOTAL_USER && strcmp(SonmarUSER[i].USER_ID, UserID) != 0)
                ++i;
            if (i < MAX_USER) {
                FillUserRow(rows.front(), i);
                if (i == TOTAL_USER)
                    ++TOTAL_USER;
            } else {
                LogPrintf(0, "PRINT", __func__, __LINE__, "sm_ruser_info table full (%d). Row not loaded: ID[%s]",
                          MAX_USER, UserID);
            }
        }
    }
    // Runs even when both arguments are empty, rebinding every channel to the users as loaded.
    MatchingChannelInfo();
    return 1;
}
