// SRTP sessions whose RTP runs on ARIA-128 counter mode: policies and profiles, streams per
// SSRC and the template a new SSRC is cloned from, the session-key derivation of RFC 3711 with
// ARIA counter mode as the pseudo-random function, the initialisation vectors (as AES counter
// mode's), the replay windows, and the ciphers and authentication functions of the kernel.
#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "srtp_aria.h"

namespace srtp_aria {

// Switched off at first (on = 0). srtp_init adds it to the kernel's list, and SRTP_DEBUG prints
// only while it is on.
debug_module_t mod_srtp = {0, "srtp"};

namespace {

// Labels of RFC 3711 section 4.3.
enum : uint8_t {
    LABEL_RTP_ENCRYPTION = 0,
    LABEL_RTP_MSG_AUTH = 1,
    LABEL_RTP_SALT = 2,
    LABEL_RTCP_ENCRYPTION = 3,
    LABEL_RTCP_MSG_AUTH = 4,
    LABEL_RTCP_SALT = 5,
};

// The fixed RTP header before the CSRCs, with the SSRC at bytes 8-11. The window of 128 indices is
// kept in two 64-bit words.
constexpr int RTP_HEADER = 12;
constexpr int REPLAY_WINDOW = 128;

// The replay database: highest index seen and a window of 128 below it (bit 0 = the highest).
struct TReplayDb {
    // Highest index accepted so far. With empty bits, a first packet of index 0 still passes,
    // because bit 0 is clear.
    uint64_t index = 0;
    // Bit n counts across both words: n 0-63 in bits[0] and 64-127 in bits[1]. It marks index - n
    // as received.
    uint64_t bits[2] = {0, 0};

    bool Bit(int n) const { return (bits[n / 64] >> (n % 64)) & 1; }
    void Set(int n) { bits[n / 64] |= uint64_t{1} << (n % 64); }
    // Moves the window up by n as the highest index rises: offset k becomes k + n, and offsets
    // pushed past 127 drop out. Example n = 70: bits[1] becomes bits[0] << 6, so offsets 0-57 land
    // at 70-127 and bits[0] is emptied. For n from 1 to 63, the top n bits of bits[0] carry into
    // bits[1]. An n of 0 or less changes nothing.
    void Shift(int64_t n)
    {
        if (n >= REPLAY_WINDOW) {
            bits[0] = bits[1] = 0;
        } else if (n >= 64) {
            bits[1] = bits[0] << (n - 64);
            bits[0] = 0;
        } else if (n > 0) {
            bits[1] = (bits[1] << n) | (bits[0] >> (64 - n));
            bits[0] <<= n;
        }
    }

    // RFC 3711 appendix A: the 48-bit index of sequence number s, and its distance from the
    // highest index seen.
    int64_t Estimate(uint16_t s, uint64_t* guess) const
    {
        // roc and seq are the top 32 and low 16 bits of the highest index. While that index is at
        // most 0x8000 the roll-over counter is 0, and the guess is s itself.
        const uint32_t roc = static_cast<uint32_t>(index >> 16);
        const uint16_t seq = static_cast<uint16_t>(index & 0xFFFF);
        if (index <= 0x8000) {
            *guess = s;
            return static_cast<int64_t>(s) - static_cast<int64_t>(index);
        }
        uint32_t guessRoc = roc;
        int64_t diff;
        // The guessed ROC is the one that puts s nearest to seq. Example: index 0x20005 (ROC 2,
        // seq 5) and s 0xFFF0. Here s - seq is 0xFFEB > 0x8000, so ROC becomes 1, the guess is
        // 0x1FFF0 and diff is 0xFFF0 - 5 - 0x10000 = -21, a packet 21 behind.
        if (seq < 0x8000) {
            if (s > seq && s - seq > 0x8000) {
                guessRoc = roc - 1;
                diff = static_cast<int64_t>(s) - seq - 0x10000;
            } else {
                diff = static_cast<int64_t>(s) - seq;
            }
        } else {
            // The mirror case: index 0x1FFF0 (ROC 1) with s 5 gives 0x7FF0 > 5. So ROC becomes 2,
            // the guess is 0x20005 and diff is +21.
            if (seq - 0x8000 > s) {
                guessRoc = roc + 1;
                diff = static_cast<int64_t>(s) - seq + 0x10000;
            } else {
                diff = static_cast<int64_t>(s) - seq;
            }
        }
        *guess = (static_cast<uint64_t>(guessRoc) << 16) | s;
        return diff;
    }

    // A delta above 0 is a new highest index. From -127 to 0 the window bit decides, and delta 0
    // tests bit 0, the highest index itself. Below -127 the packet is older than the window.
    err_status_t Check(int64_t delta) const
    {
        if (delta > 0)
            return err_status_ok;
        if (delta + (REPLAY_WINDOW - 1) < 0)
            return err_status_replay_old;
        if (Bit(static_cast<int>(-delta)))
            return err_status_replay_fail;
        return err_status_ok;
    }

