// The capture path, fed from crafted capture files through the same source and callback as
// the live capture: which frames reach a channel's file, what they add there and to kcnt,
// with every length field in turn lying or cut short.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "rec_test_util.h"
#include "rtp_frames.h"

namespace {

std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 1)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

enum class Expect { Payload, Blank, WholePacket, WholeBlank, Nothing };

struct TReplayCase {
    const char* name;
    std::function<void(TFrameSpec&)> frame;
    std::function<void(SonmarChinfo&)> channel;  // after the start
    Expect expect;
    int payloadBytes = 160;  // bytes of RTP payload recorded when something is
    bool start = true;
};

class RecordingCaptureTest : public RecordingTest {
protected:
    // Replays the frame (twice) through a capture file; returns the bytes the channel's file
    // received after its header and the growth of kcnt.
    void Replay(const TReplayCase& tc, std::vector<uint8_t>& data, unsigned& kcnt, std::vector<uint8_t>& frame)
    {
        SetupChannel(1, "2001");
        TFrameSpec f;
        f.payload = Pattern(160);
        tc.frame(f);
        frame = BuildFrame(f);
        tc.channel(SonmarCH[1]);  // the call's state as the SIP layer set it before the start
        if (tc.start) {
            ASSERT_EQ(Sonmar_New_Record_Start(1, "test"), 1);
        }
        tc.channel(SonmarCH[1]);
        const std::string path = m_base + "/replay.pcap";
        {
            CPcapWriter w(path);
            ASSERT_TRUE(w.Ok());
            w.Add(f, 0);
            w.Add(f, 20000);
        }
        std::string err;
        auto src = CCaptureSource::File(path.c_str(), err);
        ASSERT_TRUE(src) << err;
        EXPECT_EQ(src->Run(), 2);
        kcnt = SONMAR_CH[1].kcnt;
        const bool srtp = SonmarCH[1].SRTP_YN != 0;
        const std::string temp = SonmarCH[1].TMP_FILE_PATH;
        if (!tc.start) {
            data.clear();
            return;
        }
        ASSERT_EQ(Sonmar_New_Record_Stop(1, "test"), 1);
        // SRTP and G.729 recordings are moved to the recording folder at the stop.
        std::vector<uint8_t> file = ReadFile(std::filesystem::exists(temp) ? temp : FinalPathOf(temp));
        size_t skip = srtp ? 0 : WAV_HEADER_SIZE;
        ASSERT_GE(file.size(), skip);
        data.assign(file.begin() + static_cast<long>(skip), file.end());
    }
};

const auto kNone = [](TFrameSpec&) {};
const auto kPlain = [](SonmarChinfo&) {};

