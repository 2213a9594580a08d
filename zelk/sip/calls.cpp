// Answering the modules' calls: each INVITE is mapped to a recording channel by its
// extension, its call data and SRTP key go into the channel, and it is answered with an SDP
// answer naming the channel's RTP port. The recording starts when the call is connected (ACK)
// and stops at its BYE; a call whose ACK does not come is ended by the ACK watchdog.
//
// A channel belongs to one call at a time, named by CALL_ID1. A new call on a channel that
// records another one ends that recording first (it is finished and kept as it is) and then
// takes the channel; re-INVITEs and BYEs of any other call leave the channel alone. So a
// recording never follows another call's ports or keys, with one exception: a call that
// replaces the channel's own call (a transfer with Replaces) carries on its recording, and
// from then on the recording follows the new call's Call-ID, ports and BYE. A replacing call
// of the other kind (plain against SRTP) cannot share the file and starts its own.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "sip_internal.h"
#include "utils.h"

namespace {

const char kOriginHost[] = "recorder.invalid";  // the answer's fixed origin host name

// An initial INVITE waits here from its message to its Offering state, where it is answered
// or refused; only an INVITE that is answered takes a channel. Loop thread only.
struct TPendingInvite {
    sipkit::Message msg;
    TSipMined mined;
    std::string stDirection;
};
std::unordered_map<uint64_t, TPendingInvite> g_Pending;

// The channel a new call's answer has taken (RecordingTakeCall), named where the take is made.
// The answer's scope releases it however the answer ends, an exception the kit swallows
// included: a channel left taken would be passed by every later reload. Loop thread only.
int g_nAnswerTake = 0;

class TAnswerTake {
public:
    TAnswerTake() { g_nAnswerTake = 0; }
    ~TAnswerTake() { Release(); }
    TAnswerTake(const TAnswerTake&) = delete;
    TAnswerTake& operator=(const TAnswerTake&) = delete;
    void Release()
    {
        const int ch = g_nAnswerTake;
        g_nAnswerTake = 0;
        if (ch > 0)
            SipRecordTake(ch, false);
    }
};

// A channel's ACK watch (FLAG_ACK_WAIT, its two times) is shared by the loop thread and the
// ACK watchdog, and kept under the lock of the call leg it watches (GLock_CallLeg, which a
// recording's stop also takes to clear the leg).
//
// No ACK awaited on the channel; under GLock_CallLeg.
void ClearAckWatchLocked(SonmarChinfo& c)
{
    c.FLAG_ACK_WAIT = 0;
    c.ACK_CHK_START_TIME = 0;
    c.ACK_CHK_DURING_TIME = 0;
}

uint64_t Key(sipkit::CallLegHandle leg)
{
    return static_cast<uint64_t>(leg);
}

bool IsInitialInvite(const sipkit::Message& msg)
{
    auto to = msg.to();
    return !to || to->params.find("tag=") == std::string::npos;
}

// The channel's SRTP_YN of an offer's crypto suite: 1 AES, 2 ARIA, 0 any other.
int SrtpKind(const char* pszSuite)
{
    return strcmp(pszSuite, "AES") == 0 ? 1 : strcmp(pszSuite, "ARIA") == 0 ? 2 : 0;
}

// The Call-ID as the channel keeps it (cut to its field).
bool IsChannelCall(int nChannel, const std::string& stCallId)
{
    char szCallId[sizeof SonmarCH[0].CALL_ID1];
    CopyField(szCallId, stCallId);
    return strcmp(SonmarCH[nChannel].CALL_ID1, szCallId) == 0;
}

std::string BuildSdp(int nChannel, int nPort, int nSrtp, bool bOffer)
{
    sipkit::SdpSpec spec;
    spec.originUser = bOffer ? "alice" : "bob";
    spec.sessionId = bOffer ? "2890844526" : "2890844527";
    spec.originAddress = kOriginHost;
    spec.sessionName = "rv_sample_call";
    spec.connectionAddress = SYSTEM_IP;
    spec.audioPort = static_cast<uint16_t>(nPort);
    spec.payloadType = 0;
    LogPrintf(2, "PRINT", "AppBuildSdpMessageNegitiation", __LINE__, "CH[%d] rvSdpMsgAddMediaDescr() using port[%d]",
              nChannel, nPort);
    if (bOffer)
        spec.rtpmap = "PCMU/8000";
    if (nSrtp == 1)
        spec.crypto = std::string("AES_CM_128_HMAC_SHA1_80 inline:") + GConfig.szSrtpKey;
    else if (nSrtp == 2)
        spec.crypto = std::string("ARIA_CM_128_HMAC_SHA1_80 inline:") + GConfig.szSrtpKey;
    std::string stSdp;
    if (sipkit::buildSdp(spec, stSdp) != sipkit::Status::ok)
        AppExitOnError("Failed to set parse SDP message");
    return stSdp;
}

void PutBody(sipkit::CallLegHandle leg, const std::string& stSdp)
{
    sipkit::Stack* s = SipStack();
    sipkit::Message* out = s ? s->callLegOutboundMessage(leg) : nullptr;
    if (!out)
        AppExitOnError("Failed to get outbound message from the call");
    if (out->setBody(stSdp, "application/sdp") != sipkit::Status::ok)
        AppExitOnError("Failed to set body to the message");
}

void AppAddSdpBodyToCall(int nChannel, sipkit::CallLegHandle leg, bool bOffer)
{
    LogTrace("TRACE", "%s", __func__);
    PutBody(leg, AppBuildSdpMessageNegitiation(nChannel, bOffer));
    if (nChannel > 0 && SonmarCH[nChannel].NOWSTATUS == 1) {
        SonmarChinfo& c = SonmarCH[nChannel];
        SetChannelPort(c.PortNo, c.nRtpOpenPortNo);
        LogPrintf(2, "PRINT", __func__, __LINE__, "CH[%d] EXT[%s] RTP PORTMAP[%d]", nChannel, c.EXT_NUM,
                  ChannelPort(c.PortNo));
        c.NOWSTATUS = 0;
    }
}

// The offer of the leg's received INVITE or re-INVITE: its connection address becomes the
// channel's announcement address. False when there is no usable offer.
bool AppRetrieveSDPBodyFromCall(sipkit::CallLegHandle leg)
{
    LogTrace("TRACE", "%s", __func__);
    sipkit::Stack* s = SipStack();
    const sipkit::Message* msg = s ? s->callLegReceivedMessage(leg) : nullptr;
    if (!msg) {
        LogPrintf(2, "PRINT", __func__, __LINE__, "Failed to get received message from the call");
        return false;
    }
    sipkit::SdpOffer offer;
    if (msg->body().empty()) {
        LogPrintf(2, "PRINT", __func__, __LINE__, "Failed to get received body from message");
        return false;
    }
    if (sipkit::parseSdp(msg->body(), offer) != sipkit::Status::ok || offer.audioPort < 0) {
        LogPrintf(2, "PRINT", __func__, __LINE__, "failed to parse body");
        return false;
    }
    // AppViewSDPMessage
    int ch = Sonmar_FindGwbxIdxByCallLegHandle(SipHandle(leg));
    if (ch > 0) {
        CopyField(SonmarCH[ch].ANNOUNCE_IP, offer.connectionAddress);
        LogPrintf(2, "PRINT", "AppViewSDPMessage", __LINE__, "CH[%d] EXT[%s] ANNOUNCE IP[%s]", ch, SonmarCH[ch].EXT_NUM,
                  SonmarCH[ch].ANNOUNCE_IP);
    }
    return true;
}

// SRTP_YN as a kind of recording file: 1 AES, 2 ARIA, 0 plain.
int RecordingKind(int nSrtp)
{
    return nSrtp == 1 || nSrtp == 2 ? nSrtp : 0;
}

// An INVITE or re-INVITE that is answered: the channel takes its call data and the answer
// goes into the outgoing response. hReplaced: the call leg a Replaces INVITE replaces.
// Returns the channel, or 0 or -1 when none took it; a new call's channel stays taken
// (SipRecordTake) until the caller's TAnswerTake releases it.
int TakeInvite(sipkit::CallLegHandle leg, const sipkit::Message& msg, const TSipMined& mined,
                const std::string& stDirection, bool bNewCall, TSipKitHandle hReplaced = nullptr)
{
    if (hReplaced) {
        // Only a recording of the same kind can go on in the same file.
        int nOld = Sonmar_FindGwbxIdxByCallLegHandle(hReplaced);
        int nNewKind = mined.szKey[0] ? SrtpKind(mined.szSuite) : 0;
        if (nOld <= 0 || RecordingKind(SonmarCH[nOld].SRTP_YN) != nNewKind)
            hReplaced = nullptr;
    }
    int ch = Sipm_SipConnProcInviteInd(msg, 1, stDirection.c_str(), bNewCall, hReplaced);
    if (ch <= 0)
        return ch;  // answered without SDP: nothing records it
    SonmarChinfo& c = SonmarCH[ch];
    if (!IsChannelCall(ch, msg.callId())) {
        // A re-INVITE of a call that no longer has the channel: answer it, change nothing.
        PutBody(leg, BuildSdp(ch, c.nRtpOpenPortNo, mined.szKey[0] ? SrtpKind(mined.szSuite) : 0, false));
        return ch;
    }
    {
        std::lock_guard<std::mutex> lock(GLock_CallLeg);
        c.g_hCallLeg = SipHandle(leg);
        if (bNewCall)
            ClearAckWatchLocked(c);
    }
    int nPort = atoi(mined.szRemotePort);
    if (nPort > 0) {
        LogPrintf(2, "PRINT", "AppCallLegMsgReceivedEvHandler", __LINE__, "CH[%d] EXT[%s] REMOTE PORT=OLD[%d] NEW[%s]",
                  ch, c.EXT_NUM, ChannelPort(c.RemotePortNo), mined.szRemotePort);
        SetChannelPort(c.RemotePortNo, nPort);
    }
    CopyField(c.DID_NUM, mined.szDID);
    if (strstr(mined.szCSeq, "INVITE"))
        c.NOWSTATUS = 1;
    if (mined.szKey[0]) {
        if (int nSrtp = SrtpKind(mined.szSuite))
            c.SRTP_YN = nSrtp;
        CopyField(c.FRTPKEY, mined.szKey);
        if (strcmp(mined.szCSeq, "1 INVITE") == 0)
            CopyField(c.RTPKEY, mined.szKey);
    } else if (bNewCall) {
        // a plain call: nothing of an earlier call's SRTP stays
        c.SRTP_YN = 0;
        c.FRTPKEY[0] = '\0';
        c.RTPKEY[0] = '\0';
    }
    AppAddSdpBodyToCall(ch, leg, false);
    return ch;
}

void Reject(sipkit::CallLegHandle leg, int nCode)
{
    sipkit::Stack* s = SipStack();
    sipkit::Status st = s ? s->callLegReject(leg, nCode) : sipkit::Status::stackClosed;
    if (st != sipkit::Status::ok)
        LogPrintf(2, "PRINT", __func__, __LINE__, "Reject [%d] fail. Result[%s]", nCode, sipkit::statusName(st));
}

void Offering(sipkit::CallLegHandle leg, sipkit::CallLegReason eReason)
{
    sipkit::Stack* s = SipStack();
    if (!s)
        return;
    auto it = g_Pending.find(Key(leg));
    if (it == g_Pending.end()) {
        LogPrintf(2, "PRINT", __func__, __LINE__, "Offering without its INVITE. Rejected [500]");
        Reject(leg, 500);
        return;
    }
    TPendingInvite p = std::move(it->second);
    g_Pending.erase(it);
    // The channel takes the call and the answer goes out with the 200.
    auto answer = [&](TSipKitHandle hReplaced) {
        TAnswerTake take;
        TakeInvite(leg, p.msg, p.mined, p.stDirection, true, hReplaced);
        AppRetrieveSDPBodyFromCall(leg);
        // the module's audio may come before its ACK is handled here
        SipRecordHold(Sonmar_FindGwbxIdxByCallLegHandle(SipHandle(leg)), true);
        take.Release();  // held now, or a call that nothing records
        if (s->callLegAccept(leg) != sipkit::Status::ok)
            LogPrintf(2, "PRINT", "AppCallLegStateChangedEvHandler", __LINE__, "Failed to accept the call");
    };

    if (!SipUsableOffer(p.msg.body())) {
        LogPrintf(2, "PRINT", __func__, __LINE__, "INVITE without a usable SDP offer. CallID[%s] Rejected [488]",
                  p.msg.callId().c_str());
        Reject(leg, 488);
        return;
    }

    if (eReason == sipkit::CallLegReason::remoteInvitingWithReplaces) {
        sipkit::ReplacesMatch rm;
        if (s->callLegLookupReplaces(leg, rm) != sipkit::Status::ok)
            rm.result = sipkit::ReplacesResult::notFound;
        if (rm.result == sipkit::ReplacesResult::found && rm.replaceable) {
            LogPrintf(2, "PRINT", "AppCallLegStateChangedEvHandler", __LINE__, "INVITE REPLACES FOUND OK");
            answer(SipHandle(rm.leg));
            // The replaced call ends here, with our BYE. Its recording went on with the new
            // call when that took its channel; on any other channel it ends with the call.
            int nOld = Sonmar_FindGwbxIdxByCallLegHandle(SipHandle(rm.leg));
            s->callLegDisconnect(rm.leg);
            if (nOld > 0 && SipIsRecording(nOld))
                SipRecordStop(nOld, "AppCallLegStateChangedEvHandler");
            return;
        }
        // RFC 3891: a confirmed dialog that may not be replaced is busy, an ended one declined,
        // anything else (unknown, early, another kind of dialog) does not exist.
        int nCode = 481;
        if (rm.result == sipkit::ReplacesResult::found && rm.dialogState == sipkit::DialogState::confirmed)
            nCode = 486;
        else if (rm.result == sipkit::ReplacesResult::found && rm.dialogState == sipkit::DialogState::terminated)
            nCode = 603;
        LogPrintf(2, "PRINT", "AppCallLegStateChangedEvHandler", __LINE__, "INVITE REPLACES STATUS [%d]", nCode);
        Reject(leg, nCode);
        return;
    }
    answer(nullptr);
}

}  // namespace

