// SRTP receive contexts of calls, for live listening: one per channel, made from the key the
// module offered (FRTPKEY, suite in SRTP_YN) when the first packet of the call has to be
// forwarded, and used only on the capture thread under the channel's mutex. AES calls run on
// libsrtp2, ARIA calls on srtp_aria. The services are confidentiality only: the tag is removed
// without being checked, and the replay check stays.
//
// A context is made again when the call's key or SSRC changes (a re-INVITE with a new key),
// instead of decrypting the rest of the call to noise. A missing or short key is logged once
// per call and key, not once per packet. The capture path follows each call's roll-over
// counter, so a context made after the sender's sequence numbers wrapped (a listener who joins
// a call after its first 65536 packets) starts at the sender's counter instead of at 0; a new
// key starts the counter again, as a sender's new context for it does.
#include <srtp2/srtp.h>

#include <cstring>

#include "logging.h"
#include "recording_internal.h"
#include "srtp_aria.h"
#include "utils.h"
#include "zelkcore.h"

rtp_rcv_ctx_t ch_srtp_ctx[MAX_CHANNEL];

namespace {

constexpr int SRTP_KEY_BYTES = 30;

// The SSRC's value from the channel field, which holds the header's bytes read little-endian.
uint32_t SsrcValue(uint32_t nField)
{
    return ((nField & 0xFF) << 24) | ((nField & 0xFF00) << 8) | ((nField >> 8) & 0xFF00) | (nField >> 24);
}

void ReleaseContext(rtp_rcv_ctx_t& r)
{
    if (r.srtp_ctx.aes)
        srtp_dealloc(r.srtp_ctx.aes);
    if (r.srtp_ctx.aria)
        srtp_aria::srtp_dealloc(r.srtp_ctx.aria);
    r.srtp_ctx = {};
}

}  // namespace

const char* GetErrorStatusMsg(int nStatus)
{
    static const char* const kNames[] = {
        "ok",          "fail",        "bad_param",  "alloc_fail", "dealloc_fail", "init_fail",    "terminus",
        "auth_fail",   "cipher_fail", "replay_fail", "replay_old", "algo_fail",   "no_such_op",   "no_ctx",
        "cant_check",  "key_expired", "socket_err", "signal_err", "nonce_bad",    "read_fail",    "write_fail",
        "parse_err",   "encode_err",  "semaphore_err", "pfkey_err",
    };
    if (nStatus < 0 || nStatus >= static_cast<int>(sizeof kNames / sizeof kNames[0]))
        return "Unknown";
    return kNames[nStatus];
}