TEST_F(RecordingCaptureTest, TableOfFrames)
{
    const std::vector<TReplayCase> cases = {
        {"PCMU packet", kNone, kPlain, Expect::Payload},
        {"PCMA packet", [](TFrameSpec& f) { f.byte1 = 8; }, kPlain, Expect::Payload},
        {"G.729 packet", [](TFrameSpec& f) { f.byte1 = 18; f.payload.resize(20); }, kPlain, Expect::Payload, 20},
        {"marker bit with PCMU", [](TFrameSpec& f) { f.byte1 = 0x80; }, kPlain, Expect::Payload},
        {"payload type 9", [](TFrameSpec& f) { f.byte1 = 9; }, kPlain, Expect::Nothing},
        {"payload type 101", [](TFrameSpec& f) { f.byte1 = 101; }, kPlain, Expect::Nothing},
        {"from the own address", [](TFrameSpec& f) { f.src = "192.0.2.10"; }, kPlain, Expect::Nothing},
        {"other far port", [](TFrameSpec& f) { f.sport = 40002; }, kPlain, Expect::Nothing},
        {"other own port", [](TFrameSpec& f) { f.dport = 6302; }, kPlain, Expect::Nothing},
        {"ports swapped", [](TFrameSpec& f) { f.sport = 6300; f.dport = 40000; }, kPlain, Expect::Nothing},
        {"UDP payload of 200 bytes", [](TFrameSpec& f) { f.payload = Pattern(188); }, kPlain, Expect::Payload, 188},
        {"UDP payload of 201 bytes", [](TFrameSpec& f) { f.payload = Pattern(189); }, kPlain, Expect::Nothing},
        {"first byte 0x90 (extension)", [](TFrameSpec& f) { f.byte0 = 0x90; }, kPlain, Expect::Nothing},
        {"first byte 0xA0 (padding)", [](TFrameSpec& f) { f.byte0 = 0xA0; }, kPlain, Expect::Nothing},
        {"first byte 0x81 (one CSRC)", [](TFrameSpec& f) { f.byte0 = 0x81; }, kPlain, Expect::Nothing},
        {"RTP version 1", [](TFrameSpec& f) { f.byte0 = 0x40; }, kPlain, Expect::Nothing},
        {"no open file", kNone, kPlain, Expect::Nothing, 160, false},
        {"secret call", kNone, [](SonmarChinfo& c) { c.SECRET = 1; }, Expect::Blank},
        {"paused call", kNone, [](SonmarChinfo& c) { c.PAUSE_YN = 1; }, Expect::Blank},
        {"SRTP call", [](TFrameSpec& f) { f.payload = Pattern(170); }, [](SonmarChinfo& c) { c.SRTP_YN = 1; },
         Expect::WholePacket, 170},
        {"secret SRTP call", [](TFrameSpec& f) { f.payload = Pattern(170); },
         [](SonmarChinfo& c) { c.SRTP_YN = 2; c.SECRET = 1; }, Expect::WholeBlank, 170},
        {"802.1Q tagged frame", [](TFrameSpec& f) { f.vlan = true; }, kPlain, Expect::Payload},
        {"IP options (IHL 6)", [](TFrameSpec& f) { f.ihlWords = 6; }, kPlain, Expect::Payload},
        {"IP options with a tag", [](TFrameSpec& f) { f.ihlWords = 15; f.vlan = true; }, kPlain, Expect::Payload},
        {"IHL below 5", [](TFrameSpec& f) { f.ihlWords = 4; }, kPlain, Expect::Nothing},
        {"not IPv4 (ARP type)", [](TFrameSpec& f) { f.etherType = 0x0806; }, kPlain, Expect::Nothing},
        {"ICMP protocol", [](TFrameSpec& f) { f.proto = 1; }, kPlain, Expect::Nothing},
        {"capture cut inside the payload", [](TFrameSpec& f) { f.cut = 10; }, kPlain, Expect::Nothing},
        {"capture cut inside the UDP header", [](TFrameSpec& f) { f.cut = 12 + 160 + 4; }, kPlain, Expect::Nothing},
        {"capture of the Ethernet header only", [](TFrameSpec& f) { f.cut = 20 + 8 + 12 + 160; }, kPlain,
         Expect::Nothing},
        {"IP length beyond the capture", [](TFrameSpec& f) { f.ipTotalDelta = 8; }, kPlain, Expect::Nothing},
        {"IP length shorter than IHL + 8", [](TFrameSpec& f) { f.ipTotalDelta = -(8 + 12 + 160) - 4; }, kPlain,
         Expect::Nothing},
        {"UDP length beyond the IP packet", [](TFrameSpec& f) { f.udpLenDelta = 4; }, kPlain, Expect::Nothing},
        {"UDP length beyond the IP packet into padding", [](TFrameSpec& f) { f.udpLenDelta = 4; f.trailer = 8; },
         kPlain, Expect::Nothing},
        {"padded frame", [](TFrameSpec& f) { f.trailer = 8; }, kPlain, Expect::Payload},
        {"UDP length beyond the frame", [](TFrameSpec& f) { f.udpLenDelta = 2000; }, kPlain, Expect::Nothing},
        {"UDP length below a whole RTP header", [](TFrameSpec& f) { f.udpLenDelta = -(160 + 1); }, kPlain,
         Expect::Nothing},
        {"UDP length of the RTP header only", [](TFrameSpec& f) { f.udpLenDelta = -160; }, kPlain, Expect::Payload,
         0},
        {"UDP length shorter than the IP packet", [](TFrameSpec& f) { f.udpLenDelta = -60; }, kPlain,
         Expect::Payload, 100},
    };
    for (const TReplayCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        TearDown();
        SetUp();
        std::vector<uint8_t> data, frame;
        unsigned kcnt = 0;
        Replay(tc, data, kcnt, frame);
        if (HasFatalFailure())
            return;
        // Where the RTP packet starts in the frame: after the tag and the real IHL.
        TFrameSpec f;
        f.payload = Pattern(160);
        tc.frame(f);
        size_t rtp = 14 + (f.vlan ? 4 : 0) + static_cast<size_t>(f.ihlWords) * 4 + 8;
        std::vector<uint8_t> one;
        switch (tc.expect) {
        case Expect::Payload:
            one.assign(frame.begin() + static_cast<long>(rtp + 12),
                       frame.begin() + static_cast<long>(rtp + 12 + tc.payloadBytes));
            break;
        case Expect::Blank:
            one.assign(static_cast<size_t>(tc.payloadBytes), 0xFF);
            break;
        case Expect::WholePacket:
            one.assign(frame.begin() + static_cast<long>(rtp),
                       frame.begin() + static_cast<long>(rtp + 12 + tc.payloadBytes));
            break;
        case Expect::WholeBlank:
            one.assign(static_cast<size_t>(12 + tc.payloadBytes), 0xFF);
            break;
        case Expect::Nothing:
            break;
        }
        std::vector<uint8_t> want = one;
        want.insert(want.end(), one.begin(), one.end());
        EXPECT_EQ(data, want);
        // kcnt counts the UDP length minus 20 per recorded packet, also for SRTP.
        EXPECT_EQ(kcnt, tc.expect == Expect::Nothing ? 0u : 2u * static_cast<unsigned>(tc.payloadBytes));
    }
}