// ---------------------------------------------------------------- texts and lookups

const char* AppGetCallLegStateName(sipkit::CallLegState eState)
{
    switch (eState) {
    case sipkit::CallLegState::idle:
        return "Idle";
    case sipkit::CallLegState::inviting:
        return "Inviting";
    case sipkit::CallLegState::redirected:
        return "Redirected";
    case sipkit::CallLegState::offering:
        return "Offering";
    case sipkit::CallLegState::accepted:
        return "Accepted";
    case sipkit::CallLegState::connected:
        return "Connected";
    case sipkit::CallLegState::disconnected:
        return "Disconnected";
    case sipkit::CallLegState::disconnecting:
        return "Disconnecting";
    case sipkit::CallLegState::terminated:
        return "Terminated";
    default:
        return "Undefined";
    }
}

int Sonmar_FindGwbxIdxByCallLegHandle(TSipKitHandle hCallLeg)
{
    if (!hCallLeg)
        return -1;
    std::lock_guard<std::mutex> lock(GLock_CallLeg);
    for (int ch = 1; ch <= TOTAL_LINE && ch < MAX_CHANNEL; ++ch)
        if (SonmarCH[ch].g_hCallLeg == hCallLeg)
            return ch;
    return -1;
}

int SipNowSeconds()
{
    return static_cast<int>(GetMonotonicMs() / 1000);
}

