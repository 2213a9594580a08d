// ARIA SRTP streams against an independent computation: OpenSSL's ARIA-128-CTR as the key
// derivation's PRF and as the keystream, OpenSSL's HMAC-SHA1 for the tag.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "oracle.h"
#include "srtp_aria.h"

using namespace srtp_aria;

namespace {

constexpr uint32_t kSsrc = 0x11223344;

// The derivation of RFC 3711 done by OpenSSL: n bytes of ARIA-CTR under the master key from
// the master salt (two zero bytes appended) with the label on byte 7.
Bytes Kdf(const Bytes& master, uint8_t label, size_t n)
{
    uint8_t ctr[16] = {};
    memcpy(ctr, master.data() + 16, 14);
    ctr[7] ^= label;
    return OsslAriaCtrStream(master.data(), ctr, n);
}

Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A 12-byte header and a payload.
Bytes RtpPacket(uint16_t seq, const Bytes& payload, uint32_t ssrc = kSsrc)
{
    Bytes p = {0x80, 0x00, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0x01, 0x40,
               static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16), static_cast<uint8_t>(ssrc >> 8),
               static_cast<uint8_t>(ssrc)};
    return Cat(p, payload);
}

// The protected packet computed independently for the packet index: the session keys of
// labels 0, 2 and 1 are seen only through the keystream and the tag they give.
Bytes ExpectedSrtp(const Bytes& master, const Bytes& clear, uint64_t index)
{
    const Bytes encKey = Kdf(master, 0, 16), salt = Kdf(master, 2, 14), authKey = Kdf(master, 1, 20);
    uint8_t ctr[16] = {};
    memcpy(ctr, salt.data(), 14);
    for (int i = 0; i < 4; ++i)
        ctr[4 + i] ^= clear[8 + i];
    for (int i = 0; i < 6; ++i)
        ctr[8 + i] ^= static_cast<uint8_t>(index >> (8 * (5 - i)));
    const Bytes ks = OsslAriaCtrStream(encKey.data(), ctr, clear.size() - 12);
    Bytes out = clear;
    for (size_t i = 12; i < out.size(); ++i)
        out[i] ^= ks[i - 12];
    const uint32_t roc = htonl(static_cast<uint32_t>(index >> 16));
    Bytes mac = OsslHmacSha1(authKey, Cat(out, Bytes(reinterpret_cast<const uint8_t*>(&roc),
                                                     reinterpret_cast<const uint8_t*>(&roc) + 4)));
    mac.resize(10);
    return Cat(out, mac);
}

// An ARIA policy for one SSRC (or a template), the RTCP cipher ARIA unless told.
srtp_policy_t Policy(const Bytes& master, uint32_t ssrc = kSsrc, ssrc_type_t type = ssrc_specific,
                     sec_serv_t services = sec_serv_conf_and_auth,
                     void (*rtcp)(crypto_policy_t*) = crypto_policy_set_aria_cm_128_hmac_sha1_80)
{
    srtp_policy_t p{};
    crypto_policy_set_aria_cm_128_hmac_sha1_80(&p.rtp);
    p.rtp.sec_serv = services;
    rtcp(&p.rtcp);
    p.ssrc = {type, ssrc};
    p.key = master.data();
    return p;
}

struct Session {
    srtp_t s = nullptr;
    Session(const Bytes& master, sec_serv_t services = sec_serv_conf_and_auth, uint32_t ssrc = kSsrc,
            void (*rtcp)(crypto_policy_t*) = crypto_policy_set_aria_cm_128_hmac_sha1_80)
    {
        const srtp_policy_t p = Policy(master, ssrc, ssrc_specific, services, rtcp);
        EXPECT_EQ(srtp_create(&s, &p), err_status_ok);
    }
    explicit Session(const srtp_policy_t& p) { EXPECT_EQ(srtp_create(&s, &p), err_status_ok); }
    ~Session() { srtp_dealloc(s); }
    // protect into a copy with room for the tag
    Bytes Protect(const Bytes& clear, err_status_t want = err_status_ok)
    {
        Bytes b = clear;
        b.resize(clear.size() + 10);
        int len = static_cast<int>(clear.size());
        EXPECT_EQ(srtp_protect(s, b.data(), &len), want);
        b.resize(static_cast<size_t>(len));
        return b;
    }
    err_status_t Unprotect(Bytes& b)
    {
        int len = static_cast<int>(b.size());
        err_status_t st = srtp_unprotect(s, b.data(), &len);
        if (st == err_status_ok)
            b.resize(static_cast<size_t>(len));
        return st;
    }
};

