// ZELK's side of the CTI link (see cti.h).
#include "cti.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "announce.h"
#include "ktsprot.h"
#include "logging.h"
#include "recording.h"
#include "sip.h"
#include "utils.h"

// Runs ZELK's end of the CTI link to each gateway module in gvStack: it opens links, decodes
// incoming payloads, and builds and sends the registration, extension pages, pings and presence
// requests. Every open, send and error read goes through the g_Calls table, which CtiSetLinkCalls
// can replace. Received bytes enter CallbackFuncCR under the process-wide callback lock, become
// lowercase hex text, and are dispatched on their first two bytes to handlers that update gvStack,
// SonmarCH and the login globals below. The order is: open, then 010f (registration 0105 is sent),
// then 0106 (extension pages, presence start 0308, SIP register). The threads share per-module
// state: ping answers set STATUS_PING_TIME, the alive check clears syslogin when it goes stale,
// and the login check reopens every module whose syslogin is not 1.
int TOTAL_CHANNEL = 0;
char network_code[9] = "";
char nation_code[9] = "";
char local_code[9] = "";
char qvt_version[99] = "";

namespace {

// Passed as the application id on every link open.
constexpr unsigned char APP_ID_RECORDING = 2;
// Most entries one extension page holds; the 51st belonging channel starts a new page.
constexpr int PAGE_ENTRIES = 50;
// An EXT_NUM longer than this is cut to 14 digits in every entry built here.
constexpr size_t EXT_MAX = 14;
constexpr size_t PAGE_HEADER = 10;  // opcode, page number, tag and length
// Two bytes of index, one of length and one of flag, so a 4-digit extension takes 8 bytes of a
// page.
constexpr size_t ENTRY_FIXED = 4;   // index, length and flag around the digits

int LinkOpen(uint32_t ulAddr, unsigned char ucSysID, const char* pszLanCard)
{
    return Quorlix_CreateConnectionEx(CallbackFuncCR, ulAddr, APP_ID_RECORDING, ucSysID, pszLanCard);
}

int LinkSend(const unsigned char* p, size_t n, unsigned char ucSysID)
{
    return Quorlix_SndDataToSystemEx(reinterpret_cast<const char*>(p), n, ucSysID);
}

size_t LinkLastError(char* pszText, size_t nSize)
{
    return ptKTSProtGetLastErrorText(pszText, nSize);
}

// Every open, send and error read in this file goes through this table.
TCtiLinkCalls g_Calls = {LinkOpen, LinkSend, LinkLastError};

// The link's answer: 0 queued, -1 refused (1: the module has no link, nothing sent).
int Send(int nIndex, const std::vector<unsigned char>& v)
{
    // The link's system id is dectohex of the 1-based module index, the same id OpenLink uses.
    return g_Calls.pfnSend(v.data(), v.size(), dectohex(nIndex + 1));
}

// A payload the link refused is lost: say so in the log.
void SendOrLog(const char* pszFunc, int nIndex, const std::vector<unsigned char>& v, const char* pszWhat)
{
    // Only a negative answer is logged; 1 (module without a link) passes silently.
    if (Send(nIndex, v) < 0)
        LogPrintf(0, "PRINT", pszFunc, __LINE__, "Error! GWBX[%d] IP[%s] %s (%zu bytes) refused by the CTI link",
                  nIndex, gvStack[nIndex].mpb, pszWhat, v.size());
}

// The link module starts with the first opening of system 1 (and is tried again at each
// later one while it does not run); why it did not start is only in the module's text.
std::mutex g_StartReasonLock;
std::string g_stStartReason;

// Logs the module's start-failure text only when it is non-empty and differs from the last stored
// one, so the same reason repeated on every 30-second reopen appears once. An empty text is stored
// too, so a later recurrence of an older reason is logged again.
void LogLinkStartFailure()
{
    char text[512] = "";
    if (g_Calls.pfnLastError != nullptr)
        g_Calls.pfnLastError(text, sizeof text);
    // OpenLink runs both in the callback (restart 010e) and in LoginCheckThread, so the stored
    // reason is guarded.
    std::lock_guard<std::mutex> guard(g_StartReasonLock);
    if (text[0] != '\0' && g_stStartReason != text)
        LogPrintf(0, "PRINT", "Sonmar_Quorlix_CreateConnectionEx", __LINE__,
                  "Error! CTI link module start fail: %s", text);
    g_stStartReason = text;
}

// Big-endian: 0x0d38 becomes 0x0d, 0x38. Bits above 16 are dropped.
void Put16(std::vector<unsigned char>& v, unsigned n)
{
    v.push_back(static_cast<unsigned char>(n >> 8));
    v.push_back(static_cast<unsigned char>(n));
}

// Writes one element: a 16-bit tag, a 16-bit length, then the value bytes.
void PutElement(std::vector<unsigned char>& v, unsigned tag, const std::string& value)
{
    Put16(v, tag);
    Put16(v, static_cast<unsigned>(value.size()));
    v.insert(v.end(), value.begin(), value.end());
}

// Hex text (two digits a byte) as bytes; a missing or bad digit counts 0.
std::string HexBytes(const char* psz, size_t nBytes)
{
    // Example: "0A0b" with nBytes 3 gives bytes 0a 0b 00. Upper-case digits are accepted through
    // tolower, and missing digits are padded with '0'.
    std::string out;
    size_t len = strlen(psz);
    for (size_t i = 0; i < nBytes; ++i) {
        unsigned v = 0;
        for (size_t k = 0; k < 2; ++k) {
            size_t at = 2 * i + k;
            int c = at < len ? tolower(static_cast<unsigned char>(psz[at])) : '0';
            v = v * 16 + (isdigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : 0);
        }
        out += static_cast<char>(v);
    }
    return out;
}

// Steps 2 and 3 of opening a module's link.
void OpenLink(int nIndex, int nCase)
{
    // Logs the packed address and parameters, then opens. Only system id 1 checks for a start
    // failure, since the module starts with system 1's opening.
    s_gvStack& gw = gvStack[nIndex];
    uint32_t addr = CtiAddressOf(gw.mpb);
    LogPrintf(2, "PRINT", "Sonmar_Quorlix_CreateConnectionEx", __LINE__, "GWBX = [%s]%02x", gw.mpb, addr);
    LogPrintf(2, "PRINT", "Sonmar_Quorlix_CreateConnectionEx", __LINE__,
              "IPKTS : Quorlix_CreateConnectionEx : CASE %d : hmpb[0x%x] APP_ID_RECORDING[%d] ucSysID[0x%x] dev[%s] : "
              "gvStack[%d].mpb[%s]",
              nCase, addr, APP_ID_RECORDING, nIndex + 1, GConfig.szLanCardName, nIndex, gw.mpb);
    const unsigned char sysid = dectohex(nIndex + 1);
    g_Calls.pfnOpen(addr, sysid, GConfig.szLanCardName);
    if (sysid == 1)
        LogLinkStartFailure();
}

// The first channel of that module with that index within it; 0 when none.
int FindChannel(int nSysIndex, int nChIndex)
{
    // Channel 0 is never scanned, so 0 can mean "none".
    for (int c = 1; c <= TOTAL_LINE && c < MAX_CHANNEL; ++c)
        if (SonmarCH[c].sysindex == nSysIndex && SonmarCH[c].chindex == nChIndex)
            return c;
    return 0;
}

template <size_t N>
void SetText(char (&dst)[N], const unsigned char* p, size_t n)
{
    // A longer text than the global holds is cut.
    size_t k = std::min(n, N - 1);
    memcpy(dst, p, k);
    dst[k] = '\0';
}

// Elements start at byte 12, each a 2-byte tag, a 2-byte length and the value, and the walk stops
// when fewer than 4 bytes remain. After the walk it sends the extension pages and presence start
// 0308, and it registers SIP only while siplogin is 0.
void LoginAnswer(int idx, const unsigned char* p, size_t len, const std::string& hex)
{
    s_gvStack& gw = gvStack[idx];
    LogPrintf(2, "PRINT", "CallbackFuncCR", __LINE__, "LOGIN");
    for (size_t at = 12; at + 4 <= len;) {
        unsigned tag = (p[at] << 8) | p[at + 1];
        size_t n = (p[at + 2] << 8) | p[at + 3];
        const unsigned char* v = p + at + 4;
        n = std::min(n, len - at - 4);  // held to the payload
        if (tag == 0x0418) {
            // Up to the first 4 value bytes, big-endian: 00 00 02 00 gives 512.
            unsigned long total = 0;
            for (size_t k = 0; k < n && k < 4; ++k)
                total = (total << 8) | v[k];
            TOTAL_CHANNEL = static_cast<int>(total);
        } else if (tag == 0x0d2f) {
            SetText(network_code, v, n);
        } else if (tag == 0x0d30) {
            SetText(nation_code, v, n);
        } else if (tag == 0x0d31) {
            SetText(local_code, v, n);
        } else if (tag == 0x0d32) {
            SetText(qvt_version, v, n);
        }
        // Because n was clamped, at never passes len and the loop ends.
        at += 4 + n;
    }
    MakeLogDB(1121, "", hex.c_str());
    SendRegUserInfo(idx);
    gw.login_err = 0;
    const std::vector<unsigned char> presence = {0x03, 0x08, 0, 0, 0, 0};
    LogPrintf(2, "PRINT", "CallbackFuncCR", __LINE__, "[SEND][%s]-%s", gw.mpb, "0308");
    SendOrLog("CallbackFuncCR", idx, presence, "presence start 0308");
    MakeLogDB(1130, "", "PRESENCE START REQUEST");
    sipkit::RegClientState st{};
    const char* name = SipRegClientState(idx, st) ? AppGetRegClientStateName(st) : "NONE";
    LogPrintf(2, "PRINT", "CallbackFuncCR", __LINE__, "Now state[%s] RegClient[%p]", name, gw.hRvRegClient);
    // CtiAliveCheckPass sets siplogin back to 0, so the next login answer after a timeout
    // registers again.
    if (gw.siplogin == 0) {
        Sonmar_RvRegister(idx);
        PrintRvStackResource(idx);
    }
}

// Ignored for channels with AUTO_REC set, and only logged while ZELK_REC is set. Otherwise flag
// becomes BLOCK_YN and drives NOW_STATUS.
void RecordKey(int idx, int c, int flag)
{
    SonmarChinfo& ch = SonmarCH[c];
    if (ch.AUTO_REC != 0)
        return;
    if (ch.ZELK_REC) {
        LogPrintf(2, "PRINT", "CallbackFuncCR", __LINE__, "ODR[%s] proceeding now!", ch.EXT_NUM);
        return;
    }
    (void)idx;
    ch.BLOCK_YN = flag;
    LogPrintf(2, "PRINT", "CallbackFuncCR", __LINE__, "ODR[%s] AUTO=%d, BLOCK=%d", ch.EXT_NUM, ch.AUTO_REC,
              ch.BLOCK_YN);
    // Example: BLOCK_YN 1 gives "7". Otherwise rFileChk[c] equal to 1 gives "5", and any other
    // value gives "4".
    CopyField(ch.NOW_STATUS, ch.BLOCK_YN == 1 ? "7" : rFileChk[c] == 1 ? "5" : "4");
}

void Dispatch(int idx, unsigned char ucSysID, const unsigned char* p, size_t len, const std::string& hex)
{
    s_gvStack& gw = gvStack[idx];
    // Fields past the payload's end read as 0 (a short payload must not be read beyond).
    auto at = [&](size_t i) -> unsigned { return i < len ? p[i] : 0; };
    // CtiHex writes lowercase, so bytes 01 0a give "010a", matching the literals below.
    const std::string op = hex.substr(0, 4);
    const unsigned tag = (at(6) << 8) | at(7);
    // Needs bytes 10 and 11 to be zero (hex characters 20 to 23), so a payload under 12 bytes is
    // never ok.
    const bool ok = hex.size() >= 24 && hex.compare(20, 4, "0000") == 0;
    // Reads the same bytes 10 and 11 that ok tests, big-endian, as a channel index within the
    // module.
    const int value = static_cast<int>((at(10) << 8) | at(11));
    char flagText[3];
    // Two hex digits plus the terminator; byte 0x15 gives "15" and flag 15.
    snprintf(flagText, sizeof flagText, "%02x", at(12));
    const int flag = atoi(flagText);  // the two hex digits read as a decimal number

    if (op == "0106") {
        LoginAnswer(idx, p, len, hex);
    } else if (op == "0108") {
        MakeLogDB(1125, "", hex.c_str());
        LogPrintf(2, "PRINT", "CallbackFuncCR", __LINE__, ok ? "QVT LOGOUT Comlete..." : "QVT LOGOUT Fail...");
    } else if (op == "010a") {
        // Only an ok answer refreshes STATUS_PING_TIME, which CtiAliveCheckPass compares against
        // its timeout.
        if (ok) {
            gw.STATUS_PING_TIME = CtiNowSec();
            if (GConfig.nAliveCheckLogIs == 1)
                LogPrintf(2, "PRINT", "CallbackFuncCR", __LINE__, "PING: GWBX[%d] IP[%s] is alived...", idx, gw.mpb);
        }
    } else if (op == "0309") {
        MakeLogDB(ok ? 1131 : 1132, "", hex.c_str());
        LogPrintf(2, "PRINT", "CallbackFuncCR", __LINE__,
                  ok ? "QVT Presence Ind Complete[%s]..." : "QVT Presence Ind Fail[%s]...", gw.mpb);
    } else if (op == "030a") {
        MakeLogDB(9999, "", hex.c_str());
    } else if (op == "030b") {
        MakeLogDB(1152, "", hex.c_str());
    } else if (op == "010d") {
        if (tag == 0x0d38) {
            if (int c = FindChannel(idx, value))
                RecordKey(idx, c, flag);
        }
        LogPrintf(2, "PRINT", "CallbackFuncCR", __LINE__, "ODR Record [%s]", hex.c_str());
    } else if (op == "030d") {
        MakeLogDB(1136, "", hex.c_str());
        LogPrintf(2, "PRINT", "CallbackFuncCR", __LINE__,
                  ok ? "QVT Presence Stop Complete..." : "QVT Presence Stop Fail...");
    } else if (op == "010e") {
        LogPrintf(2, "PRINT", "CallbackFuncCR", __LINE__, "GWBX[%d] IP[%s] RESTART OK!!!", idx, gw.mpb);
        // Case 3 in the open log marks a reopen after restart.
        OpenLink(idx, 3);
        LogPrintf(2, "PRINT", "CallbackFuncCR", __LINE__, "GWBX[%d] IP[%s] RESTART FINISH", idx, gw.mpb);
    } else if (op == "010f") {
        // Setting syslogin stops LoginCheckThread from reopening this module.
        gw.syslogin = 1;
        gw.loginTime = CtiNowSec();
        CopyField(gw.tot_ch, "512");
        // The registration is logged with its password bytes masked.
        const std::vector<unsigned char> reg = CtiBuildRegistration(idx);
        LogPrintf(2, "PRINT", "CallbackFuncCR", __LINE__, "[SEND][%s]-%s", gw.mpb,
                  CtiMaskedRegistrationHex(reg).c_str());
        SendOrLog("CallbackFuncCR", idx, reg, "registration 0105");
        LogPrintf(2, "PRINT", "CallbackFuncCR", __LINE__, "PBX[%d] Ready !!!", idx);
        MakeLogDB(1110, "", hex.c_str());
    } else if (op == "0110") {
        if (tag == 0x0d39) {
            if (int c = FindChannel(idx, value)) {
                // The flag is stored as SECRET on the matching channel.
                SonmarCH[c].SECRET = flag;
                LogPrintf(2, "PRINT", "CallbackFuncCR", __LINE__, "SECRET [%s] CODE=%d (%d)(%d)", SonmarCH[c].EXT_NUM,
                          flag, ucSysID, idx);
            }
        }
    } else if (op == "0111") {
        if (tag == 0x0d3a) {
            LogPrintf(2, "PRINT", "CallbackFuncCR", __LINE__, "CH[%d] GWBX[%d] Announce Packet in", value, idx);
            if (int c = FindChannel(idx, value)) {
                LogPrintf(2, "PRINT", "CallbackFuncCR", __LINE__, "CH[%d] EXT[%s] GWBX[%d] Index[%d] MentNo[%d] ZELK ANNOUNCE",
                          c, SonmarCH[c].EXT_NUM, idx, value, flag);
                AnnounceStart(c, flag);  // nothing while the channel plays one
            }
        }
    }
}

// Process-wide callback lock as a scoped guard.
struct TCallbackLock {
    // Scoped, so every return and exception path of CallbackFuncCR releases the lock.
    TCallbackLock() { pthread_mutex_lock(&GV.Lock_CallBack); }
    ~TCallbackLock() { pthread_mutex_unlock(&GV.Lock_CallBack); }
};

}  // namespace