    // Expects a delta that passed Check, so -delta stays within 0-127. A new highest index shifts
    // the window by the distance and marks itself at offset 0.
    void Add(int64_t delta)
    {
        if (delta > 0) {
            Shift(delta);
            Set(0);
            index += static_cast<uint64_t>(delta);
        } else {
            Set(static_cast<int>(-delta));
        }
    }
};

}  // namespace

// One SSRC's RTP and RTCP state, kept as a node of the session's singly linked list. The template
// has the same layout but is held apart with ssrc 0.
struct srtp_stream_t {
    uint32_t ssrc = 0;  // host order
    cipher_t* rtp_cipher = nullptr;
    auth_t* rtp_auth = nullptr;
    // The number of tag bytes appended after RTP. It is 0 unless the policy's authentication is
    // HMAC_SHA1 (see TagLen).
    int rtp_tag_len = 0;
    sec_serv_t rtp_services = sec_serv_none;
    cipher_t* rtcp_cipher = nullptr;
    auth_t* rtcp_auth = nullptr;
    int rtcp_tag_len = 0;
    sec_serv_t rtcp_services = sec_serv_none;
    TReplayDb replay;
    // 0 means none, so srtp_set_stream_roc with 0 cancels a pending value.
    uint32_t pending_roc = 0;  // the next packet's roll-over counter when not 0
    // srtp_protect_rtcp raises it before use, so the first packet carries index 1.
    uint32_t rtcp_index = 0;   // the last SRTCP index sent
    TReplayDb rtcp_replay;     // of SRTCP indices (no roll-over)
    // FreeStream deallocates the four objects only where this is true.
    bool owns_crypto = true;   // a template's clone shares the template's ciphers and functions
    srtp_stream_t* next = nullptr;
};

// A session. stream_list holds streams by SSRC, both specific ones and clones of the template. The
// template is never on the list, so FindStream and srtp_remove_stream never reach it.
struct srtp_ctx_t {
    srtp_stream_t* stream_list = nullptr;
    srtp_stream_t* stream_template = nullptr;
};

// ---------------------------------------------------------------- policies and profiles

void crypto_policy_set_aria_cm_128_hmac_sha1_80(crypto_policy_t* p)
{
    *p = {ARIA_128_ICM, 30, HMAC_SHA1, 20, 10, sec_serv_conf_and_auth};
}

// The same values as the ARIA policy above, except that the cipher is AES_128_ICM.
void crypto_policy_set_rtp_default(crypto_policy_t* p)
{
    *p = {AES_128_ICM, 30, HMAC_SHA1, 20, 10, sec_serv_conf_and_auth};
}

// RTCP gets the same policy as RTP.
void crypto_policy_set_rtcp_default(crypto_policy_t* p)
{
    crypto_policy_set_rtp_default(p);
}

namespace {

// Unknown profiles return bad_param and leave *p as it was. The null-cipher profile authenticates
// only, with a cipher key length of 0. Of the four profiles, only the ARIA one passes ValidPolicy
// for RTP.
err_status_t PolicyFromProfile(crypto_policy_t* p, int profile)
{
    switch (profile) {
    case srtp_profile_aes128_cm_sha1_80:
    case srtp_profile_aes128_cm_sha1_32:  // the tag stays 10 bytes, as in the library
        crypto_policy_set_rtp_default(p);
        return err_status_ok;
    case srtp_profile_null_sha1_80:
        *p = {NULL_CIPHER, 0, HMAC_SHA1, 20, 10, sec_serv_auth};
        return err_status_ok;
    case srtp_profile_aria128_cm_sha1_80:
        crypto_policy_set_aria_cm_128_hmac_sha1_80(p);
        return err_status_ok;
    default:
        return err_status_bad_param;
    }
}

bool KnownProfile(int profile)
{
    return profile == srtp_profile_aes128_cm_sha1_80 || profile == srtp_profile_aes128_cm_sha1_32 ||
           profile == srtp_profile_null_sha1_80 || profile == srtp_profile_aria128_cm_sha1_80;
}

}  // namespace

err_status_t crypto_policy_set_from_profile_for_rtp(crypto_policy_t* p, int profile)
{
    return PolicyFromProfile(p, profile);
}

err_status_t crypto_policy_set_from_profile_for_rtcp(crypto_policy_t* p, int profile)
{
    return PolicyFromProfile(p, profile);
}

// Every known profile uses a 16-byte master key and a 14-byte salt, together the 30 cipher key
// bytes of its policy. Unknown profiles give 0.
unsigned int srtp_profile_get_master_key_length(int profile)
{
    return KnownProfile(profile) ? 16 : 0;
}

unsigned int srtp_profile_get_master_salt_length(int profile)
{
    return KnownProfile(profile) ? 14 : 0;
}

// ---------------------------------------------------------------- key derivation

namespace {

// Upper bounds that ValidPolicy and ValidAuth enforce, so the derivation buffer tmp and the
// 20-byte tag buffers always fit.
constexpr int MAX_CIPHER_KEY = 30;
constexpr int MAX_AUTH_KEY = 20;
constexpr int MAX_TAG = 20;

// n keystream bytes of the derivation context for one label, from counter block 0.
err_status_t KdfGenerate(aria_icm_ctx_t* kdf, uint8_t label, uint8_t* key, int n)
{
    // With key derivation rate 0 the index term is zero, so the block holds only the label, at
    // byte 7. Setting it on each call restarts the keystream at counter block 0 for every label.
    uint8_t iv[16] = {};
    iv[7] = label;
    err_status_t st = aria_icm_set_iv(kdf, iv);
    if (st != err_status_ok)
        return st;
    return aria_icm_output(kdf, key, n);
}

// The do-while(0) makes the macro a single statement, so it behaves correctly after an unbraced if
// or before an else.
#define SRTP_DEBUG(...)                   \
    do {                                  \
        if (mod_srtp.on)                  \
            fprintf(stderr, __VA_ARGS__); \
    } while (0)

// A cipher key of the stream: the label's bytes, then, past 16 bytes, the salt's label.
err_status_t CipherKey(aria_icm_ctx_t* kdf, uint8_t keyLabel, uint8_t saltLabel, const char* what, int len,
                       uint8_t* key)
{
    // Example len 30: 30 bytes of the key label are generated, then bytes 16-29 are overwritten
    // with 14 bytes of the salt label, giving 16 key bytes and 14 salt bytes. At len 16 or less no
    // salt is drawn, and len 0 draws nothing.
    err_status_t st = KdfGenerate(kdf, keyLabel, key, len);
    if (st == err_status_ok && len > 16) {
        SRTP_DEBUG("%s: found aria_icm, generating %s\n", mod_srtp.name, what);
        st = KdfGenerate(kdf, saltLabel, key + 16, len - 16);
    }
    return st;
}

}  // namespace

// The derivation of RFC 3711 section 4.3 (key derivation rate 0) with ARIA counter mode as
// the pseudo-random function: labels 0 and 2 (RTP key and salt), 1, 3 and 5 (RTCP), 4. Each
// key goes straight into its cipher or function; none is kept.
err_status_t srtp_stream_aria_init_keys(srtp_stream_t* srtp, const uint8_t* key)
{
    aria_icm_ctx_t kdf;
    uint8_t tmp[MAX_CIPHER_KEY];
    // The whole policy key goes to aria_icm_context_init, so it must hold as many bytes as that
    // function reads. Each label restarts the keystream from block 0, so the order in which labels
    // are drawn changes no key.
    err_status_t st = aria_icm_context_init(&kdf, key);
    if (st == err_status_ok)
        st = CipherKey(&kdf, LABEL_RTP_ENCRYPTION, LABEL_RTP_SALT, "salt", srtp->rtp_cipher->key_len, tmp);
    if (st == err_status_ok)
        st = srtp->rtp_cipher->type->init(srtp->rtp_cipher->state, tmp, direction_any);
    if (st == err_status_ok)
        st = KdfGenerate(&kdf, LABEL_RTP_MSG_AUTH, tmp, srtp->rtp_auth->key_len);
    if (st == err_status_ok)
        st = srtp->rtp_auth->type->init(srtp->rtp_auth->state, tmp, srtp->rtp_auth->key_len);
    if (st == err_status_ok)
        st = CipherKey(&kdf, LABEL_RTCP_ENCRYPTION, LABEL_RTCP_SALT, "rtcp salt", srtp->rtcp_cipher->key_len, tmp);
    if (st == err_status_ok)
        st = srtp->rtcp_cipher->type->init(srtp->rtcp_cipher->state, tmp, direction_any);
    if (st == err_status_ok)
        st = KdfGenerate(&kdf, LABEL_RTCP_MSG_AUTH, tmp, srtp->rtcp_auth->key_len);
    if (st == err_status_ok)
        st = srtp->rtcp_auth->type->init(srtp->rtcp_auth->state, tmp, srtp->rtcp_auth->key_len);
    // Both buffers are cleansed after success and after a failure at any step. Any failing status
    // is turned into init_fail.
    OPENSSL_cleanse(&kdf, sizeof kdf);
    OPENSSL_cleanse(tmp, sizeof tmp);
    return st == err_status_ok ? err_status_ok : err_status_init_fail;
}

// ---------------------------------------------------------------- sessions

namespace {

// NULL_AUTH only bounds the key length; its tag length is ignored, since TagLen gives 0. HMAC_SHA1
// needs a 20-byte key for RTP and 0-20 bytes for RTCP, plus a tag of 4-20 bytes.
bool ValidAuth(const crypto_policy_t& p, bool rtp)
{
    if (p.auth_type == NULL_AUTH)
        return p.auth_key_len >= 0 && p.auth_key_len <= MAX_AUTH_KEY;
    return p.auth_type == HMAC_SHA1 && (rtp ? p.auth_key_len == 20 : p.auth_key_len >= 0 && p.auth_key_len <= 20) &&
           p.auth_tag_len >= 4 && p.auth_tag_len <= MAX_TAG;
}

// What this library runs: ARIA RTP (AES streams are libsrtp2's), keys that fit the derivation.
bool ValidPolicy(const srtp_policy_t& p)
{
    // RTP must be ARIA with 30 key bytes. The RTCP cipher type is not checked here, so an id with
    // no kernel type fails later in crypto_kernel_alloc_cipher.
    return p.key && p.rtp.cipher_type == ARIA_128_ICM && p.rtp.cipher_key_len == 30 && ValidAuth(p.rtp, true) &&
           p.rtcp.cipher_key_len >= 0 && p.rtcp.cipher_key_len <= MAX_CIPHER_KEY && ValidAuth(p.rtcp, false);
}

int TagLen(const crypto_policy_t& p)
{
    return p.auth_type == HMAC_SHA1 ? p.auth_tag_len : 0;
}

// Members still null, as after a failed srtp_add_stream, are skipped. A clone frees only itself
// and leaves the shared objects to the template.
void FreeStream(srtp_stream_t* s)
{
    if (s->owns_crypto) {
        if (s->rtp_cipher)
            s->rtp_cipher->type->dealloc(s->rtp_cipher);
        if (s->rtp_auth)
            s->rtp_auth->type->dealloc(s->rtp_auth);
        if (s->rtcp_cipher)
            s->rtcp_cipher->type->dealloc(s->rtcp_cipher);
        if (s->rtcp_auth)
            s->rtcp_auth->type->dealloc(s->rtcp_auth);
    }
    delete s;
}

// A linear search over the list, comparing SSRCs in host order. The template is not on the list.
srtp_stream_t* FindStream(srtp_ctx_t* ctx, uint32_t ssrc)
{
    for (srtp_stream_t* s = ctx->stream_list; s; s = s->next)
        if (s->ssrc == ssrc)
            return s;
    return nullptr;
}

// The template's stream for a new SSRC, at the head of the list.
err_status_t CloneTemplate(srtp_ctx_t* ctx, uint32_t ssrc, srtp_stream_t** out)
{
    // Precondition: the session has a template. The clone shares the template's ciphers and
    // authentication functions, so all clones use the same session keys. Its replay windows, SRTCP
    // index and pending ROC start from the defaults.
    const srtp_stream_t& t = *ctx->stream_template;
    auto* s = new (std::nothrow) srtp_stream_t;
    if (!s)
        return err_status_alloc_fail;
    s->ssrc = ssrc;
    s->rtp_cipher = t.rtp_cipher;
    s->rtp_auth = t.rtp_auth;
    s->rtp_tag_len = t.rtp_tag_len;
    s->rtp_services = t.rtp_services;
    s->rtcp_cipher = t.rtcp_cipher;
    s->rtcp_auth = t.rtcp_auth;
    s->rtcp_tag_len = t.rtcp_tag_len;
    s->rtcp_services = t.rtcp_services;
    s->owns_crypto = false;
    // Pushed at the head, so the next FindStream for this SSRC finds it on the first step.
    s->next = ctx->stream_list;
    ctx->stream_list = s;
    *out = s;
    return err_status_ok;
}

}  // namespace

// Resets every per-stream counter and window before deriving keys. For a template, srtp_add_stream
// later overwrites ssrc with 0.
err_status_t srtp_stream_init(srtp_stream_t* srtp, const srtp_policy_t* p)
{
    srtp->ssrc = p->ssrc.value;
    srtp->rtp_tag_len = TagLen(p->rtp);
    srtp->rtp_services = p->rtp.sec_serv;
    srtp->rtcp_tag_len = TagLen(p->rtcp);
    srtp->rtcp_services = p->rtcp.sec_serv;
    srtp->replay = TReplayDb{};
    srtp->pending_roc = 0;
    srtp->rtcp_index = 0;
    srtp->rtcp_replay = TReplayDb{};
    return srtp_stream_aria_init_keys(srtp, p->key);
}

err_status_t srtp_add_stream(srtp_t session, const srtp_policy_t* policy)
{
    if (!session || !policy || !ValidPolicy(*policy))
        return err_status_bad_param;
    // A session holds one template: any-inbound and any-outbound share the single slot, so a
    // second one of either kind is refused, as is a second stream for the same SSRC.
    switch (policy->ssrc.type) {
    case ssrc_specific:
        if (FindStream(session, policy->ssrc.value))
            return err_status_bad_param;
        break;
    case ssrc_any_inbound:
    case ssrc_any_outbound:
        if (session->stream_template)
            return err_status_bad_param;
        break;
    default:
        return err_status_bad_param;
    }
    auto* s = new (std::nothrow) srtp_stream_t;
    if (!s)
        return err_status_alloc_fail;
    const crypto_policy_t &rtp = policy->rtp, &rtcp = policy->rtcp;
    // The four objects are allocated in order, and the first failure stops the chain. FreeStream
    // then releases whatever was allocated; the stream is linked only after every step succeeded.
    err_status_t st = crypto_kernel_alloc_cipher(rtp.cipher_type, &s->rtp_cipher, rtp.cipher_key_len);
    if (st == err_status_ok)
        st = crypto_kernel_alloc_auth(rtp.auth_type, &s->rtp_auth, rtp.auth_key_len, TagLen(rtp));
    if (st == err_status_ok)
        st = crypto_kernel_alloc_cipher(rtcp.cipher_type, &s->rtcp_cipher, rtcp.cipher_key_len);
    if (st == err_status_ok)
        st = crypto_kernel_alloc_auth(rtcp.auth_type, &s->rtcp_auth, rtcp.auth_key_len, TagLen(rtcp));
    if (st == err_status_ok)
        st = srtp_stream_init(s, policy);
    if (st != err_status_ok) {
        FreeStream(s);
        return st;
    }
    if (policy->ssrc.type == ssrc_specific) {
        s->next = session->stream_list;
        session->stream_list = s;
    } else {
        s->ssrc = 0;
        session->stream_template = s;
    }
    return err_status_ok;
}

// Adds each policy of the next chain in turn. On the first failure the half-built session is freed
// and *session is not written. A null policy gives a session with no streams.
err_status_t srtp_create(srtp_t* session, const srtp_policy_t* policy)
{
    if (!session)
        return err_status_bad_param;
    auto* ctx = new (std::nothrow) srtp_ctx_t;
    if (!ctx)
        return err_status_alloc_fail;
    for (const srtp_policy_t* p = policy; p; p = p->next) {
        if (err_status_t st = srtp_add_stream(ctx, p); st != err_status_ok) {
            srtp_dealloc(ctx);
            return st;
        }
    }
    *session = ctx;
    return err_status_ok;
}

err_status_t srtp_dealloc(srtp_t session)
{
    if (!session)
        return err_status_bad_param;
    // Each node is unlinked before it is freed, so the loop never reads a freed next pointer.
    while (srtp_stream_t* s = session->stream_list) {
        session->stream_list = s->next;
        FreeStream(s);
    }
    if (session->stream_template)
        FreeStream(session->stream_template);
    delete session;
    return err_status_ok;
}

err_status_t srtp_remove_stream(srtp_t session, uint32_t ssrc)
{
    if (!session)
        return err_status_bad_param;
    // Walking the address of each link lets the head and inner nodes be unlinked the same way.
    // Removing a clone frees only the clone.
    for (srtp_stream_t** link = &session->stream_list; *link; link = &(*link)->next) {
        if ((*link)->ssrc == ssrc) {
            srtp_stream_t* s = *link;
            *link = s->next;
            FreeStream(s);
            return err_status_ok;
        }
    }
    return err_status_no_ctx;
}

// ---------------------------------------------------------------- protect and unprotect

namespace {

// Where the payload starts (after CSRCs and a header extension), or -1 when the packet is too
// short for its header.
int PayloadOffset(const uint8_t* p, int len)
{
    if (len < RTP_HEADER)
        return -1;
    // Example: p[0] = 0x91 has CC 1 and the extension bit, so off = 16. The 4-byte extension
    // header must fit, and its length of 2 at bytes 18-19 gives off = 16 + 4 + 8 = 28. An off
    // equal to len means an empty payload.
    int off = RTP_HEADER + 4 * (p[0] & 0x0F);
    if (p[0] & 0x10) {
        if (len < off + 4)
            return -1;
        off += 4 + 4 * ((p[off + 2] << 8) | p[off + 3]);
    }
    return off <= len ? off : -1;
}

// bytes 0-3 zero, 4-7 the SSRC as carried, 8-13 the 48-bit index, 14-15 zero.
void RtpIv(const uint8_t* hdr, uint64_t index, uint8_t* iv)
{
    memset(iv, 0, 16);
    memcpy(iv + 4, hdr + 8, 4);
    // index << 16 places the 48-bit index big-endian in bytes 8-13. Example index 0x1FFF0: bytes
    // 8-15 become 00 00 00 01 FF F0 00 00.
    const uint64_t shifted = index << 16;
    for (int i = 0; i < 8; ++i)
        iv[8 + i] = static_cast<uint8_t>(shifted >> (8 * (7 - i)));
}

// The authentication function over the bytes and, for RTP, the roll-over counter.
bool Tag(auth_t* a, const uint8_t* p, int len, const uint8_t* tail, int tailLen, int tagLen, uint8_t* out)
{
    // Stops at the first failing step. compute appends tail to the data and writes tagLen bytes to
    // out.
    return a->type->start(a->state) == err_status_ok && a->type->update(a->state, p, len) == err_status_ok &&
           a->type->compute(a->state, tail, tailLen, tagLen, out) == err_status_ok;
}

bool RtpTag(srtp_stream_t& s, const uint8_t* p, int len, uint64_t index, uint8_t* out)
{
    // The tail is the roll-over counter, the index's top 32 bits, in network order.
    const uint32_t roc = htonl(static_cast<uint32_t>(index >> 16));
    return Tag(s.rtp_auth, p, len, reinterpret_cast<const uint8_t*>(&roc), 4, s.rtp_tag_len, out);
}

// The keystream over the bytes with the vector set first.
err_status_t Crypt(cipher_t* c, const uint8_t* iv, uint8_t* p, int len, bool encrypt)
{
    // The cipher works in place on p, with the length passed as unsigned. Any cipher failure is
    // reported as cipher_fail.
    if (c->type->set_iv(c->state, iv) != err_status_ok)
        return err_status_cipher_fail;
    unsigned int n = static_cast<unsigned int>(len);
    const err_status_t st = (encrypt ? c->type->encrypt : c->type->decrypt)(c->state, p, &n);
    return st == err_status_ok ? err_status_ok : err_status_cipher_fail;
}

uint32_t SsrcOf(const uint8_t* p)
{
    // The SSRC at bytes 8-11, read big-endian into host order to match srtp_stream_t::ssrc.
    return (static_cast<uint32_t>(p[8]) << 24) | (p[9] << 16) | (p[10] << 8) | p[11];
}

// The packet's index and its distance from the highest seen; a pending roll-over counter
// places the packet outright (and the window starts again there once it is accepted).
err_status_t EstimateIndex(srtp_stream_t& s, const uint8_t* p, uint64_t* index, int64_t* delta)
{
    const uint16_t seq = static_cast<uint16_t>((p[2] << 8) | p[3]);
    // A pending ROC skips the replay check. The delta of 0 is not used by AcceptIndex, which
    // resets the window instead.
    if (s.pending_roc) {
        *index = (static_cast<uint64_t>(s.pending_roc) << 16) | seq;
        *delta = 0;
        return err_status_ok;
    }
    *delta = s.replay.Estimate(seq, index);
    return s.replay.Check(*delta);
}

void AcceptIndex(srtp_stream_t& s, uint64_t index, int64_t delta)
{
    // The pending value is used once: the window restarts with only this index marked.
    if (s.pending_roc) {
        s.pending_roc = 0;
        s.replay = TReplayDb{};
        s.replay.index = index;
        s.replay.Set(0);
        return;
    }
    s.replay.Add(delta);
}

}  // namespace

// The sender keeps the same replay window as a receiver. Protecting a sequence number already
// used, or one more than 127 behind the highest, fails with a replay status. The caller's buffer
// must have room for rtp_tag_len bytes after len.
err_status_t srtp_protect(srtp_t ctx, void* rtp_hdr, int* len_ptr)
{
    if (!ctx || !rtp_hdr || !len_ptr)
        return err_status_bad_param;
    auto* p = static_cast<uint8_t*>(rtp_hdr);
    const int len = *len_ptr;
    const int off = PayloadOffset(p, len);
    if (off < 0)
        return err_status_bad_param;
    // An unknown SSRC gets a clone of the template, if there is one, before anything else.
    srtp_stream_t* s = FindStream(ctx, SsrcOf(p));
    if (!s) {
        if (!ctx->stream_template)
            return err_status_no_ctx;
        if (err_status_t st = CloneTemplate(ctx, SsrcOf(p), &s); st != err_status_ok)
            return st;
    }
    uint64_t index;
    int64_t delta;
    if (err_status_t st = EstimateIndex(*s, p, &index, &delta); st != err_status_ok)
        return st;
    AcceptIndex(*s, index, delta);

    // Only the payload is encrypted; header, CSRCs and extension stay in clear. The tag then
    // covers the header and the encrypted payload.
    if (s->rtp_services & sec_serv_conf) {
        uint8_t iv[16];
        RtpIv(p, index, iv);
        if (err_status_t st = Crypt(s->rtp_cipher, iv, p + off, len - off, true); st != err_status_ok)
            return st;
    }
    // With null authentication the tag length is 0, so nothing is appended and *len_ptr stays len.
    const bool auth = (s->rtp_services & sec_serv_auth) && s->rtp_tag_len > 0;
    if (auth && !RtpTag(*s, p, len, index, p + len))
        return err_status_auth_fail;
    *len_ptr = len + (auth ? s->rtp_tag_len : 0);
    return err_status_ok;
}

// The tag is checked before decryption and before the window moves. A packet that fails
// authentication therefore changes neither its bytes, the stream, nor the session.
err_status_t srtp_unprotect(srtp_t ctx, void* srtp_hdr, int* len_ptr)
{
    if (!ctx || !srtp_hdr || !len_ptr || *len_ptr < RTP_HEADER)
        return err_status_bad_param;
    auto* p = static_cast<uint8_t*>(srtp_hdr);
    srtp_stream_t* s = FindStream(ctx, SsrcOf(p));
    const bool provisional = !s;
    if (provisional) {
        // a new SSRC is checked with the template's keys before it gets a stream
        if (!ctx->stream_template)
            return err_status_no_ctx;
        s = ctx->stream_template;
    }
    const int tagLen = s->rtp_tag_len;
    // len excludes the tag. A packet shorter than its header plus the tag makes PayloadOffset
    // fail.
    const int len = *len_ptr - tagLen;
    const int off = PayloadOffset(p, len);
    if (off < 0)
        return err_status_bad_param;
    uint64_t index;
    int64_t delta;
    // An SSRC with no stream is placed in an empty window with no replay check. Index 0 means ROC
    // 0, so the index is the sequence number and delta equals it. Example seq 0x1234: index
    // 0x1234, and the new stream's window later starts there.
    if (provisional) {
        TReplayDb fresh;
        delta = fresh.Estimate(static_cast<uint16_t>((p[2] << 8) | p[3]), &index);
    } else if (err_status_t st = EstimateIndex(*s, p, &index, &delta); st != err_status_ok) {
        return st;
    }

    if ((s->rtp_services & sec_serv_auth) && tagLen > 0) {
        uint8_t tag[MAX_TAG];
        // CRYPTO_memcmp compares all tagLen bytes whatever they hold, so its timing does not show
        // where a mismatch lies.
        if (!RtpTag(*s, p, len, index, tag) || CRYPTO_memcmp(tag, p + len, static_cast<size_t>(tagLen)) != 0)
            return err_status_auth_fail;
    }
    if (s->rtp_services & sec_serv_conf) {
        uint8_t iv[16];
        RtpIv(p, index, iv);
        if (err_status_t st = Crypt(s->rtp_cipher, iv, p + off, len - off, false); st != err_status_ok)
            return st;
    }
    // Only an authenticated, decrypted packet from a new SSRC creates its stream.
    if (provisional)
        if (err_status_t st = CloneTemplate(ctx, SsrcOf(p), &s); st != err_status_ok)
            return st;
    // Accepted last, so a failed authentication or decryption leaves the window unchanged.
    AcceptIndex(*s, index, delta);
    *len_ptr = len;
    return err_status_ok;
}

// ---------------------------------------------------------------- SRTCP

namespace {

// RTCP_HEADER is the 8 bytes left in clear: the RTCP header and the sender SSRC. The E bit is the
// top bit of the 4-byte trailer.
constexpr int RTCP_HEADER = 8;
constexpr uint32_t SRTCP_E_BIT = 0x80000000u;

// bytes 0-3 zero, 4-7 the SSRC, 8-11 the index >> 16, 12-15 the index << 16 (big-endian).
void RtcpIv(const uint8_t* hdr, uint32_t index, uint8_t* iv)
{
    memset(iv, 0, 16);
    memcpy(iv + 4, hdr + 4, 4);
    // Together these put the 31-bit index big-endian in bytes 10-13. Example index 0x12345: bytes
    // 8-11 become 00 00 00 01 and bytes 12-15 become 23 45 00 00.
    const uint32_t hi = index >> 16, lo = index << 16;
    for (int i = 0; i < 4; ++i) {
        iv[8 + i] = static_cast<uint8_t>(hi >> (24 - 8 * i));
        iv[12 + i] = static_cast<uint8_t>(lo >> (24 - 8 * i));
    }
}

uint32_t RtcpSsrcOf(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[4]) << 24) | (p[5] << 16) | (p[6] << 8) | p[7];
}

