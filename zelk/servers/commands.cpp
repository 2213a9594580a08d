// The one-connection-at-a-time servers on CDYSOCKET (RunSerialServer): on-demand recording
// (15000), restart (16000) and agent reload (20000). Each accepts one connection, reads one
// request of up to 256 bytes, handles it and closes the connection. A client that sends
// nothing within SERIAL_IDLE_MS is closed, so one idle client cannot hold a server.
#include <cstdio>

#include "logging.h"
#include "recording.h"
#include "servers_internal.h"
#include "cti.h"
#include "sip.h"
#include "utils.h"
#include "zelkcore.h"

namespace {

// On-demand: command at 21, extension at 23..36.
constexpr int OD_POS_COMMAND = 21;
constexpr int OD_POS_EXT_FIRST = 23;
constexpr int OD_POS_EXT_LAST = 36;
// Restart: command at 8.
constexpr int SYS_POS_COMMAND = 8;
// Agent: command at 8, extension at 10..23.
constexpr int AG_POS_COMMAND = 8;
constexpr int AG_POS_EXT_FIRST = 10;
constexpr int AG_POS_EXT_LAST = 23;

std::string OnDemand(const TRequest& r, bool&)
{
    return HandleOnDemandRequest(r);
}

std::string System(const TRequest& r, bool& bEnd)
{
    bEnd = HandleSystemRequest(r);
    return "";
}

std::string Agent(const TRequest& r, bool&)
{
    return HandleAgentRequest(r);
}

}  // namespace

// ---------------------------------------------------------------- on-demand recording

std::string HandleOnDemandRequest(const TRequest& r)
{
    std::string out = PolicyIfAsked(r);
    if (!r.Contains("SONMAR") || !r.Reaches(OD_POS_EXT_FIRST + 1))
        return out;
    const char cCommand = r.At(OD_POS_COMMAND);
    const std::string stExt = r.Trimmed(OD_POS_EXT_FIRST, OD_POS_EXT_LAST);
    const int ch = ChannelOfExtension(stExt);
    LogPrintf(2, "PRINT", "ODRecordThread", __LINE__, "OnDemand request extension [%s]", stExt.c_str());
    MakeLogDB(3201, ch > 0 ? FieldText(SonmarCH[ch].EXT_NUM).c_str() : "", r.Text().c_str());
    if (ch <= 0)
        return out;
    if (cCommand == 'E')
        LogPrintf(2, "PRINT", "ODRecordThread", __LINE__, "(%d) RECORDING CANCEL [%s]-[%s]", ch, stExt.c_str(),
                  FieldText(SonmarCH[ch].CUST_PHONE1).c_str());
    // The marks change under the channel's mutex, as the recording's start and stop read and
    // clear them there: a mark never lands between a stop's decision and its reset.
    RecordingChannelLocked(ch, [&](bool bRecording) {
        SonmarChinfo& c = SonmarCH[ch];
        if (c.AUTO_REC != 0)
            return 0;  // the channel keeps every call anyway
        if (cCommand == 'S') {
            c.BLOCK_YN = 1;
            c.ZELK_REC = 1;
            CopyField(c.NOW_STATUS, "7");  // the call will be kept
        } else if (cCommand == 'E') {
            c.ZELK_REC = 0;
            c.BLOCK_YN = 0;
            CopyField(c.NOW_STATUS, bRecording ? "5" : "4");
        }
        return 1;
    });
    return out;
}

void* ODRecordThread(void*)
{
    LogTrace("TRACE", "%s", __func__);
    try {
        static const TSerialServerDesc desc = {
            "ODRecordThread", PORT_ONDEMAND, READ_SERIAL,
            3004, "ONDEMAND SOCKET OPEN OK", 3005, "ONDEMAND SOCKET OPEN FAIL",
            "OnDemand Recording Waiting...",
            3006, "ONDEMAND SOCKET ACCEPT FAIL", "OnDemand Recording Accept fail.",
            nullptr, "OnDemand Client Message : [%s]", nullptr, "OD Client close",
            OnDemand,
        };
        RunSerialServer(desc);
    } catch (...) {
        ZelkRethrow(__func__);
    }
    return nullptr;
}

// ---------------------------------------------------------------- restart

bool HandleSystemRequest(const TRequest& r)
{
    if (!r.Contains("SONMAR") || !r.Reaches(SYS_POS_COMMAND + 1) || r.At(SYS_POS_COMMAND) != 'S')
        return false;
    MakeLogDB(3100, "", "ADMIN RESTART REQUEST");
    return true;
}

void* SystemThread(void*)
{
    LogTrace("TRACE", "%s", __func__);
    try {
        static const TSerialServerDesc desc = {
            "SystemThread", PORT_SYSTEM, READ_SERIAL,
            3009, "SYSTEM COMMAND SOCKET OPEN OK", 3008, "SYSTEM COMMAND SOCKET OPEN FAIL",
            "System Command Waiting...",
            3010, "SYSTEM COMMAND SOCKET ACCEPT FAIL", "System Command Accept fail.",
            nullptr, "System Command Message : [%s]", nullptr, "System Command close.",
            System,
        };
        RunSerialServer(desc);
    } catch (...) {
        ZelkRethrow(__func__);
    }
    return nullptr;
}

// ---------------------------------------------------------------- agent reload

std::string HandleAgentRequest(const TRequest& r)
{
    std::string out = PolicyIfAsked(r);
    if (!r.Contains("SONMAR") || !r.Reaches(AG_POS_EXT_FIRST + 1))
        return out;
    const char szCommand[2] = {r.At(AG_POS_COMMAND), '\0'};
    const std::string stExt = r.Trimmed(AG_POS_EXT_FIRST, AG_POS_EXT_LAST);
    LogPrintf(2, "PRINT", "AgentThread", __LINE__, "AGENT request extension [%s] Command[%s]", stExt.c_str(),
              szCommand);
    if (szCommand[0] != 'C')
        return out;
    // Channels recording a call keep it (the recording engine guards the reload).
    DBGetChannelInfo();
    DBGetUserInfo();
    MatchingChannelInfo();
    Sonmar_RvRtpOpen(false);
    // The module of the named channel learns its extensions again.
    if (const int ch = ChannelOfExtension(stExt))
        SendRegUserInfo(SonmarCH[ch].sysindex);
    return out;
}

void* AgentThread(void*)
{
    LogTrace("TRACE", "%s", __func__);
    try {
        static const TSerialServerDesc desc = {
            "AgentThread", PORT_AGENT, READ_SERIAL,
            0, nullptr, 0, nullptr,
            "AGENT Recording Waiting...",
            0, nullptr, "AGENT Recording Accept fail.",
            "AGENT Clinet Connect : [%s]", nullptr, nullptr, "AGENT Client close.",
            Agent,
        };
        RunSerialServer(desc);
    } catch (...) {
        ZelkRethrow(__func__);
    }
    return nullptr;
}
