// Announcements: a prompt file played into a channel's call, 160 bytes of G.711 mu-law every
// 20 ms, on the channel's kit RTP session (plain calls) or through an SRTP sender of its own
// (SRTP calls). See announce.h.
#include "announce.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include "logging.h"
#include "paths.h"
#include "recording.h"
#include "recording_internal.h"
#include "sip.h"
#include "utils.h"
#include "zelkcore.h"

namespace {

// A saved timestamp of 0 also selects this start; the loop adds 160 before packing, so the first
// packet of a call carries 1600 + 160 = 1760.
constexpr uint32_t PLAIN_FIRST_TIMESTAMP = 1600;  // the first packet of a call carries 1760
// Fills the tail of a short last frame, so every packet still carries a full 160-byte payload.
constexpr unsigned char MULAW_SILENCE = 0xFF;

// Guards g_stPromptDir, which AnnouncePromptPath reads and SetAnnouncePromptDirForTest writes from
// different threads.
std::mutex g_PromptDirLock;
std::string g_stPromptDir;  // tests only; empty: PATH_CONF_DIR


// Sequentially consistent, matching the compare-exchange in AnnounceStart; storing 0 lets the next
// AnnounceStart on this channel claim it.
void StoreVoiceSend(int ch, int nValue)
{
    __atomic_store_n(&SonmarCH[ch].VOICE_SEND, nValue, __ATOMIC_SEQ_CST);
}

// Up to 160 prompt bytes; the rest of a short last frame is mu-law silence. 0 at the end.
size_t ReadFrame(FILE* fp, unsigned char* pFrame)
{
    // 0 at end of file or on a read error ends the send loops. A last read of 100 bytes gets 60
    // bytes of silence and returns 100, so that frame is still sent at full length.
    const size_t n = fread(pFrame, 1, ANNOUNCE_PAYLOAD, fp);
    if (n > 0 && n < static_cast<size_t>(ANNOUNCE_PAYLOAD))
        memset(pFrame + n, MULAW_SILENCE, ANNOUNCE_PAYLOAD - n);
    return n;
}

// True while the call the announcement started in goes on.
bool SameCall(int ch, uint32_t nSerial)
{
    // Checked before each frame is read, so no frame is read or sent once the channel's call
    // serial has moved on.
    if (RecordingCallSerial(ch) == nSerial)
        return true;
    LogPrintf(2, "PRINT", "Announce", __LINE__, "CH[%d] Announce stopped: the call ended", ch);
    return false;
}

// The channel's announcement numbering of the current call, with the call's serial; read and
// written under the channel's lock, so the per-call reset (which moves the serial under it)
// never sees a write of the call before.
struct TNumbering {
    uint32_t nSerial;
    uint16_t nSeq;
    uint32_t nTimestamp;
};

// Takes the snapshot under the same lock SaveNumbering uses, so serial, sequence number and
// timestamp always come from the same call.
TNumbering LoadNumbering(int ch)
{
    std::lock_guard<std::mutex> lock(RecChannel(ch).lock);
    const SonmarChinfo& c = SonmarCH[ch];
    return {RecordingCallSerial(ch), c.last_rtp_send_seqno, c.last_rtp_send_timestamp};
}

// False (nothing written) once the call has ended.
bool SaveNumbering(int ch, const TNumbering& n)
{
    // The serial is compared and the fields are written under one lock hold. A call that ended
    // between frames therefore never overwrites the numbering of the call that replaced it.
    std::lock_guard<std::mutex> lock(RecChannel(ch).lock);
    if (RecordingCallSerial(ch) != n.nSerial) {
        LogPrintf(2, "PRINT", "Announce", __LINE__, "CH[%d] Announce stopped: the call ended", ch);
        return false;
    }
    SonmarCH[ch].last_rtp_send_seqno = n.nSeq;
    SonmarCH[ch].last_rtp_send_timestamp = n.nTimestamp;
    return true;
}

// The engine is shared by all threads and is not safe for concurrent use, so each draw is
// serialized. Callers keep only the low 16 bits.
uint32_t RandomSeq()
{
    static std::mutex lock;
    static std::mt19937 rng{std::random_device{}()};
    std::lock_guard<std::mutex> guard(lock);
    return rng();
}

// Frees whichever contexts exist, then value-initializes the struct so both pointers are null. A
// second call is then harmless, and Transform sees no context.
void ReleaseSrtp(rtp_srtp_ctx_t& s)
{
    if (s.aes)
        srtp_dealloc(s.aes);
    if (s.aria)
        srtp_aria::srtp_dealloc(s.aria);
    s = {};
}

// Protects or unprotects a packet in place with the context's suite: the library's status, -1
// without a context.
int Transform(const rtp_srtp_ctx_t& s, void* pPacket, int* pnLen, bool bProtect)
{
    // Suite 2 uses ARIA only when its context exists. Otherwise an AES context, if present, is
    // used. A struct with neither gives -1, which rtp_sendto treats as a failure.
    if (s.nSuite == 2 && s.aria)
        return bProtect ? srtp_aria::srtp_protect(s.aria, pPacket, pnLen) : srtp_aria::srtp_unprotect(s.aria, pPacket, pnLen);
    if (s.aes)
        return bProtect ? srtp_protect(s.aes, pPacket, pnLen) : srtp_unprotect(s.aes, pPacket, pnLen);
    return -1;
}

// Writes the fixed 12-byte header once. Later sends change only the sequence number and timestamp.
// On a bad address it returns -1 before the socket is stored.
int InitCtx(rtp_sender_ctx_t* ctx, int sock, const char* pszAddr, uint16_t nPort, uint32_t ssrc, uint8_t nPt,
            uint16_t nSeq, uint32_t nTimestamp)
{
    if (!ctx)
        return -1;
    memset(&ctx->addr, 0, sizeof ctx->addr);
    ctx->addr.sin_family = AF_INET;
    ctx->addr.sin_port = htons(nPort);
    // Only a dotted IPv4 address is accepted; a host name or IPv6 address fails here.
    if (!pszAddr || inet_pton(AF_INET, pszAddr, &ctx->addr.sin_addr) != 1)
        return -1;
    ctx->socket = sock;
    uint8_t* h = ctx->message.header;
    h[0] = 0x80;  // version 2, no padding, no extension, no CSRC
    h[1] = nPt & 0x7F;  // marker 0
    // Sequence number in network (big-endian) order, high byte first.
    h[2] = static_cast<uint8_t>(nSeq >> 8);
    h[3] = static_cast<uint8_t>(nSeq);
    // Converted with htonl and copied with memcpy, so the header needs no 32-bit alignment.
    const uint32_t ts = htonl(nTimestamp);
    const uint32_t nSsrc = htonl(ssrc);
    memcpy(h + 4, &ts, 4);
    memcpy(h + 8, &nSsrc, 4);
    return 0;
}

// Releases any earlier context first, so initializing again does not leak. On failure the pointer
// is reset to null, so Transform and ReleaseSrtp treat the struct as having no context.
int CreateSrtp(rtp_srtp_ctx_t& s, const rtp_srtp_policy_t& policy)
{
    ReleaseSrtp(s);
    s.nSuite = policy.nSuite;
    if (policy.nSuite == 2) {
        const int st = srtp_aria::srtp_create(&s.aria, &policy.aria);
        if (st != 0)
            s.aria = nullptr;
        return st;
    }
    const int st = srtp_create(&s.aes, &policy.aes);
    if (st != srtp_err_status_ok)
        s.aes = nullptr;
    return st;
}

}  // namespace

