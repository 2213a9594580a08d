// Announcements on loopback: the plain sender writes through the channel's kit RTP session, the
// SRTP sender through a socket of its own with the SRTP_KEY setting; a receiver here decrypts
// with contexts made straight from the libraries and compares with the prompt file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <srtp2/srtp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "announce.h"
#include "rec_test_util.h"
#include "sipkit.h"
#include "srtp_aria.h"
#include "utils.h"

namespace {

using Bytes = std::vector<uint8_t>;
const char kKey[] = "YW5ub3VuY2VtZW50IGtleSBhbmQgc2FsdCB4MzAh";  // "announcement key and salt x30!"
constexpr int kChannel = 3;
constexpr uint16_t kOwnPort = 6304;

size_t CountOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::string Hex2(uint8_t b)
{
    char sz[4];
    snprintf(sz, sizeof sz, "%02x ", b);
    return sz;
}

struct TPacket {
    uint16_t nSrcPort;
    Bytes data;
    uint16_t Seq() const { return static_cast<uint16_t>(data[2] << 8 | data[3]); }
    uint32_t Ts() const { return ntohl(*reinterpret_cast<const uint32_t*>(&data[4])); }
    uint32_t Ssrc() const { return ntohl(*reinterpret_cast<const uint32_t*>(&data[8])); }
};

// An independent receive context of one suite for the key.
class CDecryptor {
public:
    CDecryptor(int nSuite, uint32_t ssrc) : m_nSuite(nSuite)
    {
        unsigned char key[30];
        EXPECT_EQ(ast_base64decode(key, kKey, 30), 30);
        if (nSuite == 1) {
            srtp_policy_t p{};
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtp);
            srtp_crypto_policy_set_rtcp_default(&p.rtcp);
            p.ssrc = {ssrc_specific, ssrc};
            p.key = key;
            EXPECT_EQ(srtp_create(&m_aes, &p), srtp_err_status_ok);
        } else {
            srtp_aria::srtp_policy_t p{};
            srtp_aria::crypto_policy_set_aria_cm_128_hmac_sha1_80(&p.rtp);
            srtp_aria::crypto_policy_set_rtcp_default(&p.rtcp);
            p.ssrc = {srtp_aria::ssrc_specific, ssrc};
            p.key = key;
            EXPECT_EQ(srtp_aria::srtp_create(&m_aria, &p), srtp_aria::err_status_ok);
        }
    }
    ~CDecryptor()
    {
        if (m_aes)
            srtp_dealloc(m_aes);
        if (m_aria)
            srtp_aria::srtp_dealloc(m_aria);
    }
    // The clear payload, or empty when the packet does not authenticate.
    Bytes Payload(Bytes b)
    {
        int len = static_cast<int>(b.size());
        const int st = m_nSuite == 1 ? static_cast<int>(srtp_unprotect(m_aes, b.data(), &len))
                                     : static_cast<int>(srtp_aria::srtp_unprotect(m_aria, b.data(), &len));
        if (st != 0)
            return {};
        return Bytes(b.begin() + 12, b.begin() + len);
    }

private:
    int m_nSuite;
    srtp_t m_aes = nullptr;
    srtp_aria::srtp_t m_aria = nullptr;
};

class AnnounceSenderTest : public RecordingTest {
protected:
    static void SetUpTestSuite()
    {
        srtp_init();
        static const sipkit::Status rtp = sipkit::rtpInit();  // as ZELK's start-up: once
        ASSERT_EQ(rtp, sipkit::Status::ok);
    }