// Copies the whole table. pfnLastError may be null because it is checked, but pfnOpen and pfnSend
// are called directly and must be set.
void CtiSetLinkCalls(const TCtiLinkCalls& calls)
{
    g_Calls = calls;
}

// Two lowercase digits per byte: {0x01, 0xAB} gives "01ab".
std::string CtiHex(const unsigned char* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

uint32_t CtiAddressOf(const char* pszText)
{
    uint32_t parts[4] = {0, 0, 0, 0};
    int k = 0;
    std::string cur;
    for (const char* q = pszText;; ++q) {
        if (*q == '.' || *q == '\0') {
            if (k < 4)
                parts[k++] = static_cast<uint32_t>(atoi(cur.c_str()));
            cur.clear();
            if (*q == '\0')
                break;
        } else {
            cur += *q;
        }
    }
    return (parts[0] << 24) + (parts[1] << 16) + (parts[2] << 8) + parts[3];
}

// The divisor is read once from the environment and accepted only in 1 to 100, else 1. Example:
// divisor 10 turns 20000 into 2000 by integer division.
long CtiPeriodMs(long nNormalMs)
{
    static const long divisor = [] {
        const char* v = getenv("ZELK_CTI_PERIOD_DIVISOR");
        long d = v ? atol(v) : 1;
        return d >= 1 && d <= 100 ? d : 1L;
    }();
    return nNormalMs / divisor;
}

int CtiNowSec()
{
    // Monotonic milliseconds reduced to whole seconds; STATUS_PING_TIME and loginTime hold this
    // value.
    return static_cast<int>(GetMonotonicMs() / 1000);
}

// The layout is opcode 0105, four zero bytes, element 0e01 with 6 MAC bytes, element 0e02 with 4
// IP bytes, then the id, number, password, "512" and version elements.
std::vector<unsigned char> CtiBuildRegistration(int nIndex)
{
    const s_gvStack& gw = gvStack[nIndex];
    std::vector<unsigned char> v = {0x01, 0x05, 0, 0, 0, 0, 0x0e, 0x01, 0x00, 0x06};
    const std::string mac = HexBytes(sMacAddr, 6);
    v.insert(v.end(), mac.begin(), mac.end());
    v.insert(v.end(), {0x0e, 0x02, 0x00, 0x04});
    const std::string ip = HexBytes(myip, 4);
    v.insert(v.end(), ip.begin(), ip.end());
    PutElement(v, 0x0d36, gw.desired_id);
    PutElement(v, 0x0d06, gw.desired_number);
    PutElement(v, 0x0d37, gw.pass);
    PutElement(v, 0x0e06, "512");
    std::string ver(GConfig.szZelkVersion, strnlen(GConfig.szZelkVersion, 4));
    // The version is exactly 4 bytes: "1.2" becomes "1.2" plus one zero byte, and "1.2.3" becomes
    // "1.2.".
    ver.resize(4, '\0');
    PutElement(v, 0x0d32, ver);
    return v;
}

std::string CtiMaskedRegistrationHex(const std::vector<unsigned char>& v)
{
    std::string hex = CtiHex(v.data(), v.size());
    // Walk the elements from byte 6; the password's value bytes never reach a log.
    for (size_t at = 6; at + 4 <= v.size();) {
        unsigned tag = (v[at] << 8) | v[at + 1];
        size_t n = (v[at + 2] << 8) | v[at + 3];
        n = std::min(n, v.size() - at - 4);
        if (tag == 0x0d37)
            for (size_t k = 0; k < n; ++k)
                hex.replace(2 * (at + 4 + k), 2, "**");
        at += 4 + n;
    }
    return hex;
}

// Each page is opcode 010b, two zero bytes, a page number, tag 0d38, the length of its entries,
// then the entries. The index counts belonging channels from 1 across all pages. Returns no page
// when TOTAL_LINE is not positive, and at least one page otherwise, even with no belonging
// channel.
std::vector<std::vector<unsigned char>> CtiBuildExtensionPages(int nIndex)
{
    std::vector<std::vector<unsigned char>> pages;
    if (TOTAL_LINE <= 0)
        return pages;
    const s_gvStack& gw = gvStack[nIndex];
    std::vector<unsigned char> entries;
    int count = 0, page = 0, index = 0;
    auto emit = [&] {
        std::vector<unsigned char> v = {0x01, 0x0b, 0, 0};
        Put16(v, static_cast<unsigned>(page));
        Put16(v, 0x0d38);
        Put16(v, static_cast<unsigned>(entries.size()));
        v.insert(v.end(), entries.begin(), entries.end());
        pages.push_back(std::move(v));
        entries.clear();
        count = 0;
    };
    const int last = std::min(TOTAL_LINE, MAX_CHANNEL - 1);
    for (int c = 1; c <= last; ++c) {
        const SonmarChinfo& ch = SonmarCH[c];
        const bool belongs = strcmp(ch.V_SYS_CODE, gw.SYSTEM_CODE) == 0;
        // At the last channel, a full page closes here only if that channel belongs; otherwise the
        // emit after the loop sends it. So 50 belonging channels followed by a non-belonging last
        // one give one page.
        if (count == PAGE_ENTRIES && (c != last || belongs)) {
            emit();
            ++page;
        }
        if (!belongs)
            continue;
        const size_t n = std::min(strnlen(ch.EXT_NUM, sizeof ch.EXT_NUM), EXT_MAX);
        // The link takes no payload over its limit: a page closes before the entry that
        // would pass it (50 entries of long extensions would).
        if (count > 0 && PAGE_HEADER + entries.size() + ENTRY_FIXED + n > static_cast<size_t>(QUORLIX_MAX_PAYLOAD)) {
            emit();
            ++page;
        }
        ++index;
        Put16(entries, static_cast<unsigned>(index));
        entries.push_back(static_cast<unsigned char>(n));
        entries.insert(entries.end(), ch.EXT_NUM, ch.EXT_NUM + n);
        // The flag byte is 1 unless AUTO_REC is 1.
        entries.push_back(ch.AUTO_REC != 1 ? 1 : 0);
        ++count;
    }
    emit();
    return pages;
}

void Sonmar_Quorlix_CreateConnectionEx(int nGwbxIdx)
{
    LogPrintf(2, "PRINT", __func__, __LINE__, "GWBX[%d]", nGwbxIdx);
    OpenLink(nGwbxIdx, 1);
    // loginTime starts at this first open (case 1).
    gvStack[nGwbxIdx].loginTime = CtiNowSec();
    MakeLogDB(1111, "", "GWBX AIM CREATE");
}

void CallbackFuncCR(char* pszRcvData, unsigned long ulLen, unsigned char ucSysID, char*)
{
    TCallbackLock lock;
    try {
        // System ids run from 1 to GW_COUNT, and idx is the 0-based module index.
        if (ucSysID == 0 || ucSysID > GW_COUNT)
            return;
        const int idx = ucSysID - 1;
        const auto* p = reinterpret_cast<const unsigned char*>(pszRcvData);
        // At most 1023 bytes fit the 2048-character text; the link delivers fewer.
        const size_t len = std::min<unsigned long>(ulLen, 1023);
        const std::string hex = CtiHex(p, len);
        LogPrintf(2, "IPKTS", __func__, __LINE__, "[RECV][%s]-%s", gvStack[idx].mpb, hex.c_str());
        // Opcode dispatch needs two bytes; shorter payloads are only logged.
        if (len < 2)
            return;
        Dispatch(idx, ucSysID, p, len, hex);
    } catch (...) {
        ZelkRethrow(__func__);
    }
}

// Each page is logged as its 10-byte header, then TOTAL_LINE, then in full upper-case hex. The
// function returns 0 in every path.
int SendRegUserInfo(int m_index)
{
    try {
        const s_gvStack& gw = gvStack[m_index];
        for (const auto& page : CtiBuildExtensionPages(m_index)) {
            LogPrintf(2, "IPKTS", __func__, __LINE__, "[SEND][%s]-%s", gw.mpb, CtiHex(page.data(), 10).c_str());
            char total[40];
            snprintf(total, sizeof total, "TOTAL_LINE : [%d]", TOTAL_LINE);
            LogPrintf(2, "IPKTS", __func__, __LINE__, "[SEND][%s]-%s", gw.mpb, total);
            std::string upper = CtiHex(page.data(), page.size());
            for (char& ch : upper)
                ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
            LogPrintf(2, "IPKTS", __func__, __LINE__, "[SEND][%s]-%s", gw.mpb, upper.c_str());
            char what[40];
            // The page number is bytes 4 and 5, as emit writes it.
            snprintf(what, sizeof what, "extension page %d", (page[4] << 8) | page[5]);
            SendOrLog(__func__, m_index, page, what);
        }
        if (TOTAL_LINE > 0)
            LogPrintf(2, "PRINT", __func__, __LINE__, "REGISTERING USER -> [%s]", gw.mpb);
    } catch (...) {
        ZelkRethrow(__func__);
    }
    return 0;
}

// Sends a one-entry page 0 to the module whose SYSTEM_CODE matches the channel's V_SYS_CODE. The
// entry's index is the channel number c, not the running index used by CtiBuildExtensionPages. An
// unknown extension returns without a log.
int SendAddRegUserInfo(const char* pszExtension)
{
    try {
        int c = 1;
        for (; c <= TOTAL_LINE && c < MAX_CHANNEL; ++c)
            if (strcmp(SonmarCH[c].EXT_NUM, pszExtension) == 0)
                break;
        if (c > TOTAL_LINE || c >= MAX_CHANNEL)
            return 0;
        const SonmarChinfo& ch = SonmarCH[c];
        int m = 0;
        while (m < GW_COUNT && strcmp(gvStack[m].SYSTEM_CODE, ch.V_SYS_CODE) != 0)
            ++m;
        char text[200];
        if (m >= GW_COUNT) {
            snprintf(text, sizeof text, "Find GWBX index fail. Ext[%s]", pszExtension);
            LogPrintf(2, "PRINT", __func__, __LINE__, "%s", text);
            MakeLogDB(1160, "", text);
            return 0;
        }
        std::vector<unsigned char> entry;
        Put16(entry, static_cast<unsigned>(c));
        size_t n = std::min(strnlen(ch.EXT_NUM, sizeof ch.EXT_NUM), EXT_MAX);
        entry.push_back(static_cast<unsigned char>(n));
        entry.insert(entry.end(), ch.EXT_NUM, ch.EXT_NUM + n);
        entry.push_back(ch.AUTO_REC != 1 ? 1 : 0);
        std::vector<unsigned char> v = {0x01, 0x0b, 0, 0, 0, 0, 0x0d, 0x38};
        Put16(v, static_cast<unsigned>(entry.size()));
        v.insert(v.end(), entry.begin(), entry.end());
        Send(m, v);
        snprintf(text, sizeof text, "REGISTERING NEW USER(%s) -> %s", pszExtension, gvStack[m].mpb);
        LogPrintf(2, "PRINT", __func__, __LINE__, "%s", text);
        MakeLogDB(1160, "", text);
    } catch (...) {
        ZelkRethrow(__func__);
    }
    return 0;
}

void* PingSendThread(void*)
{
    LogPrintf(2, "PRINT", __func__, __LINE__, "Start");
    const std::vector<unsigned char> ping = {0x01, 0x09, 0, 0, 0, 0};
    // Loops until ZelkSleepMs returns false. Every module is pinged, including those whose system
    // id is 0.
    while (ZelkSleepMs(CtiPeriodMs(20000))) {
        for (int i = 0; i < GW_COUNT; ++i) {
            LogPrintf(2, "IPKTS", __func__, __LINE__, "[SEND][%s]-%s", gvStack[i].mpb, "0109");
            Send(i, ping);
        }
    }
    return nullptr;
}

void* AliveCheckThread(void*)
{
    LogPrintf(2, "PRINT", __func__, __LINE__, "Start");
    while (ZelkSleepMs(CtiPeriodMs(30000)))
        CtiAliveCheckPass(static_cast<long long>(GetMonotonicMs()));
    return nullptr;
}

// A module fails when its last ok ping answer is older than 120 s (scaled). Example:
// STATUS_PING_TIME 100 and now 221000 ms give 121000 > 120000. It keeps failing on every pass
// until an answer arrives. A failure resets the module's channels and SIP login, and clears
// syslogin so LoginCheckThread reopens it.
void CtiAliveCheckPass(long long nNowMs)
{
    static const char* const kFunc = "AliveCheckThread";
    for (int i = 0; i < GW_COUNT; ++i) {
        // A module without a link (system id 0, from index 15) never answers a ping.
        if (dectohex(i + 1) == 0)
            continue;
        s_gvStack& gw = gvStack[i];
        if (nNowMs - static_cast<long long>(gw.STATUS_PING_TIME) * 1000 <= CtiPeriodMs(120000))
            continue;
        char text[200];
        snprintf(text, sizeof text, "GWBX[%d] IP[%s] Keep alive check fail", i, gw.mpb);
        LogPrintf(0, "PRINT", kFunc, __LINE__, "Error! %s", text);
        MakeLogDB(1180, "", text);
        Sonmar_InitChannelByGwbxIdx(i);
        gw.siplogin = 0;
        // The login flags are cleared once per lost login; later passes only repeat the channel
        // reset and logs.
        if (gw.syslogin) {
            gw.syslogin = 0;
            gw.login_err = 0;
            gw.bSetExpireTime = false;
            gw.bFirstRegister = false;
            gw.bSecondRegister = false;
            gw.bUnauthorized = false;
            LogPrintf(0, "PRINT", kFunc, __LINE__, "GWBX[%d] IP[%s] Set disconnect <-- System Login[%d], SIP Login[%d]",
                      i, gw.mpb, gw.syslogin, gw.siplogin);
        }
    }
}

void* LoginCheckThread(void*)
{
    LogPrintf(2, "PRINT", __func__, __LINE__, "Start");
    // Case 2 in the open log; opening system 1 again also retries starting the link module.
    while (ZelkSleepMs(CtiPeriodMs(30000))) {
        for (int i = 0; i < GW_COUNT; ++i)
            if (gvStack[i].syslogin != 1)
                OpenLink(i, 2);
    }
    return nullptr;
}