// Prompt 1 has a fixed path; other numbers are formatted into the path pattern, truncated to 255
// characters. A test directory replaces everything up to the last '/'. It is joined directly, so
// it must end with a separator.
std::string AnnouncePromptPath(int nMentNo)
{
    std::string stDir;
    {
        std::lock_guard<std::mutex> lock(g_PromptDirLock);
        stDir = g_stPromptDir;
    }
    char szPath[256];
    if (nMentNo == 1)
        snprintf(szPath, sizeof szPath, "%s", PATH_VOICE_AU);
    else
        snprintf(szPath, sizeof szPath, PATH_VOICE_N_AU_FMT, nMentNo);
    if (stDir.empty())
        return szPath;
    return stDir + (strrchr(szPath, '/') + 1);
}

void SetAnnouncePromptDirForTest(const std::string& stDir)
{
    std::lock_guard<std::mutex> lock(g_PromptDirLock);
    g_stPromptDir = stDir;
}

// ---------------------------------------------------------------- SRTP sender

rtp_srtp_policy_t AnnouncePolicy(int nSuite, uint32_t ssrc, const unsigned char* pKey)
{
    // Suite 2 selects ARIA-CM-128 with an HMAC-SHA1-80 tag; any other value selects the AES
    // library's RTP default. Both protect RTP only and leave RTCP unprotected. Both bind the
    // policy to the one given SSRC. The key is held by pointer, so its buffer must stay valid
    // until the create call.
    rtp_srtp_policy_t p;
    p.nSuite = nSuite;
    if (nSuite == 2) {
        srtp_aria::crypto_policy_set_aria_cm_128_hmac_sha1_80(&p.aria.rtp);
        srtp_aria::crypto_policy_set_rtcp_default(&p.aria.rtcp);
        p.aria.ssrc = {srtp_aria::ssrc_specific, ssrc};
        p.aria.key = pKey;
        p.aria.rtp.sec_serv = srtp_aria::sec_serv_conf_and_auth;
        p.aria.rtcp.sec_serv = srtp_aria::sec_serv_none;
        p.aria.next = nullptr;
    } else {
        srtp_crypto_policy_set_rtp_default(&p.aes.rtp);
        srtp_crypto_policy_set_rtcp_default(&p.aes.rtcp);
        p.aes.ssrc.type = ssrc_specific;
        p.aes.ssrc.value = ssrc;
        p.aes.key = const_cast<unsigned char*>(pKey);
        p.aes.rtp.sec_serv = sec_serv_conf_and_auth;
        p.aes.rtcp.sec_serv = sec_serv_none;
        p.aes.next = nullptr;
    }
    return p;
}

