// SRTP calls for live listening: a sender protects packets (libsrtp2 for AES, srtp_aria for
// ARIA) with the key the module offered, the capture path decrypts them for the listeners,
// and what arrives on UDP 5800 is the clear packet without the tag.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <srtp2/srtp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "rec_test_util.h"
#include "rtp_frames.h"
#include "srtp_aria.h"
#include "utils.h"

namespace {

const char kKey1[] = "Qx7vLmTz2RkWp9HsNa4GdYc8JbFe3UoXi6VtMq5E";
const char kKey2[] = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/Ab";

using Bytes = std::vector<uint8_t>;

// A sender of one suite and key, protecting whole RTP packets.
class CSender {
public:
    CSender(int nSuite, const char* pszKey, uint32_t ssrc) : m_nSuite(nSuite)
    {
        unsigned char key[30];
        EXPECT_EQ(ast_base64decode(key, pszKey, 30), 30);
        if (nSuite == 1) {
            srtp_policy_t p{};
            srtp_crypto_policy_set_rtp_default(&p.rtp);
            srtp_crypto_policy_set_rtcp_default(&p.rtcp);
            p.ssrc.type = ssrc_specific;
            p.ssrc.value = ssrc;
            p.key = key;
            EXPECT_EQ(srtp_create(&m_aes, &p), srtp_err_status_ok);
        } else {
            srtp_aria::srtp_policy_t p{};
            srtp_aria::crypto_policy_set_aria_cm_128_hmac_sha1_80(&p.rtp);
            srtp_aria::crypto_policy_set_aria_cm_128_hmac_sha1_80(&p.rtcp);
            p.ssrc = {srtp_aria::ssrc_specific, ssrc};
            p.key = key;
            EXPECT_EQ(srtp_aria::srtp_create(&m_aria, &p), srtp_aria::err_status_ok);
        }
    }
    ~CSender()
    {
        if (m_aes)
            srtp_dealloc(m_aes);
        if (m_aria)
            srtp_aria::srtp_dealloc(m_aria);
    }
    Bytes Protect(const Bytes& clear)
    {
        Bytes b = clear;
        b.resize(clear.size() + 16);
        int len = static_cast<int>(clear.size());
        int st = m_nSuite == 1 ? static_cast<int>(srtp_protect(m_aes, b.data(), &len))
                               : static_cast<int>(srtp_aria::srtp_protect(m_aria, b.data(), &len));
        EXPECT_EQ(st, 0);
        b.resize(static_cast<size_t>(len));
        return b;
    }

private:
    int m_nSuite;
    srtp_t m_aes = nullptr;
    srtp_aria::srtp_t m_aria = nullptr;
};

class CListener {
public:
    explicit CListener(const char* pszAddr)
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(LIVE_AUDIO_PORT);
        inet_pton(AF_INET, pszAddr, &a.sin_addr);
        int one = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        m_bOk = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~CListener()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool Ok() const { return m_bOk; }
    std::vector<Bytes> Take()
    {
        std::vector<Bytes> got;
        uint8_t buf[2048];
        for (ssize_t n; (n = recv(m_fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0;)
            got.emplace_back(buf, buf + n);
        return got;
    }

private:
    int m_fd = -1;
    bool m_bOk = false;
};

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class RecordingSrtpTest : public RecordingTest {
protected:
    void SetUp() override
    {
        RecordingTest::SetUp();
        static const int nInit = SrtpLibraryInit();
        ASSERT_EQ(nInit, 1);
    }

    // A clear 20-ms G.711 packet of the call.
    static Bytes Clear(uint16_t seq, uint32_t ssrc = 0x11223344)
    {
        TFrameSpec f;
        f.seq = seq;
        f.ts = 160u * seq;
        f.ssrc = ssrc;
        for (size_t i = 0; i < f.payload.size(); ++i)
            f.payload[i] = static_cast<uint8_t>(seq * 7 + i);
        Bytes frame = BuildFrame(f);
        return Bytes(frame.begin() + 42, frame.end());
    }
    // Hands the protected packet to the capture path as a frame of the call.
    static void Capture(const Bytes& srtp)
    {
        TFrameSpec f;
        f.byte0 = srtp[0];
        f.byte1 = srtp[1];
        f.seq = static_cast<uint16_t>((srtp[2] << 8) | srtp[3]);
        f.ts = (uint32_t{srtp[4]} << 24) | (srtp[5] << 16) | (srtp[6] << 8) | srtp[7];
        f.ssrc = (uint32_t{srtp[8]} << 24) | (srtp[9] << 16) | (srtp[10] << 8) | srtp[11];
        f.payload.assign(srtp.begin() + 12, srtp.end());
        Bytes frame = BuildFrame(f);
        struct pcap_pkthdr h {};
        h.caplen = h.len = static_cast<bpf_u_int32>(frame.size());
        got_packet(nullptr, &h, frame.data());
    }
    // An SRTP call on channel 1 with the module's key, recorded long enough to be listened to.
    static void Call(int nSuite, const char* pszKey, CSender& tx, uint16_t& seq)
    {
        SetupChannel(1, "2001");
        SonmarCH[1].SRTP_YN = nSuite;
        CopyField(SonmarCH[1].FRTPKEY, pszKey);
        CopyField(SonmarCH[1].RTPKEY, pszKey);
        ASSERT_EQ(Sonmar_New_Record_Start(1, "test"), 1);
        for (int i = 0; i < 7; ++i)
            Capture(tx.Protect(Clear(seq++)));
        ASSERT_GE(SONMAR_CH[1].kcnt, LISTEN_MIN_BYTES);
    }
};

// The library is set up once (the fixture did it): a second set-up fails (libsrtp2 refuses to
// load its own debug modules again, or "driver" is loaded already) and says so at the
// information level.
TEST_F(RecordingSrtpTest, ASetUpFailureIsLoggedAtTheInformationLevel)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(SrtpLibraryInit(), 0);
    testing::internal::GetCapturedStdout();
    const std::string log = PrintLogText();
    size_t at = log.rfind("]-error: srtp init failed. msg[");
    if (at == std::string::npos)
        at = log.rfind("]-error: load of srtp_driver debug module failed. with error code[");
    ASSERT_NE(at, std::string::npos) << log;
    const size_t lineStart = log.rfind("\n", at);
    EXPECT_EQ(log.substr(lineStart + 1 + 13, 4), "[I][") << log.substr(lineStart + 1, at - lineStart);
}

TEST_F(RecordingSrtpTest, ListenersGetTheClearPacketOfBothSuites)
{
    CListener l1("127.0.0.1"), l2("127.0.0.2");
    ASSERT_TRUE(l1.Ok() && l2.Ok());
    for (int nSuite : {1, 2}) {
        SCOPED_TRACE(nSuite == 1 ? "AES" : "ARIA");
        CSender tx(nSuite, kKey1, 0x11223344);
        uint16_t seq = 1000;
        const TSrtpContext before = ch_srtp_ctx[1].srtp_ctx;  // the last call's, if any
        Call(nSuite, kKey1, tx, seq);
        // no listener: no context was made
        EXPECT_EQ(SonmarCH[1].INITRTP, 0);
        EXPECT_TRUE(ch_srtp_ctx[1].srtp_ctx.aes == before.aes && ch_srtp_ctx[1].srtp_ctx.aria == before.aria);
        EXPECT_EQ(ch_srtp_ctx[1].srtp_ctx.nSuite, before.nSuite);

        ASSERT_EQ(ForwardListenStart(1, "127.0.0.1"), LISTEN_STARTED);
        ASSERT_EQ(ForwardListenStart(1, "127.0.0.2"), LISTEN_STARTED);
        std::vector<Bytes> sent;
        for (int i = 0; i < 5; ++i) {
            sent.push_back(Clear(seq));
            Bytes p = tx.Protect(sent.back());
            ASSERT_EQ(p.size(), 182u);
            Capture(p);
            ++seq;
        }
        EXPECT_EQ(SonmarCH[1].INITRTP, 1);
        EXPECT_EQ(l1.Take(), sent);  // 172 bytes each: header as captured, clear G.711
        EXPECT_EQ(l2.Take(), sent);
        Sonmar_New_Record_Stop(1, "test");
        EXPECT_EQ(SonmarCH[1].INITRTP, 0);
    }
}

TEST_F(RecordingSrtpTest, ANewKeyOrSsrcMidCallMakesANewContext)
{
    CListener l1("127.0.0.1");
    ASSERT_TRUE(l1.Ok());
    for (int nSuite : {1, 2}) {
        SCOPED_TRACE(nSuite == 1 ? "AES" : "ARIA");
        CSender tx(nSuite, kKey1, 0x11223344);
        uint16_t seq = 1;
        Call(nSuite, kKey1, tx, seq);
        ASSERT_EQ(ForwardListenStart(1, "127.0.0.1"), LISTEN_STARTED);
        Bytes a = Clear(seq++);
        Capture(tx.Protect(a));
        // a re-INVITE brings a new key; the module goes on with it
        CopyField(SonmarCH[1].FRTPKEY, kKey2);
        CSender tx2(nSuite, kKey2, 0x11223344);
        Bytes b = Clear(seq++);
        Capture(tx2.Protect(b));
        // and later a new SSRC
        CSender tx3(nSuite, kKey2, 0x55667788);
        Bytes c = Clear(seq++, 0x55667788);
        Capture(tx3.Protect(c));
        EXPECT_EQ(l1.Take(), (std::vector<Bytes>{a, b, c}));
        Sonmar_New_Record_Stop(1, "test");
    }
}

TEST_F(RecordingSrtpTest, AListenerAfterTheSequenceWrapHearsTheCallClear)
{
    // The sender's counter is 1 once its sequence numbers wrapped; a context made then must
    // start there, for either suite.
    CListener l1("127.0.0.1");
    ASSERT_TRUE(l1.Ok());
    for (int nSuite : {1, 2}) {
        SCOPED_TRACE(nSuite == 1 ? "AES" : "ARIA");
        CSender tx(nSuite, kKey1, 0x11223344);
        uint16_t seq = 65520;
        Call(nSuite, kKey1, tx, seq);
        while (seq != 30)
            Capture(tx.Protect(Clear(seq++)));
        ASSERT_EQ(ForwardListenStart(1, "127.0.0.1"), LISTEN_STARTED);
        std::vector<Bytes> sent;
        for (int i = 0; i < 3; ++i) {
            sent.push_back(Clear(seq++));
            Capture(tx.Protect(sent.back()));
        }
        EXPECT_EQ(l1.Take(), sent);
        Sonmar_New_Record_Stop(1, "test");
    }
}

TEST_F(RecordingSrtpTest, DecodeCases)
{
    SetupChannel(1, "2001");
    SonmarCH[1].SRTP_YN = 2;
    CopyField(SonmarCH[1].FRTPKEY, kKey1);
    CSender tx(2, kKey1, 0x11223344);
    const Bytes clear = Clear(5);
    const Bytes p = tx.Protect(clear);
    unsigned char out[1024];
    EXPECT_EQ(Sonmar_DecodeSRtp(1, p.data(), static_cast<int>(p.size()), out, sizeof out), 172);
    EXPECT_EQ(Bytes(out, out + 172), clear);
    // the same packet again: the replay check refuses it
    EXPECT_EQ(Sonmar_DecodeSRtp(1, p.data(), static_cast<int>(p.size()), out, sizeof out), 0);
    EXPECT_NE(PrintLogText().find("Error! srtp_unprotect() fail. Msg[replay_fail]"), std::string::npos);
    // an output that cannot hold the clear packet
    const Bytes q = tx.Protect(Clear(6));
    EXPECT_EQ(Sonmar_DecodeSRtp(1, q.data(), static_cast<int>(q.size()), out, 172), 0);
    EXPECT_NE(PrintLogText().find("Error! Buffer size over. In size[172] Out size[172]"), std::string::npos);

    // a wrong key decrypts to noise without an error: the tag is not checked
    SrtpCallResetLocked(1);
    CopyField(SonmarCH[1].FRTPKEY, kKey2);
    const Bytes clear7 = Clear(7);
    const Bytes r = tx.Protect(clear7);
    EXPECT_EQ(Sonmar_DecodeSRtp(1, r.data(), static_cast<int>(r.size()), out, sizeof out), 172);
    EXPECT_EQ(Bytes(out, out + 12), Bytes(r.begin(), r.begin() + 12));
    EXPECT_NE(Bytes(out + 12, out + 172), Bytes(clear7.begin() + 12, clear7.end()));
}

TEST_F(RecordingSrtpTest, BadKeysAreLoggedOncePerCallAndKey)
{
    SetupChannel(1, "2001");
    SonmarCH[1].SRTP_YN = 1;
    CSender tx(1, kKey1, 0x11223344);
    unsigned char out[1024];
    auto decode = [&](uint16_t seq) {
        Bytes p = tx.Protect(Clear(seq));
        return Sonmar_DecodeSRtp(1, p.data(), static_cast<int>(p.size()), out, sizeof out);
    };
    const std::string stShort = "error: too few digits in key/salt (should be 30 hexadecimal digits, found 29)";
    const size_t nNull0 = Count(PrintLogText(), "Error! SRTP key is null");
    const size_t nShort0 = Count(PrintLogText(), stShort);
    EXPECT_EQ(decode(1), 0);
    EXPECT_EQ(decode(2), 0);
    EXPECT_EQ(Count(PrintLogText(), "Error! SRTP key is null"), nNull0 + 1);
    std::string stKey39(kKey1, 39);  // 29 bytes
    CopyField(SonmarCH[1].FRTPKEY, stKey39);
    EXPECT_EQ(decode(3), 0);
    EXPECT_EQ(decode(4), 0);
    EXPECT_EQ(Count(PrintLogText(), stShort), nShort0 + 1);
    SrtpCallResetLocked(1);  // the next call logs again
    EXPECT_EQ(decode(5), 0);
    EXPECT_EQ(Count(PrintLogText(), stShort), nShort0 + 2);
    // exactly 40 characters make a working context
    CopyField(SonmarCH[1].FRTPKEY, kKey1);
    EXPECT_EQ(decode(6), 172);
}

TEST(SrtpStatusNames, Table)
{
    EXPECT_STREQ(GetErrorStatusMsg(0), "ok");
    EXPECT_STREQ(GetErrorStatusMsg(9), "replay_fail");
    EXPECT_STREQ(GetErrorStatusMsg(13), "no_ctx");
    EXPECT_STREQ(GetErrorStatusMsg(24), "pfkey_err");
    EXPECT_STREQ(GetErrorStatusMsg(25), "Unknown");
    EXPECT_STREQ(GetErrorStatusMsg(-1), "Unknown");
}

}  // namespace