int Sonmar_CreateSRtp(int ch)
{
    if (!ValidChannel(ch))
        return 0;
    SonmarChinfo& c = SonmarCH[ch];
    rtp_rcv_ctx_t& r = ch_srtp_ctx[ch];
    const uint32_t ssrc = SsrcValue(c.SSRC);
    const int nSuite = c.SRTP_YN == 1 ? 1 : 2;
    char szKey[sizeof c.FRTPKEY];
    CopyField(szKey, c.FRTPKEY);
    if (c.INITRTP == 1 && r.srtp_ctx.nSuite == nSuite && r.srtp_ctx.ssrc == ssrc &&
        strcmp(r.srtp_ctx.szKey, szKey) == 0)
        return 1;
    if (c.INITRTP == 1)
        LogPrintf(2, "PRINT", __func__, __LINE__, "CH[%d] SRTP key or SSRC changed: new context", ch);
    c.INITRTP = 0;

    // A bad key is reported once for the call and that key text.
    const bool bReport = !r.bKeyReported || strcmp(r.szReportedKey, szKey) != 0;
    if (szKey[0] == '\0') {
        if (bReport)
            LogPrintf(0, "PRINT", __func__, __LINE__, "Error! SRTP key is null");
        r.bKeyReported = true;
        r.szReportedKey[0] = '\0';
        return 0;
    }
    unsigned char key[SRTP_KEY_BYTES];
    const int nKey = ast_base64decode(key, szKey, SRTP_KEY_BYTES);
    if (nKey < SRTP_KEY_BYTES) {
        if (bReport)
            LogPrintf(0, "PRINT", __func__, __LINE__,
                      "error: too few digits in key/salt (should be %d hexadecimal digits, found %d)",
                      SRTP_KEY_BYTES, nKey);
        r.bKeyReported = true;
        CopyField(r.szReportedKey, szKey);
        return 0;
    }

    ReleaseContext(r);
    int st;
    if (nSuite == 1) {
        LogPrintf(2, "PRINT", __func__, __LINE__, "SET AES START");
        srtp_policy_t policy{};
        srtp_crypto_policy_set_rtp_default(&policy.rtp);
        srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
        policy.rtp.sec_serv = sec_serv_conf;
        policy.rtcp.sec_serv = sec_serv_none;
        policy.ssrc.type = ssrc_specific;
        policy.ssrc.value = ssrc;
        policy.key = key;
        policy.next = nullptr;
        st = srtp_create(&r.srtp_ctx.aes, &policy);
        if (st != srtp_err_status_ok)
            r.srtp_ctx.aes = nullptr;
    } else {
        LogPrintf(2, "PRINT", __func__, __LINE__, "SET ARIA START");
        srtp_aria::srtp_policy_t policy{};
        srtp_aria::crypto_policy_set_aria_cm_128_hmac_sha1_80(&policy.rtp);
        srtp_aria::crypto_policy_set_rtcp_default(&policy.rtcp);
        policy.rtp.sec_serv = srtp_aria::sec_serv_conf;
        policy.rtcp.sec_serv = srtp_aria::sec_serv_none;
        policy.ssrc = {srtp_aria::ssrc_specific, ssrc};
        policy.key = key;
        policy.next = nullptr;
        st = srtp_aria::srtp_create(&r.srtp_ctx.aria, &policy);
        if (st != srtp_aria::err_status_ok)
            r.srtp_ctx.aria = nullptr;
    }
    memset(key, 0, sizeof key);
    const TSrtpRollover& ro = r.rollover;
    if (st == 0 && ro.bSeen && ro.ssrc == ssrc && ro.nRoc > 0 && strcmp(ro.szKey, szKey) == 0)
        st = nSuite == 1 ? static_cast<int>(srtp_set_stream_roc(r.srtp_ctx.aes, ssrc, ro.nRoc))
                         : static_cast<int>(srtp_aria::srtp_set_stream_roc(r.srtp_ctx.aria, ssrc, ro.nRoc));
    if (st != 0) {
        ReleaseContext(r);
        LogPrintf(0, "PRINT", __func__, __LINE__, "Error! srtp_create() fail. Msg[%s]", GetErrorStatusMsg(st));
        return 0;
    }
    r.srtp_ctx.nSuite = nSuite;
    r.srtp_ctx.ssrc = ssrc;
    CopyField(r.srtp_ctx.szKey, szKey);
    r.bKeyReported = false;
    c.INITRTP = 1;
    return 1;
}

