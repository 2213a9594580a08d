// The module and channel state of the SIP endpoint's tests and the recording engine they stand in for.
#include "test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Guards the noted calls, the channel copies and the recording flags: the loop thread writes them
// through the engine's calls while a test thread reads them.
std::mutex g_RecLock;
std::vector<std::string> g_RecCalls;
std::vector<SonmarChinfo> g_RecChannels;
// Per channel, whether the engine has a recording going; a start on a channel already recording
// adds nothing.
bool g_bRecording[MAX_CHANNEL];

// Notes the call and a copy of the channel as it stands, then returns 1 for a new recording and 0
// when the channel was already recording (as after SetRecording(1, true)).
int FakeStart(int ch, const char* caller)
{
    std::lock_guard<std::mutex> lock(g_RecLock);
    g_RecCalls.push_back("start:" + std::to_string(ch) + ":" + caller);
    g_RecChannels.push_back(SonmarCH[ch]);
    if (g_bRecording[ch])
        return 0;
    g_bRecording[ch] = true;
    return 1;
}

// Notes the call and the channel before clearing it, so Channels() holds the call's data at the
// BYE; returns 1 only when a recording was going.
int FakeStop(int ch, const char* caller)
{
    std::lock_guard<std::mutex> lock(g_RecLock);
    g_RecCalls.push_back("stop:" + std::to_string(ch) + ":" + caller);
    g_RecChannels.push_back(SonmarCH[ch]);
    bool was = g_bRecording[ch];
    g_bRecording[ch] = false;
    // as the engine's stop does: the call is over for the channel
    SetChannelCallLeg(SonmarCH[ch], nullptr);
    SonmarCH[ch].CALL_ID1[0] = '\0';
    SonmarCH[ch].RTPKEY[0] = SonmarCH[ch].FRTPKEY[0] = '\0';
    SonmarCH[ch].SRTP_YN = 0;
    SetChannelPort(SonmarCH[ch].PortNo, 0);
    SetChannelPort(SonmarCH[ch].RemotePortNo, 0);
    return was ? 1 : 0;
}

bool FakeIsRecording(int ch)
{
    std::lock_guard<std::mutex> lock(g_RecLock);
    return g_bRecording[ch];
}

}  // namespace

// Zeroes the configuration, the module and channel tables, then fills one module and channels
// 1..nChannels, each recording; ends with the fake engine emptied and installed.
void ResetSipState(int nChannels, const char* pszModuleAddress)
{
    memset(&GConfig, 0, sizeof GConfig);
    CopyField(GConfig.szSrtpKey, DEFAULT_SRTP_KEY);
    CopyField(GConfig.szZelkVersion, "1.0.0");
    GConfig.nSipExpireThreadIs = 1;
    CopyField(SYSTEM_IP, "127.0.0.1");
    CopyField(sMacAddr, "0002A4123456");
    memset(SonmarCH, 0, sizeof SonmarCH);
    memset(SonmarEX, 0, sizeof SonmarEX);
    memset(gvStack, 0, sizeof gvStack);
    GW_COUNT = 1;
    CopyField(gvStack[0].mpb, pszModuleAddress);
    CopyField(gvStack[0].desired_id, "2000");
    CopyField(gvStack[0].pass, "secret");
    gvStack[0].g_port = 5060;
    gvStack[0].expire_time = 3600;
    TOTAL_LINE = nChannels;
    for (int ch = 1; ch <= nChannels; ++ch) {
        std::string ext = std::to_string(2000 + ch);
        CopyField(SonmarCH[ch].EXT_NUM, ext);
        CopyField(SonmarEX[ch].EXT_NUM, ext);
        // Channel ch gets extension 2000+ch and port 6300+2*(ch-1): channel 1 is 2001 on 6300,
        // channel 3 is 2003 on 6304.
        SonmarCH[ch].nRtpOpenPortNo = 6300 + 2 * (ch - 1);
        SonmarCH[ch].sysindex = 0;
        SonmarCH[ch].REC_YN = 1;
    }
    FakeRecording::Clear();
    SipSetRecordingCalls(FakeRecordingCalls());
}

TSipRecordingCalls FakeRecordingCalls()
{
    // In the struct's order: start, stop, then the is-recording query.
    return {FakeStart, FakeStop, FakeIsRecording};
}

std::vector<std::string> FakeRecording::Calls()
{
    std::lock_guard<std::mutex> lock(g_RecLock);
    return g_RecCalls;
}

std::vector<SonmarChinfo> FakeRecording::Channels()
{
    std::lock_guard<std::mutex> lock(g_RecLock);
    return g_RecChannels;
}

void FakeRecording::Clear()
{
    std::lock_guard<std::mutex> lock(g_RecLock);
    g_RecCalls.clear();
    g_RecChannels.clear();
    memset(g_bRecording, 0, sizeof g_bRecording);
}

void FakeRecording::SetRecording(int nChannel, bool bOn)
{
    std::lock_guard<std::mutex> lock(g_RecLock);
    g_bRecording[nChannel] = bOn;
}

bool SendUdpToLoopback(int nPort, const std::string& strData)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(nPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is closed whatever sendto returned; true only when every byte went out as the
    // single datagram.
    ssize_t n = sendto(fd, strData.data(), strData.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
    return n == static_cast<ssize_t>(strData.size());
}