struct AriaSrtp : ::testing::Test {
    std::mt19937 rng{4242};
    Bytes master = RandomBytes(rng, 30);
};

TEST_F(AriaSrtp, ProtectedPacketsMatchAcrossTheSequenceWrap)
{
    // 20-ms G.711: 182 bytes protected. The roll-over counter enters the vector and the tag.
    Session s(master);
    uint64_t index = 65533;
    for (int i = 0; i < 6; ++i, ++index) {
        const Bytes clear = RtpPacket(static_cast<uint16_t>(index), RandomBytes(rng, 160));
        const Bytes got = s.Protect(clear);
        ASSERT_EQ(got.size(), 182u);
        EXPECT_EQ(got, ExpectedSrtp(master, clear, index)) << "index " << index;
    }
}

TEST_F(AriaSrtp, ProtectThenUnprotectGivesThePacketBack)
{
    Session tx(master), rx(master), rxConfOnly(master, sec_serv_conf);
    for (uint16_t seq = 100; seq < 140; ++seq) {
        const Bytes clear = RtpPacket(seq, RandomBytes(rng, 1 + rng() % 300));
        Bytes a = tx.Protect(clear), b = a;
        ASSERT_EQ(rx.Unprotect(a), err_status_ok);
        EXPECT_EQ(a, clear);
        ASSERT_EQ(rxConfOnly.Unprotect(b), err_status_ok);
        EXPECT_EQ(b, clear);  // the tag is removed unverified
    }
}

TEST_F(AriaSrtp, WrongKeyIsNoiseWithoutAuthenticationAndFailsWithIt)
{
    Session tx(master);
    Bytes other = master;
    other[3] ^= 1;
    Session rxConfOnly(other, sec_serv_conf), rxAuth(other);
    const Bytes clear = RtpPacket(7, Bytes(160, 0xFF));
    Bytes a = tx.Protect(clear), b = a;
    ASSERT_EQ(rxConfOnly.Unprotect(a), err_status_ok);
    ASSERT_EQ(a.size(), 172u);
    EXPECT_NE(a, clear);
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 12), Bytes(clear.begin(), clear.begin() + 12));
    EXPECT_EQ(rxAuth.Unprotect(b), err_status_auth_fail);
}

TEST_F(AriaSrtp, ReplayWindow)
{
    Session tx(master), rx(master, sec_serv_conf);
    std::vector<Bytes> sent;
    for (int seq = 0; seq < 200; ++seq)
        sent.push_back(tx.Protect(RtpPacket(static_cast<uint16_t>(seq), Bytes(20, 1))));
    Bytes first = sent[0], again = sent[0];
    ASSERT_EQ(rx.Unprotect(first), err_status_ok);
    EXPECT_EQ(rx.Unprotect(again), err_status_replay_fail);
    Bytes late = sent[199];
    ASSERT_EQ(rx.Unprotect(late), err_status_ok);
    Bytes old = sent[50], inWindow = sent[100], inWindowAgain = sent[100];
    EXPECT_EQ(rx.Unprotect(old), err_status_replay_old);  // 149 behind
    EXPECT_EQ(rx.Unprotect(inWindow), err_status_ok);     // late but new
    EXPECT_EQ(rx.Unprotect(inWindowAgain), err_status_replay_fail);
    // the sender refuses to protect an index twice
    tx.Protect(RtpPacket(5, Bytes(20, 1)), err_status_replay_old);
}