bool SipUsableOffer(std::string_view body)
{
    sipkit::SdpOffer offer;
    return !body.empty() && sipkit::parseSdp(body, offer) == sipkit::Status::ok && offer.audioPort >= 0;
}

std::string AppBuildSdpMessageNegitiation(int nChannel, bool bOffer)
{
    LogTrace("TRACE", "%s", __func__);
    if (nChannel < 1 || nChannel >= MAX_CHANNEL)
        AppExitOnError("Failed to set construct media descriptor");
    const SonmarChinfo& c = SonmarCH[nChannel];
    return BuildSdp(nChannel, c.nRtpOpenPortNo, c.SRTP_YN, bOffer);
}

// ---------------------------------------------------------------- the channel of a request

int Sipm_SipConnProcInviteInd(const sipkit::Message& msg, int nCallType, const char* pszDirection, bool bNewCall,
                              TSipKitHandle hReplaced)
{
    LogTrace("TRACE", "%s", __func__);
    const char* f = __func__;
    char szFromUser[200] = "", szDisplay[200] = "", szCallId[100] = "", szDN[200] = "";

    if (msg.from()) {
        auto user = msg.fromUser();
        if (!user) {
            LogPrintf(2, "PRINT", f, __LINE__, "RvSipAddrUrlGetUser() fail by FROM");
            return -1;
        }
        CopyField(szFromUser, *user);
        CopyField(szDisplay, msg.fromDisplayName());
    }
    LogPrintf(2, "PRINT", f, __LINE__, "Displayname: [%s]", szDisplay[0] ? szDisplay : "(NONE)");

    CopyField(szCallId, msg.callId());
    LogPrintf(2, "PRINT", f, __LINE__, "Find CallID [%s]", szCallId);

    if (!msg.to()) {
        LogPrintf(2, "PRINT", f, __LINE__, "RvSipMsgGetToHeader() fail");
        return 0;
    }
    int ch = 0;
    auto toUser = msg.toUser();
    auto pai = msg.header("P-Asserted-Identity");
    if (toUser) {
        CopyField(szDN, *toUser);
    } else if (pai) {
        CopyField(szDN, getPhoneNo(*pai));
        LogPrintf(2, "PRINT", f, __LINE__, "Find DN by P-Asserted-Identity. DN[%s]", szDN);
    } else {
        ch = FindChannelByCallID(szCallId);
        LogPrintf(2, "PRINT", f, __LINE__, "Find DN by CallID. CH[%d] CallID[%s]", ch, szCallId);
        if (ch <= 0) {
            LogPrintf(2, "PRINT", f, __LINE__, "RvSipAddrUrlGetUser() fail by TO");
            return -1;
        }
    }
    if (ch <= 0) {
        ch = FindChannelByDN2(szDN);
        LogPrintf(2, "PRINT", f, __LINE__, "Find channel by DN. CH[%d] DN[%s]", ch, szDN[0] ? szDN : "(NONE)");
    }
    if (ch <= 0) {
        LogPrintf(2, "PRINT", f, __LINE__, "UNREGISTERD USER [%s]", szDN);
        return 0;
    }
    SonmarChinfo& c = SonmarCH[ch];

    // Only the channel's own call changes or stops it.
    bool bSameCall = IsChannelCall(ch, szCallId);
    if (nCallType == 2 && !bSameCall) {
        LogPrintf(2, "PRINT", f, __LINE__, "CH[%d] EXT[%s] BYE CallID[%s] is not the call of the channel [%s]. Nothing stopped",
                  ch, c.EXT_NUM, szCallId, c.CALL_ID1);
        return ch;
    }
    if (nCallType == 1 && !bSameCall) {
        if (!bNewCall) {
            LogPrintf(2, "PRINT", f, __LINE__,
                      "CH[%d] EXT[%s] re-INVITE CallID[%s] is not the call of the channel [%s]. Channel unchanged", ch,
                      c.EXT_NUM, szCallId, c.CALL_ID1);
            return ch;
        }
        if (SipIsRecording(ch) && hReplaced && ChannelCallLeg(c) == hReplaced) {
            LogPrintf(2, "PRINT", f, __LINE__, "CH[%d] EXT[%s] CallID[%s] replaces CallID[%s]: the recording goes on", ch,
                      c.EXT_NUM, szCallId, c.CALL_ID1);
        } else if (SipIsRecording(ch)) {
            LogPrintf(2, "PRINT", f, __LINE__, "CH[%d] EXT[%s] New call CallID[%s] ends the recording of CallID[%s]", ch,
                      c.EXT_NUM, szCallId, c.CALL_ID1);
            SipRecordStop(ch, f);
        }
    }

    // From here the channel is in this call: a reload leaves it alone until the answer is held.
    if (nCallType == 1 && bNewCall) {
        g_nAnswerTake = ch;
        SipRecordTake(ch, true);
    }
    CopyField(c.CALL_ID1, szCallId);
    LogPrintf(2, "PRINT", f, __LINE__, "CH[%d] CallID[%s]", ch, c.CALL_ID1);

    if (nCallType == 1) {
        CopyField(c.CUST_PHONE1, szFromUser);
        if (pszDirection && pszDirection[0])
            CopyField(c.CALL_KIND1, pszDirection);
        else if (!(SipIsRecording(ch) && c.CALL_KIND1[0]))
            CopyField(c.CALL_KIND1, "Z");

        size_t nDisplay = strlen(szDisplay);
        if (nDisplay > 0 && nDisplay <= 49) {
            c.CO_NUM[0] = '\0';
            std::string stCo = strstr(szDisplay, "sip:") ? getCONum(szDisplay) : std::string(szDisplay);
            if (GConfig.nSipDisplayNameToCoIs) {
                CopyField(c.CO_NUM, stCo);
                LogPrintf(2, "PRINT", f, __LINE__, "CH[%d] EXT[%s] CO[%s]", ch, c.EXT_NUM, c.CO_NUM);
            }
        }
        if (pai) {
            LogPrintf(2, "PRINT", f, __LINE__, "AssertedID: [%s]", pai->empty() ? "None" : pai->c_str());
            std::string stQuoted;
            if (pai->size() > 1) {
                size_t e = pai->find('"', 1);
                stQuoted = pai->substr(1, e == std::string::npos ? std::string::npos : e - 1);
                if (stQuoted.size() > 99)
                    stQuoted.resize(99);
            }
            if (stQuoted.find("sip:") != std::string::npos)
                stQuoted = getCONum(stQuoted);
            CopyField(c.CO_NUM, stQuoted);
            LogPrintf(2, "PRINT", f, __LINE__, "CH[%d] EXT[%s] CO[%s] Found P-Asserted-Identity", ch, c.EXT_NUM,
                      c.CO_NUM);
        }
    } else if (nCallType == 2) {
        LogPrintf(2, "PRINT", f, __LINE__,
                  "CH[%d] RECORDING STOP EXT[%s] CID[%s] CALLTYPE[%s] SPORT[%d] DPORT[%d] SSRC[%u] SRTP[%d]", ch,
                  c.EXT_NUM, c.CUST_PHONE1, c.CALL_KIND1, ChannelPort(c.PortNo), ChannelPort(c.RemotePortNo), c.SSRC,
                  c.SRTP_YN);
        SipRecordStop(ch, f);
    }
    return ch;
}