// nothrow: returns null instead of throwing when allocation fails; AnnounceSend_SRTP checks for
// this.
rtp_sender_ctx_t* rtp_sender_alloc()
{
    return new (std::nothrow) rtp_sender_ctx_t;
}

// Payload type 0 and a random starting sequence number. The announcement path passes its own
// sequence number to every rtp_sendto, which overwrites this value before the first packet.
int rtp_sender_init(rtp_sender_ctx_t* ctx, int sock, const char* pszAddr, uint16_t nPort, uint32_t ssrc,
                    uint32_t nTimestamp)
{
    return InitCtx(ctx, sock, pszAddr, nPort, ssrc, 0, static_cast<uint16_t>(RandomSeq()), nTimestamp);
}

// policy.nSuite picks the library. A nonzero status leaves the sender without a context, and
// rtp_sendto then fails.
int rtp_sender_init_srtp(rtp_sender_ctx_t* ctx, const rtp_srtp_policy_t& policy)
{
    return CreateSrtp(ctx->srtp_ctx, policy);
}

int rtp_sender_deinit_srtp(rtp_sender_ctx_t* ctx)
{
    if (ctx)
        ReleaseSrtp(ctx->srtp_ctx);
    return 0;
}

// Accepts null, so cleanup paths can call it whether or not allocation happened.
void rtp_sender_dealloc(rtp_sender_ctx_t* ctx)
{
    if (ctx)
        ReleaseSrtp(ctx->srtp_ctx);
    delete ctx;
}