TEST_F(AriaSrtp, ALateReceiverStartsAtTheRolloverCounterItIsGiven)
{
    Session tx(master);
    std::vector<Bytes> clear, sent;
    for (uint32_t i = 0; i < 40; ++i) {  // sequence numbers 65520 .. 65535, 0 .. 23
        clear.push_back(RtpPacket(static_cast<uint16_t>(65520 + i), RandomBytes(rng, 40)));
        sent.push_back(tx.Protect(clear.back()));
    }
    Session late(master, sec_serv_conf), told(master, sec_serv_conf);
    ASSERT_EQ(srtp_set_stream_roc(told.s, kSsrc, 1), err_status_ok);
    EXPECT_EQ(srtp_set_stream_roc(told.s, 99, 1), err_status_no_ctx);
    for (int i = 30; i < 40; ++i) {
        Bytes a = sent[i], b = sent[i];
        ASSERT_EQ(late.Unprotect(a), err_status_ok);
        ASSERT_EQ(told.Unprotect(b), err_status_ok);
        EXPECT_NE(a, clear[i]) << "without the counter the joiner guesses 0";
        EXPECT_EQ(b, clear[i]);
    }
    Bytes again = sent[35];
    EXPECT_EQ(told.Unprotect(again), err_status_replay_fail);
}

TEST_F(AriaSrtp, OtherSsrcHasNoContext)
{
    Session tx(master, sec_serv_conf_and_auth, 99), rx(master);
    Bytes p = tx.Protect(RtpPacket(1, Bytes(20, 2), 99));
    EXPECT_EQ(rx.Unprotect(p), err_status_no_ctx);
}

// A sender report of the SSRC: 8-byte header, then 20 bytes.
Bytes RtcpPacket(std::mt19937& rng)
{
    Bytes p = {0x80, 200, 0x00, 0x06, 0x11, 0x22, 0x33, 0x44};
    return Cat(p, RandomBytes(rng, 20));
}

TEST_F(AriaSrtp, SrtcpMatchesTheIndependentComputationWithEitherRtcpCipher)
{
    // The RTCP keys come from the ARIA derivation (labels 3, 5, 4) whatever the RTCP cipher;
    // the AES default then runs AES-128 counter mode on them.
    struct Case {
        const char* name;
        void (*policy)(crypto_policy_t*);
        const EVP_CIPHER* (*ctr)();
    } cases[] = {
        {"ARIA", crypto_policy_set_aria_cm_128_hmac_sha1_80, EVP_aria_128_ctr},
        {"AES default", crypto_policy_set_rtcp_default, EVP_aes_128_ctr},
    };
    for (const Case& c : cases) {
        Session tx(master, sec_serv_conf_and_auth, kSsrc, c.policy), rx(master, sec_serv_conf_and_auth, kSsrc, c.policy);
        const Bytes encKey = Kdf(master, 3, 16), salt = Kdf(master, 5, 14), authKey = Kdf(master, 4, 20);
        for (uint32_t index = 1; index <= 3; ++index) {
            const Bytes clear = RtcpPacket(rng);
            Bytes b = clear;
            b.resize(clear.size() + 14);
            int len = static_cast<int>(clear.size());
            ASSERT_EQ(srtp_protect_rtcp(tx.s, b.data(), &len), err_status_ok) << c.name;
            ASSERT_EQ(len, static_cast<int>(clear.size()) + 14);
            b.resize(static_cast<size_t>(len));

            // bytes 4-7 the SSRC, 8-11 index >> 16, 12-15 index << 16, over the salt
            uint8_t ctr[16] = {};
            memcpy(ctr, salt.data(), 14);
            for (int i = 0; i < 4; ++i) {
                ctr[4 + i] ^= clear[4 + i];
                ctr[8 + i] ^= static_cast<uint8_t>((index >> 16) >> (24 - 8 * i));
                ctr[12 + i] ^= static_cast<uint8_t>((index << 16) >> (24 - 8 * i));
            }
            const Bytes ks = OsslAria(c.ctr(), encKey.data(), ctr, Bytes(clear.size() - 8, 0));
            Bytes want = clear;
            for (size_t i = 8; i < want.size(); ++i)
                want[i] ^= ks[i - 8];
            want = Cat(want, Bytes{static_cast<uint8_t>(0x80 | (index >> 24)), static_cast<uint8_t>(index >> 16),
                                   static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)});
            Bytes mac = OsslHmacSha1(authKey, want);
            mac.resize(10);
            EXPECT_EQ(b, Cat(want, mac)) << c.name << " index " << index;

            Bytes again = b;
            len = static_cast<int>(b.size());
            ASSERT_EQ(srtp_unprotect_rtcp(rx.s, b.data(), &len), err_status_ok) << c.name;
            b.resize(static_cast<size_t>(len));
            EXPECT_EQ(b, clear);
            len = static_cast<int>(again.size());
            EXPECT_EQ(srtp_unprotect_rtcp(rx.s, again.data(), &len), err_status_replay_fail);
        }
    }
}

