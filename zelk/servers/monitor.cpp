// Channel status, TCP 19000 (Sonmar_Thread_Monitoring, Sonmar_SocketHandler_Monitoring): a
// request "/SONMAR/" with the kind at 10 and a group code at 12..15 is answered with exactly
// 40960 bytes: "/SONMAR/M", one entry per selected channel in channel order, zero bytes to the
// end; its connection is then closed. The group code is compared as it stands (not trimmed). Kinds: "A" every channel, "B"/"M"/"S" the channels of
// a group code (long entries), "T" every channel (short entries). The text always ends before
// the last byte: an entry that would not fit, and every entry after it, is left out.
//
// monSocketThread is the same status on CDYSOCKET, one connection at a time; nothing starts it.
#include <cstdio>
#include <cstring>

#include "logging.h"
#include "recording.h"
#include "servers_internal.h"
#include "utils.h"
#include "zelkcore.h"

namespace {

constexpr int POS_KIND = 10;
constexpr int POS_GROUP_FIRST = 12;
constexpr int POS_GROUP_LAST = 15;
constexpr int MAX_STATUS_SECONDS = 99999;

bool HandleMonitoring(int fd, const char*, const TRequest& r)
{
    return Sonmar_SocketHandler_Monitoring(fd, r.p, r.n);
}

// The policy answer when asked, then the status text without its zero bytes.
std::string MonitoringOnce(const TRequest& r, bool&)
{
    std::string out = PolicyIfAsked(r);
    std::vector<char> reply;
    if (BuildMonitoringReply(r, reply) && !reply.empty())
        out += reply.data();
    return out;
}

void MonitoringOpened()
{
    LogPrintf(2, "PRINT", "Sonmar_Thread_Monitoring", __LINE__, "MONITORING SERVER START [%d]", PORT_MONITORING);
    MakeLogDB(3301, "", "MONITORING SOCKET OPEN OK");
}

// Time in the current status, capped: a value past the cap starts the count again.
void UpdateStatusTimes()
{
    const int now = static_cast<int>(GetTick() / 1000);
    for (int ch = 1; ch <= TOTAL_LINE && ch < MAX_CHANNEL; ++ch) {
        SonmarChinfo& c = SonmarCH[ch];
        long long ing = static_cast<long long>(now) - c.STATUS_START_TIME;
        if (ing < 0 || ing > MAX_STATUS_SECONDS) {
            ing = MAX_STATUS_SECONDS;
            c.STATUS_START_TIME = now;
        }
        c.STATUS_ING_TIME = static_cast<int>(ing);
    }
}

bool Selected(const SonmarChinfo& c, char cKind, const std::string& stGroup)
{
    switch (cKind) {
    case 'A':
    case 'T':
        return true;
    case 'B':
        return FieldText(c.BG_CODE) == stGroup;
    case 'M':
        return FieldText(c.MG_CODE) == stGroup;
    case 'S':
        return FieldText(c.SG_CODE) == stGroup;
    default:
        return false;
    }
}

}  // namespace

std::string MonitoringText(char cKind, const std::string& stGroup, size_t nMaxText)
{
    std::string text = "/SONMAR/M";
    for (int ch = 1; ch <= TOTAL_LINE && ch < MAX_CHANNEL; ++ch) {
        const SonmarChinfo& c = SonmarCH[ch];
        if (!Selected(c, cKind, stGroup))
            continue;
        char entry[256];
        int ing = c.STATUS_ING_TIME;
        if (ing < 0 || ing > MAX_STATUS_SECONDS)
            ing = MAX_STATUS_SECONDS;
        if (cKind == 'T')
            snprintf(entry, sizeof entry, "|/%-15s/%14s/%1s/", FieldText(c.USER_ID).c_str(),
                     FieldText(c.EXT_NUM).c_str(), c.AUTO_REC == 1 ? "A" : "O");
        else
            snprintf(entry, sizeof entry, "|/%-15s/%14s/%1s/%5d/%15s/%1s/", FieldText(c.USER_ID).c_str(),
                     FieldText(c.EXT_NUM).c_str(), FieldText(c.NOW_STATUS).c_str(), ing,
                     FieldText(c.CUST_PHONE1).c_str(), FieldText(c.CALL_KIND1).c_str());
        if (text.size() + strlen(entry) > nMaxText)
            break;  // stop adding entries: the reply has a fixed size
        text += entry;
    }
    return text;
}

bool BuildMonitoringReply(const TRequest& r, std::vector<char>& reply)
{
    reply.clear();
    if (!r.Contains("SONMAR"))
        return false;
    const char cKind = r.At(POS_KIND);
    const bool bGroup = cKind == 'B' || cKind == 'M' || cKind == 'S';
    if (!r.Reaches(POS_KIND + 1) || (bGroup && !r.Reaches(POS_GROUP_FIRST + 1)))
        return true;  // too short for its kind: ignored, the connection closes
    const std::string stGroup = bGroup ? r.Field(POS_GROUP_FIRST, POS_GROUP_LAST) : "";
    UpdateStatusTimes();
    const std::string text = MonitoringText(cKind, stGroup, MONITORING_REPLY_SIZE - 1);
    reply.assign(MONITORING_REPLY_SIZE, '\0');
    memcpy(reply.data(), text.data(), text.size());
    return true;
}

bool Sonmar_SocketHandler_Monitoring(int fd, const char* pszRequest, int nLen)
{
    LogTrace("TRACE", "%s", __func__);
    TRequest r{pszRequest, nLen};
    std::vector<char> reply;
    if (!BuildMonitoringReply(r, reply))
        return false;
    if (!reply.empty() && !SendAll(fd, reply.data(), reply.size()))
        LogPrintf(2, "PRINT", __func__, __LINE__, "MON WRITE ERROR");
    return true;
}

void* Sonmar_Thread_Monitoring(void*)
{
    LogTrace("TRACE", "%s", __func__);
    try {
        static const TPollServerDesc desc = {
            "Sonmar_Thread_Monitoring", PORT_MONITORING, READ_MONITORING, true,
            "socket error", "socket error",
            "setsockopt error ", "setsockopt() error",
            "bind error", "bind error",
            "listen error", "listen error",
            MonitoringOpened, HandleMonitoring,
        };
        RunPollServer(desc);
    } catch (...) {
        ZelkRethrow(__func__);
    }
    return nullptr;
}

void* monSocketThread(void*)
{
    LogTrace("TRACE", "%s", __func__);
    try {
        static const TSerialServerDesc desc = {
            "monSocketThread", PORT_MONITORING, READ_MONITORING,
            3301, "MONITORING SOCKET OPEN OK", 3002, "MONITORING SOCKET OPEN FAIL",
            nullptr,
            3303, "MONITORING SOCKET ACCEPT FAIL", "Accept fail.",
            nullptr, nullptr, "MON WRITE ERROR", nullptr,
            MonitoringOnce,
        };
        RunSerialServer(desc);
    } catch (...) {
        ZelkRethrow(__func__);
    }
    return nullptr;
}