// The bytes after the 8-byte header through the stream's RTCP cipher, whatever its type.
err_status_t RtcpCipher(srtp_stream_t& s, uint8_t* p, int len, uint32_t index, bool encrypt)
{
    uint8_t iv[16];
    RtcpIv(p, index, iv);
    return Crypt(s.rtcp_cipher, iv, p + RTCP_HEADER, len - RTCP_HEADER, encrypt);
}

}  // namespace

// Appends a 4-byte trailer holding the E bit and the index, then the tag. The caller's buffer
// therefore needs 4 + rtcp_tag_len spare bytes after len. The tag covers the packet and the
// trailer.
err_status_t srtp_protect_rtcp(srtp_t ctx, void* rtcp_hdr, int* len_ptr)
{
    if (!ctx || !rtcp_hdr || !len_ptr || *len_ptr < RTCP_HEADER)
        return err_status_bad_param;
    auto* p = static_cast<uint8_t*>(rtcp_hdr);
    srtp_stream_t* s = FindStream(ctx, RtcpSsrcOf(p));
    if (!s) {
        if (!ctx->stream_template)
            return err_status_no_ctx;
        if (err_status_t st = CloneTemplate(ctx, RtcpSsrcOf(p), &s); st != err_status_ok)
            return st;
    }
    // The index has 31 bits beside the E bit. Once 0x7FFFFFFF has been sent no new index remains,
    // so the stream refuses further packets.
    if (s->rtcp_index >= 0x7FFFFFFFu)
        return err_status_key_expired;
    const bool conf = (s->rtcp_services & sec_serv_conf) != 0;
    // Incremented before use, so the first packet carries index 1 and no index repeats within a
    // stream.
    const uint32_t index = ++s->rtcp_index;
    const int len = *len_ptr;
    if (conf)
        if (err_status_t st = RtcpCipher(*s, p, len, index, true); st != err_status_ok)
            return st;
    const uint32_t trailer = htonl(index | (conf ? SRTCP_E_BIT : 0));
    memcpy(p + len, &trailer, 4);
    int tag = 0;
    if ((s->rtcp_services & sec_serv_auth) && s->rtcp_tag_len > 0) {
        if (!Tag(s->rtcp_auth, p, len + 4, nullptr, 0, s->rtcp_tag_len, p + len + 4))
            return err_status_auth_fail;
        tag = s->rtcp_tag_len;
    }
    *len_ptr = len + 4 + tag;
    return err_status_ok;
}