TEST(AriaSrtpPolicy, CreateRefusesWhatItDoesNotRun)
{
    const Bytes master(30, 3);
    const srtp_policy_t good = Policy(master, 1, ssrc_specific, sec_serv_conf_and_auth, crypto_policy_set_rtcp_default);
    struct Case {
        const char* name;
        void (*change)(srtp_policy_t*);
        err_status_t want;
    } cases[] = {
        {"ARIA RTP, AES RTCP", [](srtp_policy_t*) {}, err_status_ok},
        {"null RTCP cipher",
         [](srtp_policy_t* p) {
             p->rtcp.cipher_type = NULL_CIPHER;
             p->rtcp.cipher_key_len = 0;
         },
         err_status_ok},
        {"AES RTP (libsrtp2's)", [](srtp_policy_t* p) { crypto_policy_set_rtp_default(&p->rtp); }, err_status_bad_param},
        {"undefined SSRC", [](srtp_policy_t* p) { p->ssrc.type = ssrc_undefined; }, err_status_bad_param},
        {"no key", [](srtp_policy_t* p) { p->key = nullptr; }, err_status_bad_param},
        {"RTCP key past the derivation", [](srtp_policy_t* p) { p->rtcp.cipher_key_len = 31; }, err_status_bad_param},
        {"RTCP tag of 21 bytes", [](srtp_policy_t* p) { p->rtcp.auth_tag_len = 21; }, err_status_bad_param},
        {"RTCP cipher not registered", [](srtp_policy_t* p) { p->rtcp.cipher_type = 9; }, err_status_fail},
        {"RTCP AES with a short key", [](srtp_policy_t* p) { p->rtcp.cipher_key_len = 16; }, err_status_bad_param},
        {"RTCP on CBC (no direction at set-up)",
         [](srtp_policy_t* p) {
             p->rtcp.cipher_type = AES_128_CBC;
             p->rtcp.cipher_key_len = 16;
         },
         err_status_init_fail},
    };
    for (const Case& c : cases) {
        srtp_policy_t p = good;
        c.change(&p);
        srtp_t s = nullptr;
        EXPECT_EQ(srtp_create(&s, &p), c.want) << c.name;
        if (c.want == err_status_ok)
            srtp_dealloc(s);
        // the same policy behind a good one: the whole list is refused and nothing is kept
        srtp_policy_t first = Policy(master, 2);
        first.next = &p;
        s = nullptr;
        EXPECT_EQ(srtp_create(&s, &first), c.want) << c.name << " second in the list";
        if (c.want == err_status_ok)
            srtp_dealloc(s);
    }
}

// ---------------------------------------------------------------- several streams

TEST_F(AriaSrtp, TwoSsrcsInOneSessionEachWithItsKey)
{
    const Bytes master2 = RandomBytes(rng, 30);
    srtp_policy_t second = Policy(master2, 0x55667788);
    srtp_policy_t first = Policy(master, kSsrc, ssrc_specific, sec_serv_conf_and_auth);
    first.next = &second;
    Session both(first);
    for (uint16_t seq = 1; seq <= 5; ++seq) {
        const Bytes clear1 = RtpPacket(seq, RandomBytes(rng, 80)), clear2 = RtpPacket(seq, RandomBytes(rng, 80), 0x55667788);
        // protected by the list's session, each with its own key, and checked independently
        Bytes p1 = both.Protect(clear1), p2 = both.Protect(clear2);
        EXPECT_EQ(p1, ExpectedSrtp(master, clear1, seq));
        EXPECT_EQ(p2, ExpectedSrtp(master2, clear2, seq));
    }
    Bytes third = RtpPacket(1, Bytes(20, 0), 0x99);
    third.resize(42);
    EXPECT_EQ(both.Unprotect(third), err_status_no_ctx);
}