int rtp_sendto(rtp_sender_ctx_t* ctx, const void* payload, size_t nLen, uint16_t nSeq)
{
    // The body must keep room for the SRTP trailer, because protection appends its tag in place
    // after the payload.
    if (!ctx || nLen > sizeof ctx->message.body - SRTP_MAX_TRAILER_LEN)
        return -1;
    memcpy(ctx->message.body, payload, nLen);
    uint8_t* h = ctx->message.header;
    h[2] = static_cast<uint8_t>(nSeq >> 8);
    h[3] = static_cast<uint8_t>(nSeq);
    // Each send advances the header timestamp by 160, whatever nLen is. After an init at T0, the
    // first packet carries T0 + 160 and the next T0 + 320.
    const uint32_t ts = htonl(rtp_sender_timestamp(ctx) + ANNOUNCE_PAYLOAD);
    memcpy(h + 4, &ts, 4);

    // Header plus payload; Transform enlarges nOut by the trailer it adds.
    int nOut = static_cast<int>(sizeof ctx->message.header + nLen);
    if (Transform(ctx->srtp_ctx, &ctx->message, &nOut, true) != 0)
        return -1;
    const ssize_t n = sendto(ctx->socket, &ctx->message, static_cast<size_t>(nOut), 0,
                             reinterpret_cast<const sockaddr*>(&ctx->addr), sizeof ctx->addr);
    // Returns the byte count sent, including the SRTP trailer; AnnounceSend_SRTP requires exactly
    // ANNOUNCE_SRTP_PACKET.
    return n < 0 ? -1 : static_cast<int>(n);
}

// Reads the timestamp of the last packet sent, or the init value before any send.
uint32_t rtp_sender_timestamp(const rtp_sender_ctx_t* ctx)
{
    uint32_t ts;
    memcpy(&ts, ctx->message.header + 4, 4);
    return ntohl(ts);
}

// Uses the sender's allocation, and rtp_receiver_dealloc uses its release.
rtp_receiver_ctx_t* rtp_receiver_alloc()
{
    return rtp_sender_alloc();
}

int rtp_receiver_init(rtp_receiver_ctx_t* ctx, int sock, const char* pszAddr, uint16_t nPort, uint32_t ssrc)
{
    return InitCtx(ctx, sock, pszAddr, nPort, ssrc, 1, 0, 0);
}

int rtp_receiver_init_srtp(rtp_receiver_ctx_t* ctx, const rtp_srtp_policy_t& policy)
{
    return CreateSrtp(ctx->srtp_ctx, policy);
}

int rtp_receiver_deinit_srtp(rtp_receiver_ctx_t* ctx)
{
    return rtp_sender_deinit_srtp(ctx);
}

void rtp_receiver_dealloc(rtp_receiver_ctx_t* ctx)
{
    rtp_sender_dealloc(ctx);
}

// On entry *pnLen is the capacity of pOut. Returns -1 on a socket error, missing context, failed
// unprotect or oversized body. A datagram that is too short or not RTP version 2 yields 0 with
// *pnLen set to 0.
int rtp_recvfrom(rtp_receiver_ctx_t* ctx, void* pOut, int* pnLen)
{
    if (!ctx || !pnLen)
        return -1;
    const ssize_t n = recvfrom(ctx->socket, &ctx->message, sizeof ctx->message, 0, nullptr, nullptr);
    if (n < 0)
        return -1;
    if (n < static_cast<ssize_t>(sizeof ctx->message.header) || (ctx->message.header[0] >> 6) != 2) {
        *pnLen = 0;
        return 0;
    }
    int nLen = static_cast<int>(n);
    // Plain RTP is never accepted: a receiver without an SRTP context fails here.
    if (!ctx->srtp_ctx.aes && !ctx->srtp_ctx.aria)
        return -1;
    const int st = Transform(ctx->srtp_ctx, &ctx->message, &nLen, false);
    if (st != 0) {
        fprintf(stderr, "error: srtp unprotection failed with code %d%s\n", st,
                st == 9 ? " (replay check failed)" : st == 7 ? " (auth check failed)" : "");
        return -1;
    }
    const int nBody = nLen - static_cast<int>(sizeof ctx->message.header);
    if (nBody > *pnLen)
        return -1;
    memcpy(pOut, ctx->message.body, static_cast<size_t>(nBody));
    *pnLen = nBody;
    return nBody;
}