// ---------------------------------------------------------------- kit callbacks

void AppCallLegCreatedEvHandler(sipkit::CallLegHandle)
{
    LogTrace("TRACE", "%s", __func__);
}

void AppCallLegMsgReceivedEvHandler(sipkit::CallLegHandle leg, const sipkit::Message& msg)
{
    LogTrace("TRACE", "%s", __func__);
    if (!msg.isRequest())
        return;
    std::string stMethod = msg.method();
    if (stMethod == "INVITE") {
        TPendingInvite p;
        p.stDirection = AppPrintMessage(msg, 2, &p.mined, -1);
        if (IsInitialInvite(msg)) {
            p.msg = msg;
            g_Pending[Key(leg)] = std::move(p);
            return;
        }
        if (!SipUsableOffer(msg.body())) {
            LogPrintf(2, "PRINT", __func__, __LINE__, "re-INVITE without a usable SDP offer. CallID[%s]",
                      msg.callId().c_str());
            return;  // not accepted: answered 488
        }
        TakeInvite(leg, msg, p.mined, p.stDirection, false);
    } else if (stMethod == "BYE") {
        TSipMined mined;
        std::string stDirection = AppPrintMessage(msg, 2, &mined, -1);
        Sipm_SipConnProcInviteInd(msg, 2, stDirection.c_str(), false);
    }
}