TEST_F(AriaSrtp, ADuplicateSsrcOrASecondTemplateIsRefused)
{
    const Bytes other = RandomBytes(rng, 30);
    srtp_policy_t dup = Policy(other);
    srtp_policy_t first = Policy(master);
    first.next = &dup;
    srtp_t s = nullptr;
    EXPECT_EQ(srtp_create(&s, &first), err_status_bad_param);

    Session rx(master);
    EXPECT_EQ(srtp_add_stream(rx.s, &dup), err_status_bad_param);
    const srtp_policy_t in = Policy(master, 0, ssrc_any_inbound), out = Policy(master, 0, ssrc_any_outbound);
    EXPECT_EQ(srtp_add_stream(rx.s, &in), err_status_ok);
    EXPECT_EQ(srtp_add_stream(rx.s, &out), err_status_bad_param);
    // the first stream keeps its key
    Session tx(master);
    Bytes p = tx.Protect(RtpPacket(9, Bytes(30, 7)));
    ASSERT_EQ(rx.Unprotect(p), err_status_ok);
    EXPECT_EQ(p, RtpPacket(9, Bytes(30, 7)));
}

TEST_F(AriaSrtp, AnInboundTemplateLearnsEachNewSsrcFromAGenuinePacket)
{
    Session rx(Policy(master, 0, ssrc_any_inbound));
    Session txA(master, sec_serv_conf_and_auth, 0xA), txB(master, sec_serv_conf_and_auth, 0xB);
    const Bytes clearA = RtpPacket(70, RandomBytes(rng, 40), 0xA), clearB = RtpPacket(70, RandomBytes(rng, 40), 0xB);
    const Bytes sentA = txA.Protect(clearA), sentB = txB.Protect(clearB);

    // a forged packet of a new SSRC makes no stream
    Bytes forged = sentB;
    forged[20] ^= 1;
    EXPECT_EQ(rx.Unprotect(forged), err_status_auth_fail);
    EXPECT_EQ(srtp_set_stream_roc(rx.s, 0xB, 0), err_status_no_ctx);

    Bytes a = sentA, b = sentB;
    ASSERT_EQ(rx.Unprotect(a), err_status_ok);
    EXPECT_EQ(a, clearA);
    ASSERT_EQ(rx.Unprotect(b), err_status_ok);  // the same sequence number: windows of their own
    EXPECT_EQ(b, clearB);
    a = sentA;
    EXPECT_EQ(rx.Unprotect(a), err_status_replay_fail);  // A has a stream now
    EXPECT_EQ(srtp_set_stream_roc(rx.s, 0xB, 0), err_status_ok);

    // SRTCP of yet another SSRC is learned the same way
    Session txC(master, sec_serv_conf_and_auth, 0x11223344);
    Bytes rtcp = RtcpPacket(rng);
    const Bytes clearRtcp = rtcp;
    rtcp.resize(rtcp.size() + 14);
    int len = static_cast<int>(clearRtcp.size());
    ASSERT_EQ(srtp_protect_rtcp(txC.s, rtcp.data(), &len), err_status_ok);
    Bytes again(rtcp.begin(), rtcp.begin() + len);
    ASSERT_EQ(srtp_unprotect_rtcp(rx.s, rtcp.data(), &len), err_status_ok);
    EXPECT_EQ(Bytes(rtcp.begin(), rtcp.begin() + len), clearRtcp);
    len = static_cast<int>(again.size());
    EXPECT_EQ(srtp_unprotect_rtcp(rx.s, again.data(), &len), err_status_replay_fail);
}

TEST_F(AriaSrtp, AnOutboundTemplateGivesEachSsrcItsOwnIndices)
{
    Session tx(Policy(master, 0, ssrc_any_outbound));
    for (uint32_t ssrc : {0x1u, 0x2u}) {
        for (uint16_t seq : {65534, 65535, 0}) {
            const uint64_t index = seq == 0 ? 65536 : seq;
            const Bytes clear = RtpPacket(seq, RandomBytes(rng, 50), ssrc);
            EXPECT_EQ(tx.Protect(clear), ExpectedSrtp(master, clear, index)) << ssrc << " " << seq;
        }
    }
}