// ---------------------------------------------------------------- announcements

void AnnounceSend_RTP(int nChNo, int nMentNo)
{
    try {
        sipkit::RtpSession* pSession = SipChannelRtpSession(nChNo);
        if (!pSession) {
            LogPrintf(0, "PRINT", __func__, __LINE__, "ANNOUNCE : RTP session is null");
            return;
        }
        LogPrintf(2, "PRINT", __func__, __LINE__, "CH[%d] Announce Start", nChNo);
        // Within a call the timestamps go on from the last announcement.
        TNumbering num = LoadNumbering(nChNo);
        uint32_t T = num.nTimestamp ? num.nTimestamp : PLAIN_FIRST_TIMESTAMP;
        const std::string stPath = AnnouncePromptPath(nMentNo);
        LogPrintf(2, "PRINT", __func__, __LINE__, "ANNOUNCE (RTP) : File open[%s]", stPath.c_str());
        if (FILE* fp = fopen(stPath.c_str(), "rb")) {
            // The payload goes right after the kit's PCMU header in one buffer, so each frame is
            // packed and written without a copy.
            const size_t nHeader = sipkit::RtpSession::pcmuHeaderLength;
            uint8_t packet[sipkit::RtpSession::pcmuHeaderLength + ANNOUNCE_PAYLOAD];
            while (SameCall(nChNo, num.nSerial) && ReadFrame(fp, packet + nHeader) > 0) {
                T += ANNOUNCE_PAYLOAD;
                sipkit::RtpSession::packPcmu(packet, sizeof packet, T, false, 0, nHeader);
                const int nRet = pSession->write(packet, nHeader + ANNOUNCE_PAYLOAD);
                // On a write failure the flag is cleared here as well. The thread clears it again
                // on return, which is harmless.
                if (nRet < 0) {
                    LogPrintf(0, "PRINT", __func__, __LINE__, "ANNOUNCE (RTP) : rtpWrite failed : rtp_ret[%d]", nRet);
                    fclose(fp);
                    StoreVoiceSend(nChNo, 0);
                    return;
                }
                // Saved after every packet, so a later announcement in the same call continues
                // from T. The sequence number is saved as loaded, because the session supplies its
                // own. The loop stops when the call has ended or the sleep returns false; the
                // sleep paces one 160-byte frame per 20 ms.
                num.nTimestamp = T;
                if (!SaveNumbering(nChNo, num) || !ZelkSleepMs(20))
                    break;
            }
            fclose(fp);
        }
        LogPrintf(2, "PRINT", __func__, __LINE__, "CH[%d] Announce End", nChNo);
    } catch (...) {
        ZelkRethrow(__func__);
    }
}