void AppCallLegMsgToSendEvHandler(sipkit::CallLegHandle, sipkit::Message& msg)
{
    LogTrace("TRACE", "%s", __func__);
    Sipm_SipMsgAddUserAgent(msg);
    AppPrintMessage(msg, 3, nullptr, -1);
}

void AppCallLegStateChangedEvHandler(sipkit::CallLegHandle leg, sipkit::CallLegState eState,
                                     sipkit::CallLegReason eReason)
{
    LogTrace("TRACE", "%s", __func__);
    LogPrintf(2, "PRINT", __func__, __LINE__, "[%s]", AppGetCallLegStateName(eState));
    switch (eState) {
    case sipkit::CallLegState::offering:
        Offering(leg, eReason);
        break;
    case sipkit::CallLegState::accepted: {
        int ch = Sonmar_FindGwbxIdxByCallLegHandle(SipHandle(leg));
        if (ch <= 0)
            break;
        SonmarChinfo& c = SonmarCH[ch];
        LogPrintf(2, "PRINT", __func__, __LINE__, "Find Channel : [%d][%s]", ch, c.EXT_NUM);
        bool bStarted = false;
        {
            std::lock_guard<std::mutex> lock(GLock_CallLeg);
            if (!c.FLAG_ACK_WAIT) {
                c.FLAG_ACK_WAIT = 1;
                c.ACK_CHK_START_TIME = SipNowSeconds();
                bStarted = true;
            }
        }
        if (bStarted)
            LogPrintf(2, "PRINT", __func__, __LINE__, "here FLAG_ACK_WAIT = 1");
        break;
    }
    case sipkit::CallLegState::connected: {
        int ch = Sonmar_FindGwbxIdxByCallLegHandle(SipHandle(leg));
        if (ch <= 0)
            break;
        SonmarChinfo& c = SonmarCH[ch];
        {
            std::lock_guard<std::mutex> lock(GLock_CallLeg);
            ClearAckWatchLocked(c);
        }
        SipRecordStart(ch, __func__);
        break;
    }
    case sipkit::CallLegState::terminated:
        g_Pending.erase(Key(leg));
        break;
    default:
        break;
    }
}