TEST_F(RecordingCaptureTest, SrtpCallStoresTheSsrcBytesAsTheyStand)
{
    SetupChannel(1, "2001");
    SonmarCH[1].SRTP_YN = 1;
    ASSERT_EQ(Sonmar_New_Record_Start(1, "test"), 1);
    TFrameSpec f;
    f.ssrc = 0x11223344;
    std::vector<uint8_t> frame = BuildFrame(f);
    struct pcap_pkthdr h {};
    h.caplen = h.len = static_cast<bpf_u_int32>(frame.size());
    got_packet(nullptr, &h, frame.data());
    EXPECT_EQ(SonmarCH[1].SSRC, 0x44332211u);
}

TEST_F(RecordingCaptureTest, BlankingLeavesTheCapturedFrameAlone)
{
    SetupChannel(1, "2001");
    ASSERT_EQ(Sonmar_New_Record_Start(1, "test"), 1);
    SonmarCH[1].SECRET = 1;
    TFrameSpec f;
    f.payload = Pattern(160);
    const std::vector<uint8_t> frame = BuildFrame(f);
    std::vector<uint8_t> copy = frame;
    struct pcap_pkthdr h {};
    h.caplen = h.len = static_cast<bpf_u_int32>(copy.size());
    got_packet(nullptr, &h, copy.data());
    EXPECT_EQ(copy, frame);
    EXPECT_EQ(SONMAR_CH[1].kcnt, 160u);
}

TEST_F(RecordingCaptureTest, ChannelsShareNoPortPairAndStopsLeaveTheLookup)
{
    // Two channels on the same own port with different far ports; a third on another port.
    SetupChannel(1, "2001", 1, 6300, 40000);
    SetupChannel(2, "2002", 1, 6300, 40002);
    SetupChannel(3, "2003", 1, 6302, 40000);
    for (int ch = 1; ch <= 3; ++ch)
        ASSERT_EQ(Sonmar_New_Record_Start(ch, "test"), 1);
    EXPECT_EQ(FindRecordingChannel(6300, 40000), 1);
    EXPECT_EQ(FindRecordingChannel(6300, 40002), 2);
    EXPECT_EQ(FindRecordingChannel(6302, 40000), 3);
    EXPECT_EQ(FindRecordingChannel(6302, 40002), -1);
    // The far port is read live: a re-INVITE that moves it is followed.
    SonmarCH[2].RemotePortNo = 40004;
    EXPECT_EQ(FindRecordingChannel(6300, 40004), 2);
    EXPECT_EQ(FindRecordingChannel(6300, 40002), -1);
    ASSERT_EQ(Sonmar_New_Record_Stop(1, "test"), 1);
    EXPECT_EQ(FindRecordingChannel(6300, 40000), -1);
    EXPECT_EQ(FindRecordingChannel(6300, 40004), 2);
    ASSERT_EQ(Sonmar_New_Record_Stop(2, "test"), 1);
    EXPECT_EQ(FindRecordingChannel(6300, 40004), -1);
    EXPECT_EQ(FindRecordingChannel(6302, 40000), 3);
}