void AnnounceSend_SRTP(int nChNo, int nMentNo)
{
    try {
        LogPrintf(2, "PRINT", __func__, __LINE__, "CH[%d] Announce Start", nChNo);
        SonmarChinfo& c = SonmarCH[nChNo];
        // The key of every SDP answer (setting SRTP_KEY); its bytes are never logged.
        unsigned char key[64];
        // Passed in as the buffer's capacity; on return it holds the decoded length, checked
        // against ANNOUNCE_KEY_BYTES below.
        int nKey = static_cast<int>(sizeof key);
        pj_base64_decode(GConfig.szSrtpKey, key, &nKey);
        sipkit::RtpSession* pSession = SipChannelRtpSession(nChNo);
        if (!pSession) {
            LogPrintf(0, "PRINT", __func__, __LINE__, "ANNOUNCE : RTP session is null");
            return;
        }
        TNumbering num = LoadNumbering(nChNo);
        const uint32_t ssrc = pSession->ssrc();
        char szAddr[sizeof c.ANNOUNCE_IP];
        CopyField(szAddr, c.ANNOUNCE_IP);
        const int nPort = ChannelPort(c.RemotePortNo);

        FILE* fp = nullptr;
        rtp_sender_ctx_t* pSender = nullptr;
        // The SRTP packets go out on a UDP socket of their own, not through the kit session.
        const int sock = socket(AF_INET, SOCK_DGRAM, 0);
        // Each early return lands in the shared cleanup below, which wipes the key and closes or
        // frees whatever was acquired.
        [&] {
            if (sock < 0) {
                LogPrintf(0, "PRINT", __func__, __LINE__, "ANNOUNCE : socket create failed : sockFd[%d] errmsg[%s]",
                          sock, strerror(errno));
                return;
            }
            if (nKey < ANNOUNCE_KEY_BYTES) {
                LogPrintf(0, "PRINT", __func__, __LINE__, "ANNOUNCE : SRTP key too short [%d bytes]", nKey);
                return;
            }
            // SRTP_YN 2 selects the ARIA suite; any other value reaching here selects AES.
            const rtp_srtp_policy_t policy = AnnouncePolicy(c.SRTP_YN == 2 ? 2 : 1, ssrc, key);
            pSender = rtp_sender_alloc();
            if (!pSender) {
                LogPrintf(0, "PRINT", __func__, __LINE__, "ANNOUNCE : rtp_sender_alloc failed : srtp_sender[0x%p] errmsg[%s]",
                          static_cast<void*>(pSender), strerror(errno));
                return;
            }
            // Starts from the call's saved timestamp, so the first packet carries it plus 160. In
            // a new call the saved value may be 0, giving 160.
            int ret = rtp_sender_init(pSender, sock, szAddr, static_cast<uint16_t>(nPort), ssrc,
                                      num.nTimestamp);
            if (ret != 0) {
                LogPrintf(0, "PRINT", __func__, __LINE__, "ANNOUNCE : rtp_sender_init failed : ret[%d] errmsg[%s]", ret,
                          "not an IPv4 address");
                return;
            }
            ret = rtp_sender_init_srtp(pSender, policy);
            if (ret != 0) {
                LogPrintf(0, "PRINT", __func__, __LINE__, "ANNOUNCE : rtp_sender_init_srtp failed : ret[%d] errmsg[%s]",
                          ret, GetErrorStatusMsg(ret));
                return;
            }
            const std::string stPath = AnnouncePromptPath(nMentNo);
            LogPrintf(2, "PRINT", __func__, __LINE__, "ANNOUNCE : File open[%s]", stPath.c_str());
            fp = fopen(stPath.c_str(), "rb");
            if (!fp) {
                LogPrintf(0, "PRINT", __func__, __LINE__, "ANNOUNCE : fopen failed : fileFd[0x%p] errmsg[%s]",
                          static_cast<void*>(fp), strerror(errno));
                return;
            }
            LogPrintf(2, "PRINT", __func__, __LINE__, "ANNOUNCE : send to [%s:%d]", szAddr, nPort);
            LogPrintf(2, "PRINT", __func__, __LINE__, "ANNOUNCE : ssrc   : %x", ssrc);
            LogPrintf(2, "PRINT", __func__, __LINE__, "ANNOUNCE : seqno  : %x", num.nSeq);
            unsigned char frame[ANNOUNCE_PAYLOAD];
            while (SameCall(nChNo, num.nSerial) && ReadFrame(fp, frame) > 0) {
                // Continues from the call's last sent number and wraps at 16 bits: a saved 65535
                // sends 0.
                num.nSeq = static_cast<uint16_t>(num.nSeq + 1);
                ret = rtp_sendto(pSender, frame, ANNOUNCE_PAYLOAD, num.nSeq);
                if (ret != ANNOUNCE_SRTP_PACKET) {
                    LogPrintf(0, "PRINT", __func__, __LINE__, "ANNOUNCE : rtp_sendto failed : ret[%d] errmsg[%s]", ret,
                              strerror(errno));
                    return;
                }
                // Stores the timestamp this packet carried, so the next announcement in the call
                // starts after it.
                num.nTimestamp = rtp_sender_timestamp(pSender);
                if (!SaveNumbering(nChNo, num) || !ZelkSleepMs(20))
                    return;
            }
        }();
        // Wipes the decoded key on every path, with a call the compiler may not remove.
        explicit_bzero(key, sizeof key);
        if (fp)
            fclose(fp);
        if (sock >= 0)
            close(sock);
        rtp_sender_dealloc(pSender);
        LogPrintf(2, "PRINT", __func__, __LINE__, "CH[%d] Announce End", nChNo);
    } catch (...) {
        ZelkRethrow(__func__);
    }
}

