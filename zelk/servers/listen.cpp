// Live listening, TCP 10050 (RTSocketThread): a client asks for one extension's audio; while
// its call is being recorded the recording engine copies every captured packet of the channel
// to UDP 5800 of the client's address, until the client's stop request or the end of the call.
//
// Request: "/SONMAR/", extension at 8..21 (trimmed), command at 23 ("R"), option at 25 ("S"
// starts, any other letter stops). Replies are "/SONMAR/%14s/R/S/<result>/" and
// "/SONMAR/%14s/R/E/1/", 29 bytes for an extension of up to 14 characters.
#include <cstdio>

#include "logging.h"
#include "recording.h"
#include "servers_internal.h"
#include "zelkcore.h"

namespace {

constexpr int POS_EXT_FIRST = 8;
constexpr int POS_EXT_LAST = 21;
constexpr int POS_COMMAND = 23;
constexpr int POS_OPTION = 25;

std::string Reply(const std::string& stExt, const char* pszTail)
{
    char sz[64];
    snprintf(sz, sizeof sz, "/SONMAR/%14s/%s", stExt.c_str(), pszTail);
    return sz;
}

bool HandleRealtime(int fd, const char* pszPeer, const TRequest& r)
{
    std::string out = HandleRealtimeRequest(r, pszPeer);
    if (!out.empty() && !SendAll(fd, out.data(), out.size()))
        return true;  // the client is gone or not reading
    return false;     // connections stay open for further requests
}

}  // namespace

std::string HandleRealtimeRequest(const TRequest& r, const char* pszPeer)
{
    std::string out = PolicyIfAsked(r);
    if (!r.Contains("SONMAR") || !r.Reaches(POS_OPTION + 1) || r.At(POS_COMMAND) != 'R')
        return out;
    const char* peer = pszPeer ? pszPeer : "";
    const std::string stExt = r.Trimmed(POS_EXT_FIRST, POS_EXT_LAST);
    const int ch = ChannelOfExtension(stExt);
    const std::string stChExt = ch > 0 ? FieldText(SonmarCH[ch].EXT_NUM) : "";
    const std::string stReplyExt = ch > 0 ? FieldText(SonmarEX[ch].EXT_NUM) : "";
    char szLog[256];
    if (r.At(POS_OPTION) == 'S') {
        snprintf(szLog, sizeof szLog, "Realtime send start. Extension[%s] RequestIP[%s]", stExt.c_str(), peer);
        LogPrintf(2, "PRINT", "RTSocketThread", __LINE__, "%s", szLog);
        MakeLogDB(3311, stChExt.c_str(), szLog);
        int nResult = ch > 0 ? ForwardListenStart(ch, peer) : LISTEN_NO_CHANNEL;
        char szTail[16];
        snprintf(szTail, sizeof szTail, "R/S/%d/", nResult);
        out += Reply(stReplyExt, szTail);
    } else {
        snprintf(szLog, sizeof szLog, "Realtime send stop. Extension[%s] RequestIP[%s]", stExt.c_str(), peer);
        LogPrintf(2, "PRINT", "RTSocketThread", __LINE__, "%s", szLog);
        MakeLogDB(3312, stChExt.c_str(), szLog);
        if (ch > 0 && ForwardListenStop(ch, peer) == 1)
            out += Reply(stReplyExt, "R/E/1/");
    }
    return out;
}

void* RTSocketThread(void*)
{
    LogTrace("TRACE", "%s", __func__);
    try {
        static const TPollServerDesc desc = {
            "RTSocketThread", PORT_REALTIME, READ_REALTIME, false,
            "socket error : ", nullptr,
            nullptr, nullptr,
            "RTSocketThread : bind error", "bind error",
            "RTSocketThread : listen error", "listen error",
            nullptr, HandleRealtime,
        };
        RunPollServer(desc);
    } catch (...) {
        ZelkRethrow(__func__);
    }
    return nullptr;
}