int Sonmar_DecodeSRtp(int ch, const unsigned char* pPacket, int nLen, unsigned char* pOut, int nOutSize)
{
    try {
        if (!ValidChannel(ch) || !pPacket || !pOut || nLen < RTP_HEADER_BYTES ||
            nLen > static_cast<int>(sizeof(rtp_msg_t)))
            return 0;
        SonmarChinfo& c = SonmarCH[ch];
        c.SSRC = static_cast<uint32_t>(pPacket[8]) | (static_cast<uint32_t>(pPacket[9]) << 8) |
                 (static_cast<uint32_t>(pPacket[10]) << 16) | (static_cast<uint32_t>(pPacket[11]) << 24);
        if (Sonmar_CreateSRtp(ch) == 0)
            return 0;
        rtp_rcv_ctx_t& r = ch_srtp_ctx[ch];
        unsigned char* work = reinterpret_cast<unsigned char*>(&r.message);
        memcpy(work, pPacket, static_cast<size_t>(nLen));
        int nClear = nLen;
        const int st = r.srtp_ctx.aes ? static_cast<int>(srtp_unprotect(r.srtp_ctx.aes, work, &nClear))
                                      : static_cast<int>(srtp_aria::srtp_unprotect(r.srtp_ctx.aria, work, &nClear));
        if (st != 0) {
            LogPrintf(0, "PRINT", __func__, __LINE__, "Error! srtp_unprotect() fail. Msg[%s]", GetErrorStatusMsg(st));
            return 0;
        }
        if (nClear >= nOutSize) {
            LogPrintf(0, "PRINT", __func__, __LINE__, "Error! Buffer size over. In size[%d] Out size[%d]", nOutSize,
                      nClear);
            return 0;
        }
        memcpy(pOut, pPacket, RTP_HEADER_BYTES);
        memcpy(pOut + RTP_HEADER_BYTES, work + RTP_HEADER_BYTES, static_cast<size_t>(nClear - RTP_HEADER_BYTES));
        return nClear;
    } catch (...) {
        ZelkRethrow(__func__);
    }
}

void SrtpCallResetLocked(int ch)
{
    // The library context stays until the next call's first forwarded packet replaces it.
    SonmarCH[ch].INITRTP = 0;
    ch_srtp_ctx[ch].bKeyReported = false;
    ch_srtp_ctx[ch].rollover = {};
}

void SrtpTrackLocked(int ch, const unsigned char* pRtp)
{
    TSrtpRollover& ro = ch_srtp_ctx[ch].rollover;
    const uint16_t seq = static_cast<uint16_t>((pRtp[2] << 8) | pRtp[3]);
    const uint32_t ssrc = (static_cast<uint32_t>(pRtp[8]) << 24) | (static_cast<uint32_t>(pRtp[9]) << 16) |
                          (static_cast<uint32_t>(pRtp[10]) << 8) | pRtp[11];
    const char* pszKey = SonmarCH[ch].FRTPKEY;
    if (!ro.bSeen || ro.ssrc != ssrc || strcmp(ro.szKey, pszKey) != 0) {
        // a new stream, or a new key's context, starts at counter 0
        ro.bSeen = true;
        ro.ssrc = ssrc;
        ro.nHighSeq = seq;
        ro.nRoc = 0;
        CopyField(ro.szKey, pszKey);
        return;
    }
    const uint16_t ahead = static_cast<uint16_t>(seq - ro.nHighSeq);
    if (ahead == 0 || ahead >= 0x8000)
        return;  // the same or an older packet
    if (seq < ro.nHighSeq)
        ++ro.nRoc;  // the sequence numbers wrapped
    ro.nHighSeq = seq;
}

int SrtpLibraryInit()
{
    static srtp_aria::debug_module_t mod_driver = {1, "driver"};
    srtp_err_status_t st = srtp_init();
    if (st != srtp_err_status_ok) {
        LogPrintf(2, "PRINT", __func__, __LINE__, "error: srtp init failed. msg[%s]", GetErrorStatusMsg(st));
        return 0;
    }
    int nLoad = srtp_aria::crypto_kernel_load_debug_module(&mod_driver);
    if (nLoad != 0) {
        LogPrintf(2, "PRINT", __func__, __LINE__,
                  "error: load of srtp_driver debug module failed. with error code[%d]", nLoad);
        return 0;
    }
    if (srtp_aria::crypto_kernel_list_debug_modules() != 0 || srtp_list_debug_modules() != srtp_err_status_ok) {
        LogPrintf(2, "PRINT", __func__, __LINE__, "error: list of debug modules failed.");
        return 0;
    }
    return 1;
}