void* RTPSendProcessingThread(void* arg)
{
    try {
        // The thread owns the arguments allocated by AnnounceStart and frees them once the two
        // values are copied.
        const TAnnounceArgs* pArgs = static_cast<TAnnounceArgs*>(arg);
        const int ch = pArgs->nChNo;
        const int nMentNo = pArgs->nMentNo;
        delete pArgs;
        LogPrintf(2, "PRINT", __func__, __LINE__, "Announce start. CH[%d] MentNo[%d]", ch, nMentNo);
        sipkit::RtpSession* pSession = SipChannelRtpSession(ch);
        if (!pSession) {
            LogPrintf(0, "PRINT", __func__, __LINE__, "RTP session is null");
            StoreVoiceSend(ch, 0);
            return nullptr;
        }
        StoreVoiceSend(ch, 1);
        SonmarChinfo& c = SonmarCH[ch];
        char szAddr[sizeof c.ANNOUNCE_IP];
        CopyField(szAddr, c.ANNOUNCE_IP);
        const int nPort = ChannelPort(c.RemotePortNo);
        LogPrintf(2, "PRINT", __func__, __LINE__, "RemoteIP[%s:%d]", szAddr, nPort);
        // The kit session's remote address is set on both paths. The plain path sends through this
        // session; the SRTP path reuses the address for its own socket.
        pSession->setRemoteAddress(szAddr, static_cast<uint16_t>(nPort));
        // Values 1 and 2 choose SRTP (AES and ARIA); anything else sends plain RTP.
        if (c.SRTP_YN == 1 || c.SRTP_YN == 2)
            AnnounceSend_SRTP(ch, nMentNo);
        else
            AnnounceSend_RTP(ch, nMentNo);
        StoreVoiceSend(ch, 0);
        return nullptr;
    } catch (...) {
        ZelkRethrow(__func__);
    }
}

bool AnnounceStart(int nChNo, int nMentNo)
{
    if (!ValidChannel(nChNo))
        return false;
    // The compare-exchange from 0 to 1 lets only one announcement run per channel. A busy channel
    // returns false without starting a thread.
    int nIdle = 0;
    if (!__atomic_compare_exchange_n(&SonmarCH[nChNo].VOICE_SEND, &nIdle, 1, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST))
        return false;
    auto* pArgs = new TAnnounceArgs{nChNo, nMentNo};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Detached: nothing joins the thread, and it clears VOICE_SEND itself when it ends.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    const int rc = pthread_create(&tid, &attr, RTPSendProcessingThread, pArgs);
    pthread_attr_destroy(&attr);
    // pthread_create returns the error number instead of setting errno. On failure the arguments
    // are freed and the channel is released, since no thread will do it.
    if (rc != 0) {
        LogPrintf(0, "PRINT", __func__, __LINE__, "CH[%d] Announce thread create failed [%s]", nChNo, strerror(rc));
        delete pArgs;
        StoreVoiceSend(nChNo, 0);
        return false;
    }
    return true;
}