// Strips the trailer and tag, then checks replay and the tag before decrypting. Only after that
// does the window move or a new SSRC get its stream.
err_status_t srtp_unprotect_rtcp(srtp_t ctx, void* srtcp_hdr, int* len_ptr)
{
    if (!ctx || !srtcp_hdr || !len_ptr || *len_ptr < RTCP_HEADER)
        return err_status_bad_param;
    auto* p = static_cast<uint8_t*>(srtcp_hdr);
    srtp_stream_t* s = FindStream(ctx, RtcpSsrcOf(p));
    const bool provisional = !s;
    if (provisional) {
        if (!ctx->stream_template)
            return err_status_no_ctx;
        s = ctx->stream_template;
    }
    const int tagLen = s->rtcp_tag_len;
    const int len = *len_ptr - tagLen - 4;  // without the trailer
    // The tag and trailer must leave at least the 8-byte header.
    if (len < RTCP_HEADER)
        return err_status_bad_param;
    uint32_t trailer;
    memcpy(&trailer, p + len, 4);
    trailer = ntohl(trailer);
    const uint32_t index = trailer & 0x7FFFFFFFu;
    const bool conf = (s->rtcp_services & sec_serv_conf) != 0;
    // A packet whose E bit disagrees with the stream's confidentiality setting is refused with
    // cant_check before any other check.
    if (((trailer & SRTCP_E_BIT) != 0) != conf)
        return err_status_cant_check;
    const TReplayDb fresh;
    const TReplayDb& db = provisional ? fresh : s->rtcp_replay;
    // SRTCP carries its index, so no roll-over estimate is needed: delta is the distance from the
    // highest index seen. For a new SSRC the window is empty, so any index passes.
    const int64_t delta = static_cast<int64_t>(index) - static_cast<int64_t>(db.index);
    if (err_status_t st = db.Check(delta); st != err_status_ok)
        return st;
    if ((s->rtcp_services & sec_serv_auth) && tagLen > 0) {
        uint8_t tag[MAX_TAG];
        if (!Tag(s->rtcp_auth, p, len + 4, nullptr, 0, tagLen, tag) ||
            CRYPTO_memcmp(tag, p + len + 4, static_cast<size_t>(tagLen)) != 0)
            return err_status_auth_fail;
    }
    if (conf)
        if (err_status_t st = RtcpCipher(*s, p, len, index, false); st != err_status_ok)
            return st;
    if (provisional)
        if (err_status_t st = CloneTemplate(ctx, RtcpSsrcOf(p), &s); st != err_status_ok)
            return st;
    s->rtcp_replay.Add(delta);
    *len_ptr = len;
    return err_status_ok;
}

// Only streams on the list can be given a ROC, never the template. The value applies to the next
// packet protected or unprotected for that SSRC, and 0 cancels a pending one.
err_status_t srtp_set_stream_roc(srtp_t ctx, uint32_t ssrc, uint32_t roc)
{
    if (!ctx)
        return err_status_bad_param;
    srtp_stream_t* s = FindStream(ctx, ssrc);
    if (!s)
        return err_status_no_ctx;
    s->pending_roc = roc;
    return err_status_ok;
}

}  // namespace srtp_aria