void AppReInviteCreatedEvHandler(sipkit::CallLegHandle, sipkit::ReInviteHandle)
{
    LogTrace("TRACE", "%s", __func__);
}

void AppReInviteStateChangedEvHandler(sipkit::CallLegHandle leg, sipkit::ReInviteHandle re,
                                      sipkit::ReInviteState eState)
{
    LogTrace("TRACE", "%s", __func__);
    sipkit::Stack* s = SipStack();
    switch (eState) {
    case sipkit::ReInviteState::received:
        if (!AppRetrieveSDPBodyFromCall(leg))
            break;  // not accepted: answered 488
        if (s && s->reInviteAccept(leg, re) != sipkit::Status::ok)
            LogPrintf(2, "PRINT", __func__, __LINE__, "Failed to accept the re-INVITE");
        break;
    case sipkit::ReInviteState::ackReceived:
        LogPrintf(2, "PRINT", __func__, __LINE__, "RVSIP_CALL_LEG_MODIFY_STATE_ACK_RCVD");
        break;
    case sipkit::ReInviteState::ackSent:
        LogPrintf(2, "PRINT", __func__, __LINE__, "RVSIP_CALL_LEG_MODIFY_STATE_ACK_SENT");
        break;
    default:
        break;
    }
}

int SipRequestFilter(const sipkit::Endpoint& source, const sipkit::Message& request)
{
    bool bModule = false;
    for (int i = 0; i < GW_COUNT && i < MAX_GWBX && !bModule; ++i)
        bModule = source.address == gvStack[i].mpb;
    std::string stMethod = request.method();
    if (!bModule) {
        LogPrintf(1, "PRINT", __func__, __LINE__, "%s from [%s:%u] refused [403]: not a module's address",
                  stMethod.c_str(), source.address.c_str(), source.port);
        LogPrintf(2, "SIP", __func__, __LINE__, "[RECV]\r\n%s", SipMaskKeys(request.text()).c_str());
        return 403;
    }
    if (stMethod == "INVITE" && !SipUsableOffer(request.body())) {
        LogPrintf(1, "PRINT", __func__, __LINE__, "INVITE without a usable SDP offer refused [488]. CallID[%s]",
                  request.callId().c_str());
        LogPrintf(2, "SIP", __func__, __LINE__, "[RECV]\r\n%s", SipMaskKeys(request.text()).c_str());
        return 488;
    }
    return 0;
}