TEST(RecordingRtpHeader, FieldsAreBigEndian)
{
    const u_char rtp[12] = {0x80, 0x88, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};
    int pt = -1;
    uint16_t seq = 0;
    uint32_t ts = 0, ssrc = 0;
    EXPECT_EQ(ParseRtpHeader(rtp, 12, &pt, &seq, &ts, &ssrc), 2);
    EXPECT_EQ(pt, 8);
    EXPECT_EQ(seq, 0x1234);
    EXPECT_EQ(ts, 0xDEADBEEFu);
    EXPECT_EQ(ssrc, 0x01020304u);
    EXPECT_EQ(ParseRtpHeader(rtp, 11, &pt, &seq, &ts, &ssrc), 0);
    EXPECT_EQ(GetUint16(rtp, 2), 0x1234);
    EXPECT_EQ(GetUint32(rtp, 4), 0xDEADBEEFu);
}

// An answered call whose ACK is still being handled: what the capture sees of it meanwhile is
// written first when the recording starts (in announce mode both directions, through the frame
// stores and the mixer); nothing of it when the call ends unacknowledged, when another call took
// the channel, or past the bound.
TEST_F(RecordingCaptureTest, AudioBeforeTheAckIsHandledOpensTheRecording)
{
    int legA = 0, legB = 0;
    // n packets of a direction (1 far end -> recorder, 2 recorder -> far end), or of both in
    // turn (0: one of each per step, direction 2 numbered from seq0 + 100).
    auto feed = [](int n, uint16_t seq0, int direction) {
        for (int i = 0; i < n; ++i) {
            for (int d : {1, 2}) {
                if (direction != 0 && d != direction)
                    continue;
                TFrameSpec f;
                if (d == 2) {
                    f.src = "192.0.2.10";
                    f.dst = "192.0.2.20";
                    f.sport = 6300;
                    f.dport = 40000;
                }
                f.seq = static_cast<uint16_t>(seq0 + (d == 2 && direction == 0 ? 100 : 0) + i);
                f.payload = Pattern(160, static_cast<uint8_t>(f.seq));
                std::vector<uint8_t> frame = BuildFrame(f);
                struct pcap_pkthdr h {};
                h.caplen = h.len = static_cast<bpf_u_int32>(frame.size());
                got_packet(nullptr, &h, frame.data());
            }
        }
    };
    auto expected = [](uint16_t seq0, int n) {
        std::vector<uint8_t> v;
        for (int i = 0; i < n; ++i) {
            std::vector<uint8_t> p = Pattern(160, static_cast<uint8_t>(seq0 + i));
            v.insert(v.end(), p.begin(), p.end());
        }
        return v;
    };
    // Announce mode: each pair of packet pairs comes out as one mix of 320 bytes.
    auto mixed = [&](uint16_t seq0, int pairs) {
        std::vector<uint8_t> v;
        for (int i = 0; i + 2 <= pairs; i += 2) {
            const std::vector<uint8_t> rx = expected(static_cast<uint16_t>(seq0 + i), 2);
            const std::vector<uint8_t> tx = expected(static_cast<uint16_t>(seq0 + 100 + i), 2);
            std::vector<uint8_t> out(rx.size());
            Sonmar_Mixing(rx.data(), tx.data(), out.data(), static_cast<int>(out.size()), RTP_PT_PCMU);
            v.insert(v.end(), out.begin(), out.end());
        }
        return v;
    };
    auto recorded = [&] {
        const std::string temp = SonmarCH[1].TMP_FILE_PATH;
        EXPECT_EQ(Sonmar_New_Record_Stop(1, "test"), 1);
        std::vector<uint8_t> file = ReadFile(temp);
        return file.size() < static_cast<size_t>(WAV_HEADER_SIZE)
                   ? file
                   : std::vector<uint8_t>(file.begin() + WAV_HEADER_SIZE, file.end());
    };
    struct TCase {
        const char* name;
        bool announce;       // ANNOUNCE_RECORDING_YN on: packets of both directions
        int before;          // packets (announce mode: pairs) between the answer and the start
        bool endUnacked;     // the call ends before its ACK, a new one starts on the channel
        bool otherLeg;       // another call leg has the channel at the start
        int kept;            // of the packets before
    };
    // room for HELD_PACKETS of the largest size: more of these 172-byte ones
    const int bound = HELD_PACKETS * (2 + HELD_PACKET_MAX) / (2 + 172);
    const TCase cases[] = {
        {"held and written first", false, 3, false, false, 3},
        {"held up to the bound", false, bound + 20, false, false, bound},
        {"call ended unacknowledged", false, 3, true, false, 0},
        {"another call at the start", false, 3, false, true, 0},
        {"announce mode: both directions held and mixed", true, 4, false, false, 4},
        {"announce mode: call ended unacknowledged", true, 4, true, false, 0},
    };
    for (const TCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        GConfig.nAnnounceRecordIs = tc.announce ? 1 : 0;
        SetupChannel(1, "2001");
        SonmarCH[1].g_hCallLeg = &legA;
        RecordingHoldUntilStart(1, true);
        EXPECT_EQ(FindRecordingChannel(6300, 40000), 1);
        feed(tc.before, 100, tc.announce ? 0 : 1);
        if (tc.endUnacked) {
            RecordingHoldUntilStart(1, false);
            EXPECT_EQ(FindRecordingChannel(6300, 40000), -1);
        }
        if (tc.otherLeg)
            SonmarCH[1].g_hCallLeg = &legB;
        ASSERT_EQ(Sonmar_New_Record_Start(1, "test"), 1);
        feed(2, 1000, tc.announce ? 0 : 1);  // after the start
        std::vector<uint8_t> want = tc.announce ? mixed(100, tc.kept) : expected(100, tc.kept);
        std::vector<uint8_t> after = tc.announce ? mixed(1000, 2) : expected(1000, 2);
        want.insert(want.end(), after.begin(), after.end());
        EXPECT_EQ(SONMAR_CH[1].kcnt, want.size());
        EXPECT_EQ(recorded(), want);
    }
    // A channel that does not record holds nothing and stays out of the lookup.
    GConfig.nAnnounceRecordIs = 0;
    SetupChannel(1, "2001");
    SonmarCH[1].REC_YN = 0;
    SonmarCH[1].g_hCallLeg = &legA;
    RecordingHoldUntilStart(1, true);
    EXPECT_EQ(FindRecordingChannel(6300, 40000), -1);
}

