// Call signals, TCP 10049 (SESocketThread): a CTI or agent application tells ZELK about the
// calls and agents of an extension; nothing is written back. Request: "/SONMAR/", extension at
// 8..21, command at 23, kind at 25, number at 27..46, key at 48..67 (extension, number and key
// trimmed). A request too short for the fields its command reads is ignored.
#include <cstdio>
#include <cstring>

#include "logging.h"
#include "recording.h"
#include "servers_internal.h"
#include "utils.h"
#include "zelkcore.h"

namespace {

constexpr int POS_EXT_FIRST = 8;
constexpr int POS_EXT_LAST = 21;
constexpr int POS_COMMAND = 23;
constexpr int POS_KIND = 25;
constexpr int POS_NUMBER_FIRST = 27;
constexpr int POS_NUMBER_LAST = 46;
constexpr int POS_KEY_FIRST = 48;
constexpr int POS_KEY_LAST = 67;

// The length a command's fields need (up to the first byte of its last text field); 0 for a
// command that does nothing.
int NeededLength(char cCommand)
{
    switch (cCommand) {
    case 'S':
    case 'I':
        return POS_KEY_FIRST + 1;
    case 'L':
        return POS_NUMBER_FIRST + 1;
    case 'A':
        return POS_KIND + 1;
    case 'E':
        return POS_COMMAND + 1;
    default:
        return 0;
    }
}

bool HandleSignal(int, const char*, const TRequest& r)
{
    HandleSignalRequest(r);
    return false;
}

}  // namespace

void HandleSignalRequest(const TRequest& r)
{
    LogPrintf(2, "PRINT", "SESocketThread", __LINE__, "SE RECV [%s]", r.Text().c_str());
    if (!r.Contains("SONMAR"))
        return;
    const char cCommand = r.At(POS_COMMAND);
    const int nNeeded = NeededLength(cCommand);
    if (nNeeded == 0 || !r.Reaches(nNeeded))
        return;
    const int ch = ChannelOfExtension(r.Trimmed(POS_EXT_FIRST, POS_EXT_LAST));
    if (ch <= 0)
        return;
    SonmarChinfo& c = SonmarCH[ch];
    const char szKind[2] = {r.At(POS_KIND), '\0'};
    const std::string stNumber = r.Trimmed(POS_NUMBER_FIRST, POS_NUMBER_LAST);
    const std::string stKey = r.Trimmed(POS_KEY_FIRST, POS_KEY_LAST);
    const int now = static_cast<int>(GetTick() / 1000);
    switch (cCommand) {
    case 'S':  // call start
        if (szKind[0] == 'C' && rFileChk[ch].load() == 1) {
            CopyField(c.CALL_ID2, stKey);
            CopyField(c.CALL_KIND2, "C");
            if (!stNumber.empty())
                CopyField(c.CUST_PHONE2, stNumber);
        } else {
            CopyField(c.NOW_STATUS, "5");
        }
        c.STATUS_START_TIME = now;
        break;
    case 'E':  // call end
        CopyField(c.NOW_STATUS, "6");
        c.STATUS_START_TIME = now;
        break;
    case 'I':  // call information
        if (c.CALL_KIND1[0] != '\0')
            CopyField(c.CALL_KIND2, szKind);
        else
            CopyField(c.CALL_KIND1, szKind);
        if (stNumber.size() > 3) {
            if (c.CUST_PHONE1[0] != '\0')
                CopyField(c.CUST_PHONE2, stNumber);
            else
                CopyField(c.CUST_PHONE1, stNumber);
        }
        if (stKey.size() > 3)
            CopyField(c.CALL_ID2, stKey);
        break;
    case 'L': {  // agent login: the user id is the number field
        LogPrintf(2, "PRINT", "SESocketThread", __LINE__, "USER LOGIN %s (CH:%d)", stNumber.c_str(), ch);
        if (FindLoginID(stNumber.c_str(), ch) == 1) {
            CopyField(c.USER_ID, stNumber);
            const std::string stExt = FieldText(c.EXT_NUM);
            TSqlItem clear{"UPDATE SM_RUSER_INFO SET R_EXT_NO=' ' WHERE R_EXT_NO=$1", {stExt}};
            TSqlItem bind{"UPDATE SM_RUSER_INFO SET R_EXT_NO=$1 WHERE R_USER_ID=$2", {stExt, stNumber}};
            QueueWriteRead(1, clear);  // in this order: the ring is first in, first out
            QueueWriteRead(1, bind);
        }
        c.STATUS_START_TIME = now;
        break;
    }
    case 'A':  // agent status
        CopyField(c.NOW_STATUS, szKind);
        c.STATUS_START_TIME = now;
        break;
    default:
        break;
    }
}

void* SESocketThread(void*)
{
    LogTrace("TRACE", "%s", __func__);
    try {
        static const TPollServerDesc desc = {
            "SESocketThread", PORT_SIGNAL, READ_SIGNAL, false,
            "socket error", "socket error",
            "setsockopt error ", "setsockopt() error",
            "SESocketThread : bind error", "bind error",
            "SESocketThread : listen error : ", "listen error",
            nullptr, HandleSignal,
        };
        RunPollServer(desc);
    } catch (...) {
        ZelkRethrow(__func__);
    }
    return nullptr;
}