// ---------------------------------------------------------------- ACK watchdog

void* SIPAckCheckThread(void*)
{
    LogTrace("TRACE", "%s", __func__);
    do {
        for (int ch = 1; ch <= TOTAL_LINE && ch < MAX_CHANNEL; ++ch) {
            SonmarChinfo& c = SonmarCH[ch];
            TSipKitHandle hLeg;
            {
                std::lock_guard<std::mutex> lock(GLock_CallLeg);
                if (c.FLAG_ACK_WAIT != 1)
                    continue;
                c.ACK_CHK_DURING_TIME = SipNowSeconds() - c.ACK_CHK_START_TIME;
                if (c.ACK_CHK_DURING_TIME <= 4)
                    continue;
                hLeg = c.g_hCallLeg;
            }
            LogPrintf(2, "PRINT", __func__, __LINE__, "CH[%d] RvSipCallLegTerminate Excute!", ch);
            // Not under the lock: the loop runs the termination, and its handlers take the lock.
            sipkit::Stack* s = SipStack();
            sipkit::Status st = s ? s->callLegTerminate(SipCallLegOf(hLeg)) : sipkit::Status::stackClosed;
            if (st != sipkit::Status::ok)
                LogPrintf(2, "PRINT", __func__, __LINE__, "CH[%d] RvSipCallLegTerminate Fail [%d]", ch,
                          static_cast<int>(st));
            else
                LogPrintf(2, "PRINT", __func__, __LINE__, "CH[%d] RvSipCallLegTerminate Succ", ch);
            {
                std::lock_guard<std::mutex> lock(GLock_CallLeg);
                ClearAckWatchLocked(c);
            }
            SipRecordHold(ch, false);
        }
    } while (ZelkSleepMs(1000));
    return nullptr;
}