TEST_F(AriaSrtp, ARemovedStreamHasNoContext)
{
    srtp_policy_t second = Policy(master, 0xB);
    srtp_policy_t first = Policy(master, 0xA);
    first.next = &second;
    Session rx(first), txA(master, sec_serv_conf_and_auth, 0xA), txB(master, sec_serv_conf_and_auth, 0xB);
    ASSERT_EQ(srtp_remove_stream(rx.s, 0xA), err_status_ok);
    EXPECT_EQ(srtp_remove_stream(rx.s, 0xA), err_status_no_ctx);
    Bytes a = txA.Protect(RtpPacket(1, Bytes(20, 1), 0xA)), b = txB.Protect(RtpPacket(1, Bytes(20, 1), 0xB));
    EXPECT_EQ(rx.Unprotect(a), err_status_no_ctx);
    EXPECT_EQ(rx.Unprotect(b), err_status_ok);

    // a stream a template learned starts again once removed
    Session learner(Policy(master, 0, ssrc_any_inbound));
    const Bytes sent = txA.Protect(RtpPacket(2, Bytes(20, 1), 0xA));
    Bytes p = sent;
    ASSERT_EQ(learner.Unprotect(p), err_status_ok);
    p = sent;
    ASSERT_EQ(learner.Unprotect(p), err_status_replay_fail);
    ASSERT_EQ(srtp_remove_stream(learner.s, 0xA), err_status_ok);
    p = sent;
    EXPECT_EQ(learner.Unprotect(p), err_status_ok);
}

TEST_F(AriaSrtp, AnEmptySessionTakesStreamsLater)
{
    srtp_t s = nullptr;
    ASSERT_EQ(srtp_create(&s, nullptr), err_status_ok);
    Session tx(master);
    Bytes p = tx.Protect(RtpPacket(3, Bytes(20, 4))), copy = p;
    int len = static_cast<int>(p.size());
    EXPECT_EQ(srtp_unprotect(s, p.data(), &len), err_status_no_ctx);
    const srtp_policy_t pol = Policy(master);
    ASSERT_EQ(srtp_add_stream(s, &pol), err_status_ok);
    len = static_cast<int>(copy.size());
    EXPECT_EQ(srtp_unprotect(s, copy.data(), &len), err_status_ok);
    srtp_dealloc(s);
}

TEST(AriaSrtpPolicy, Profiles)
{
    struct Case {
        int profile;
        err_status_t st;
        int cipher, keyLen, auth, tag, serv;
        unsigned int mk, ms;
    } cases[] = {
        {1, err_status_ok, AES_128_ICM, 30, HMAC_SHA1, 10, 3, 16, 14},
        {2, err_status_ok, AES_128_ICM, 30, HMAC_SHA1, 10, 3, 16, 14},
        {5, err_status_ok, NULL_CIPHER, 0, HMAC_SHA1, 10, 2, 16, 14},
        {7, err_status_ok, ARIA_128_ICM, 30, HMAC_SHA1, 10, 3, 16, 14},
        {3, err_status_bad_param, -1, -1, -1, -1, -1, 0, 0},
        {0, err_status_bad_param, -1, -1, -1, -1, -1, 0, 0},
    };
    for (const Case& c : cases) {
        for (auto fn : {crypto_policy_set_from_profile_for_rtp, crypto_policy_set_from_profile_for_rtcp}) {
            crypto_policy_t p{-1, -1, -1, -1, -1, static_cast<sec_serv_t>(-1)};
            EXPECT_EQ(fn(&p, c.profile), c.st) << c.profile;
            EXPECT_EQ(p.cipher_type, c.cipher) << c.profile;
            EXPECT_EQ(p.cipher_key_len, c.keyLen);
            EXPECT_EQ(p.auth_type, c.auth);
            EXPECT_EQ(p.auth_tag_len, c.tag);
            EXPECT_EQ(static_cast<int>(p.sec_serv), c.serv);
        }
        EXPECT_EQ(srtp_profile_get_master_key_length(c.profile), c.mk);
        EXPECT_EQ(srtp_profile_get_master_salt_length(c.profile), c.ms);
    }
}

}  // namespace