// A directory reload resets only the channels in no call. From the moment a call takes its
// channel it is in one, though its recording has not started: a reset then would take its Call-ID
// and port pair, and the recording that starts at its ACK would get none of its audio.
TEST_F(RecordingCaptureTest, ReloadLeavesACallAloneFromItsAnswerToItsStop)
{
    int leg = 0;
    // A reload's load of the channel: reset when the guard says it is in no call, as the
    // directory's loaders do. True when it was in one.
    auto reload = [] {
        bool bInCall = false;
        RecordingChannelReloadGuard(
            1,
            +[](int ch, bool bIn, void* ctx) {
                *static_cast<bool*>(ctx) = bIn;
                if (!bIn)
                    SonmarChinit(ch);
            },
            &bInCall);
        return bInCall;
    };
    // The answer as the SIP layer gives it: the take, the call's data, the hold, the take's end.
    // A reload between the data and the hold finds the channel in the call.
    auto answer = [&] {
        SetupChannel(1, "2001");
        RecordingTakeCall(1, true);
        CopyField(SonmarCH[1].CALL_ID1, "call-1@module");
        SetChannelCallLeg(SonmarCH[1], &leg);
        EXPECT_TRUE(reload()) << "taking the call, its answer not yet held";
        EXPECT_STREQ(SonmarCH[1].CALL_ID1, "call-1@module");
        EXPECT_EQ(ChannelPort(SonmarCH[1].RemotePortNo), 40000);
        RecordingHoldUntilStart(1, true);
        RecordingTakeCall(1, false);
    };
    auto packet = [] {
        TFrameSpec f;
        f.payload = Pattern(160);
        std::vector<uint8_t> frame = BuildFrame(f);
        struct pcap_pkthdr h {};
        h.caplen = h.len = static_cast<bpf_u_int32>(frame.size());
        got_packet(nullptr, &h, frame.data());
    };

    SetupChannel(1, "2001");
    EXPECT_FALSE(reload()) << "idle";

    answer();
    EXPECT_TRUE(reload()) << "answered, its ACK awaited";
    EXPECT_STREQ(SonmarCH[1].CALL_ID1, "call-1@module");
    ASSERT_EQ(Sonmar_New_Record_Start(1, "test"), 1);
    EXPECT_TRUE(reload()) << "recording";
    packet();
    EXPECT_EQ(SONMAR_CH[1].kcnt, 160u) << "the call's audio after the start";
    ASSERT_EQ(Sonmar_New_Record_Stop(1, "test"), 1);
    EXPECT_FALSE(reload()) << "stopped";

    answer();
    RecordingHoldUntilStart(1, false);  // ended without its ACK
    EXPECT_FALSE(reload()) << "ended unacknowledged";

    // A channel that records nothing holds no call: once its answer is out, a reload may reset it.
    SetupChannel(1, "2001");
    SonmarCH[1].REC_YN = 0;
    RecordingTakeCall(1, true);
    EXPECT_TRUE(reload()) << "taking the call";
    RecordingHoldUntilStart(1, true);
    RecordingTakeCall(1, false);
    EXPECT_FALSE(reload()) << "answered, not recorded";
}