    void SetUp() override
    {
        RecordingTest::SetUp();
        m_stDir = m_base + "/conf/";
        ASSERT_EQ(mkdir(m_stDir.c_str(), 0755), 0);
        SetAnnouncePromptDirForTest(m_stDir);
        CopyField(GConfig.szSrtpKey, kKey);
        m_session = sipkit::RtpSession::open(kOwnPort, nullptr, 0, 0, "127.0.0.1");
        ASSERT_TRUE(m_session);
        m_rx = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(m_rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t n = sizeof a;
        getsockname(m_rx, reinterpret_cast<sockaddr*>(&a), &n);
        m_nRxPort = ntohs(a.sin_port);
        SonmarCH[kChannel].g_pRtpSession = m_session.get();
        NewCall();
        // the thread sets it for a request; the senders alone rely on it
        ASSERT_EQ(m_session->setRemoteAddress("127.0.0.1", m_nRxPort), sipkit::Status::ok);
    }
    // The per-call reset, then the far end's media address of the new call.
    void NewCall()
    {
        InitRecordingInfo(kChannel);
        CopyField(SonmarCH[kChannel].ANNOUNCE_IP, "127.0.0.1");
        SonmarCH[kChannel].RemotePortNo = m_nRxPort;
    }
    void TearDown() override
    {
        close(m_rx);
        SonmarCH[kChannel].g_pRtpSession = nullptr;
        // A sender that never ended (a failure reported already) keeps writing on the session.
        if (WaitIdle(1000))
            m_session.reset();
        else
            (void)m_session.release();
        SetAnnouncePromptDirForTest("");
        RecordingTest::TearDown();
    }

    Bytes Prompt(const char* name, size_t n)
    {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i)
            b[i] = static_cast<uint8_t>(i * 7 + 3);
        b[5] = 0x00;  // a zero byte inside a frame, with bytes after it
        std::ofstream(m_stDir + name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), n);
        return b;
    }

    // Datagrams until n arrived or nothing came for the wait.
    std::vector<TPacket> Receive(size_t n, int nWaitMs = 3000)
    {
        std::vector<TPacket> out;
        while (out.size() < n) {
            pollfd p{m_rx, POLLIN, 0};
            if (poll(&p, 1, nWaitMs) != 1)
                break;
            uint8_t buf[2048];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t r = recvfrom(m_rx, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (r > 0)
                out.push_back({ntohs(from.sin_port), Bytes(buf, buf + r)});
        }
        return out;
    }

    static bool WaitIdle(int nMs)
    {
        for (int i = 0; i < nMs / 10; ++i) {
            if (__atomic_load_n(&SonmarCH[kChannel].VOICE_SEND, __ATOMIC_SEQ_CST) == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::string m_stDir;
    std::unique_ptr<sipkit::RtpSession> m_session;
    int m_rx = -1;
    uint16_t m_nRxPort = 0;
};

// The prompt's frames, the last one filled with mu-law silence.
Bytes Padded(Bytes b)
{
    b.resize((b.size() + 159) / 160 * 160, 0xFF);
    return b;
}

TEST_F(AnnounceSenderTest, PlainCallPlaysThePromptOnTheChannelSessionAndTimestampsGoOn)
{
    const Bytes first = Prompt("voice.au", 1650);   // 11 frames, the last one 50 bytes
    const Bytes second = Prompt("voice2.au", 320);  // 2 frames
    AnnounceSend_RTP(kChannel, 1);
    std::vector<TPacket> got = Receive(11);
    AnnounceSend_RTP(kChannel, 2);
    std::vector<TPacket> more = Receive(2);
    ASSERT_EQ(got.size(), 11u);
    ASSERT_EQ(more.size(), 2u);
    got.insert(got.end(), more.begin(), more.end());

    Bytes audio;
    for (size_t i = 0; i < got.size(); ++i) {
        const TPacket& p = got[i];
        ASSERT_EQ(p.data.size(), 172u);
        EXPECT_EQ(p.nSrcPort, kOwnPort) << "the channel's RTP session sends";
        EXPECT_EQ(p.data[0], 0x80);
        EXPECT_EQ(p.data[1], 0x00) << "marker 0, payload type 0";
        // 1760, 1920, ... 3360 for the first prompt; the second goes on at 3520
        EXPECT_EQ(p.Ts(), 1760u + 160u * i) << "packet " << i;
        EXPECT_EQ(p.Seq(), static_cast<uint16_t>(got[0].Seq() + i));
        EXPECT_EQ(p.Ssrc(), m_session->ssrc());
        audio.insert(audio.end(), p.data.begin() + 12, p.data.end());
    }
    Bytes want = Padded(first);
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(audio, want);
    const std::string log = PrintLogText();
    EXPECT_NE(log.find("ANNOUNCE (RTP) : File open[" + m_stDir + "voice2.au]"), std::string::npos);
}

TEST_F(AnnounceSenderTest, SrtpCallPlaysThePromptEncryptedWithTheKeySetting)
{
    struct {
        const char* name;
        int nSuite;
    } cases[] = {{"AES", 1}, {"ARIA", 2}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        NewCall();  // sequence numbers and timestamps start again
        SonmarCH[kChannel].SRTP_YN = tc.nSuite;
        const Bytes prompt = Prompt("voice.au", 1600);
        AnnounceSend_SRTP(kChannel, 1);
        std::vector<TPacket> got = Receive(10);
        AnnounceSend_SRTP(kChannel, 1);  // the same call: numbering goes on
        std::vector<TPacket> more = Receive(10);
        ASSERT_EQ(got.size(), 10u);
        ASSERT_EQ(more.size(), 10u);
        got.insert(got.end(), more.begin(), more.end());

        CDecryptor rx(tc.nSuite, m_session->ssrc());
        for (size_t i = 0; i < got.size(); ++i) {
            const TPacket& p = got[i];
            ASSERT_EQ(p.data.size(), 182u) << "12 header + 160 payload + 10 tag";
            EXPECT_NE(p.nSrcPort, kOwnPort) << "a socket of its own";
            EXPECT_EQ(p.Seq(), i + 1);
            EXPECT_EQ(p.Ts(), 160u * (i + 1));
            EXPECT_EQ(p.Ssrc(), m_session->ssrc());
            EXPECT_EQ(rx.Payload(p.data), Bytes(prompt.begin() + 160 * (i % 10), prompt.begin() + 160 * (i % 10 + 1)))
                << "packet " << i;
        }
    }
    // Neither the key text nor its bytes ("%02x " each) are logged.
    unsigned char key[30];
    ast_base64decode(key, kKey, 30);
    std::string hex;
    for (int i = 0; i < 4; ++i)
        hex += Hex2(key[i]);
    const std::string log = PrintLogText();
    EXPECT_EQ(log.find(kKey), std::string::npos);
    EXPECT_EQ(log.find(hex), std::string::npos);
    EXPECT_NE(log.find("ANNOUNCE : ssrc   : "), std::string::npos);
}

TEST_F(AnnounceSenderTest, MissingPromptEndsTheAnnouncement)
{
    const size_t nEndsBefore = CountOf(PrintLogText(), "CH[3] Announce End");  // earlier tests' lines
    for (int nSuite : {0, 1}) {
        SonmarCH[kChannel].SRTP_YN = nSuite;
        if (nSuite)
            AnnounceSend_SRTP(kChannel, 7);
        else
            AnnounceSend_RTP(kChannel, 7);
        EXPECT_TRUE(Receive(1, 300).empty());
    }
    const std::string log = PrintLogText();
    EXPECT_NE(log.find("ANNOUNCE (RTP) : File open[" + m_stDir + "voice7.au]"), std::string::npos);
    EXPECT_NE(log.find("ANNOUNCE : fopen failed"), std::string::npos);
    EXPECT_EQ(CountOf(log, "CH[3] Announce End"), nEndsBefore + 2);
}

// The receiving twin against the sender on a socket pair, for both suites: it takes back each
// clear payload, refuses a replayed and a changed packet with the library's reason on standard
// error, gives 0 bytes for a datagram that is no RTP version 2, and refuses a body larger than
// the caller's room.
TEST_F(AnnounceSenderTest, TheReceivingTwinUnprotectsWhatTheSenderSent)
{
    unsigned char key[ANNOUNCE_KEY_BYTES];
    ASSERT_EQ(ast_base64decode(key, kKey, ANNOUNCE_KEY_BYTES), ANNOUNCE_KEY_BYTES);
    for (int nSuite : {1, 2}) {
        SCOPED_TRACE(nSuite == 1 ? "AES" : "ARIA");
        const uint32_t ssrc = 0x5EC0DE00u + static_cast<uint32_t>(nSuite);
        int tx = socket(AF_INET, SOCK_DGRAM, 0);
        int rx = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t n = sizeof a;
        getsockname(rx, reinterpret_cast<sockaddr*>(&a), &n);
        const uint16_t port = ntohs(a.sin_port);

        rtp_sender_ctx_t* pSender = rtp_sender_alloc();
        rtp_receiver_ctx_t* pReceiver = rtp_receiver_alloc();
        ASSERT_TRUE(pSender && pReceiver);
        ASSERT_EQ(rtp_sender_init(pSender, tx, "127.0.0.1", port, ssrc), 0);
        ASSERT_EQ(rtp_receiver_init(pReceiver, rx, "127.0.0.1", port, ssrc), 0);
        EXPECT_EQ(pReceiver->message.header[1], 1) << "the twin's header: payload type 1";
        EXPECT_EQ(pReceiver->message.header[2] << 8 | pReceiver->message.header[3], 0) << "sequence number 0";
        const rtp_srtp_policy_t policy = AnnouncePolicy(nSuite, ssrc, key);
        ASSERT_EQ(rtp_sender_init_srtp(pSender, policy), 0);
        ASSERT_EQ(rtp_receiver_init_srtp(pReceiver, policy), 0);

        // The next datagram on rx as it arrived (left there for rtp_recvfrom).
        auto peek = [&] {
            pollfd p{rx, POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, 5000), 1);
            Bytes b(2048);
            const ssize_t got = recv(rx, b.data(), b.size(), MSG_PEEK);
            b.resize(got > 0 ? static_cast<size_t>(got) : 0);
            return b;
        };
        auto sendRaw = [&](const Bytes& b) {
            EXPECT_EQ(sendto(tx, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
                      static_cast<ssize_t>(b.size()));
        };
        auto receive = [&](Bytes& out, int room = 2048) {
            peek();  // arrived
            out.assign(static_cast<size_t>(room), 0);
            int len = room;
            const int r = rtp_recvfrom(pReceiver, out.data(), &len);
            out.resize(r > 0 ? static_cast<size_t>(len) : 0);
            return r;
        };

        Bytes sent[4], got;
        for (uint16_t seq = 1; seq <= 3; ++seq) {
            sent[seq].resize(ANNOUNCE_PAYLOAD);
            for (size_t i = 0; i < sent[seq].size(); ++i)
                sent[seq][i] = static_cast<uint8_t>(seq * 31 + i);
            ASSERT_EQ(rtp_sendto(pSender, sent[seq].data(), sent[seq].size(), seq), ANNOUNCE_SRTP_PACKET);
            if (seq == 2) {
                const Bytes wire = peek();
                ASSERT_EQ(receive(got), ANNOUNCE_PAYLOAD);
                EXPECT_EQ(got, sent[seq]);
                // The same packet again: the replay check refuses it.
                sendRaw(wire);
                testing::internal::CaptureStderr();
                EXPECT_EQ(receive(got), -1);
                EXPECT_EQ(testing::internal::GetCapturedStderr(),
                          "error: srtp unprotection failed with code 9 (replay check failed)\n");
                continue;
            }
            ASSERT_EQ(receive(got), ANNOUNCE_PAYLOAD);
            EXPECT_EQ(got, sent[seq]);
        }

        // A changed byte of a new packet: the authentication check refuses it.
        ASSERT_EQ(rtp_sendto(pSender, sent[1].data(), sent[1].size(), 4), ANNOUNCE_SRTP_PACKET);
        Bytes wire = peek();
        char drop[2048];
        ASSERT_GT(recv(rx, drop, sizeof drop, 0), 0);
        wire[20] ^= 0x01;
        sendRaw(wire);
        testing::internal::CaptureStderr();
        EXPECT_EQ(receive(got), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "error: srtp unprotection failed with code 7 (auth check failed)\n");

        // Not RTP version 2: nothing unprotected, no bytes.
        sendRaw(Bytes{0x40, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9});
        Bytes out(64, 0xEE);
        int len = 64;
        peek();
        EXPECT_EQ(rtp_recvfrom(pReceiver, out.data(), &len), 0);
        EXPECT_EQ(len, 0);

        // A body larger than the caller's room is refused.
        ASSERT_EQ(rtp_sendto(pSender, sent[3].data(), sent[3].size(), 5), ANNOUNCE_SRTP_PACKET);
        EXPECT_EQ(receive(got, 100), -1);

        rtp_receiver_deinit_srtp(pReceiver);
        rtp_receiver_dealloc(pReceiver);
        rtp_sender_dealloc(pSender);
        close(tx);
        close(rx);
    }
}

TEST_F(AnnounceSenderTest, OneSenderPerChannelAndItEndsWithTheCall)
{
    Prompt("voice.au", 160 * 2500);  // 50 s
    const size_t nStartsBefore = CountOf(PrintLogText(), "Announce start. CH[3] MentNo[1]");  // earlier runs
    ASSERT_TRUE(AnnounceStart(kChannel, 1));
    EXPECT_FALSE(AnnounceStart(kChannel, 1)) << "a second request while one plays starts nothing";
    ASSERT_EQ(Receive(5).size(), 5u);
    EXPECT_FALSE(AnnounceStart(kChannel, 1));
    InitRecordingInfo(kChannel);  // the call ends
    EXPECT_TRUE(WaitIdle(10000)) << "the sender goes on after its call";
    Receive(100, 200);  // what was under way
    EXPECT_TRUE(Receive(1, 300).empty());
    const std::string log = PrintLogText();
    EXPECT_EQ(CountOf(log, "Announce start. CH[3] MentNo[1]"), nStartsBefore + 1);
    EXPECT_NE(log.find("CH[3] Announce stopped: the call ended"), std::string::npos);

    // Without a kit RTP session nothing is sent and the channel is free again.
    SonmarCH[kChannel].g_pRtpSession = nullptr;
    ASSERT_TRUE(AnnounceStart(kChannel, 1));
    EXPECT_TRUE(WaitIdle(10000));
    EXPECT_TRUE(Receive(1, 300).empty());
    EXPECT_NE(PrintLogText().find("RTP session is null"), std::string::npos);
}

}  // namespace