// Appends from the capture side while other threads answer, start and stop the channel: with
// the channel lock no write reaches a closed file (the sanitizers see any that does), and every
// file ends with a whole number of packets. The call leg the stop clears is read meanwhile as
// the ACK watchdog reads it: whether the clear holds the leg's lock is ThreadSanitizer's to judge
// (scripts/tsan), which reports an unlocked clear against these reads.
TEST_F(RecordingCaptureTest, StopsRaceAppendsSafely)
{
    SetupChannel(1, "2001");
    TFrameSpec f;
    const std::vector<uint8_t> frame = BuildFrame(f);
    std::atomic<bool> done{false};
    std::thread capture([&] {
        struct pcap_pkthdr h {};
        h.caplen = h.len = static_cast<bpf_u_int32>(frame.size());
        while (!done)
            got_packet(nullptr, &h, frame.data());
    });
    int leg = 0;
    std::thread watchdog([&] {
        // Each read's value goes to a volatile: a read whose value is thrown away is removed
        // by the compiler, and ThreadSanitizer would then see the lock alone.
        volatile TSipKitHandle hSeen = nullptr;
        while (!done) {
            hSeen = ChannelCallLeg(SonmarCH[1]);
            std::this_thread::yield();
        }
        (void)hSeen;
    });
    std::vector<std::string> files;
    for (int i = 0; i < 200; ++i) {
        SetChannelPort(SonmarCH[1].PortNo, 6300);  // as the SIP thread sets them at the answer
        SetChannelPort(SonmarCH[1].RemotePortNo, 40000);
        SetChannelCallLeg(SonmarCH[1], &leg);
        int r = Sonmar_New_Record_Start(1, "race");
        if (r == 1)
            files.push_back(SonmarCH[1].TMP_FILE_PATH);
        std::this_thread::yield();
        Sonmar_New_Record_Stop_CCS(1, "race");
    }
    done = true;
    capture.join();
    watchdog.join();
    EXPECT_EQ(ChannelCallLeg(SonmarCH[1]), nullptr) << "the last stop left its call leg on the channel";
    ASSERT_FALSE(files.empty());
    for (const std::string& p : files) {
        std::vector<uint8_t> b = ReadFile(p);
        if (b.empty())
            continue;  // a later start in the same millisecond reused the name
        ASSERT_GE(b.size(), static_cast<size_t>(WAV_HEADER_SIZE));
        EXPECT_EQ((b.size() - WAV_HEADER_SIZE) % 160, 0u) << p;
        EXPECT_EQ(Le32(b, 40), b.size() - WAV_HEADER_SIZE) << p;
    }
}

}  // namespace
