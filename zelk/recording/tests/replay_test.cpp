// Buffer replay into a recording file (against the direct capture path), the mix of a call's
// two directions, and the channel event lists with their workers.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <thread>

#include "TalveroPacketBuffer.h"
#include "TalveroRtpBuffer.h"
#include "rec_test_util.h"
#include "rtp_frames.h"
#include "utils.h"

namespace {

std::vector<uint8_t> Payload(int seq, size_t len)
{
    std::vector<uint8_t> v(len);
    for (size_t i = 0; i < len; ++i)
        v[i] = static_cast<uint8_t>(seq * 31 + i * 7);
    return v;
}

std::vector<uint8_t> Frame(int seq, size_t len = 160, bool rx = true)
{
    TFrameSpec f;
    if (!rx) {
        std::swap(f.src, f.dst);
        std::swap(f.sport, f.dport);
        f.ssrc = 0x55667788;
    }
    f.seq = static_cast<uint16_t>(seq);
    f.payload = Payload(seq, len);
    return BuildFrame(f);
}

class ReplayTest : public RecordingTest {
protected:
    void SetUp() override
    {
        RecordingTest::SetUp();
        Sonmar_InitChannelBuffers("");
        for (int ch : {1, 2}) {
            GV.RtpBuffer[ch].InitVariable(true);
            std::vector<uint8_t> sink(200000);
            while (GV.RtpBuffer[ch].GetRtp_SingleBuffer_RX(sink.data(), 200000) > 0 ||
                   GV.RtpBuffer[ch].GetRtp_SingleBuffer_TX(sink.data(), 200000) > 0) {
            }
            GV.PktBuffer[ch].SetMaxPacketLength(250);
            GV.PktBuffer[ch].SetMaxBufferSize(4);  // dumps while the frames come in
            GV.PktBuffer[ch].SetWriteFilePathName(m_base + "/ch" + std::to_string(ch) + ".pkt");
        }
    }
    void TearDown() override
    {
        for (int ch : {1, 2}) {
            GV.PktBuffer[ch].SetWriteFilePathName("");
            while (!GV.PktBuffer[ch].IsEmpty())
                GV.PktBuffer[ch].Pop();
        }
        RecordingTest::TearDown();
    }

    // The data of the channel's recording after a stop (past the header of a plain one).
    std::vector<uint8_t> StopAndRead(int ch)
    {
        const bool srtp = SonmarCH[ch].SRTP_YN != 0;
        const std::string temp = SonmarCH[ch].TMP_FILE_PATH;
        EXPECT_EQ(Sonmar_New_Record_Stop(ch, "test"), 1);
        std::vector<uint8_t> file = ReadFile(std::filesystem::exists(temp) ? temp : FinalPathOf(temp));
        const size_t skip = srtp ? 0 : WAV_HEADER_SIZE;
        if (!srtp && file.size() >= skip) {
            EXPECT_EQ(Le32(file, 40), file.size() - skip) << "header's data size";
        }
        return file.size() >= skip ? std::vector<uint8_t>(file.begin() + static_cast<long>(skip), file.end())
                                   : std::vector<uint8_t>();
    }

    // Channel 1 records the frames through the capture path, channel 2 through its packet
    // buffer, the dump and the replay.
    void RecordBothWays(const std::vector<std::vector<uint8_t>>& direct, const std::vector<std::vector<uint8_t>>& buffered,
                        int srtp, std::vector<uint8_t>& outDirect, std::vector<uint8_t>& outReplay)
    {
        SetupChannel(1, "2001");
        SetupChannel(2, "2002", 1, 6302, 40002);
        SonmarCH[1].SRTP_YN = SonmarCH[2].SRTP_YN = srtp;
        ASSERT_EQ(Sonmar_New_Record_Start(1, "test"), 1);
        ASSERT_EQ(Sonmar_New_Record_Start(2, "test"), 1);
        for (const auto& f : direct) {
            struct pcap_pkthdr h {};
            h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
            got_packet(nullptr, &h, f.data());
        }
        for (const auto& f : buffered)
            GV.PktBuffer[2].InsertPacket(f.data(), static_cast<int>(f.size()));
        EXPECT_EQ(Sonmar_GetPacketBufferData(2), static_cast<int>(buffered.size()));
        EXPECT_FALSE(std::filesystem::exists(m_base + "/ch2.pkt"));
        Sonmar_FileWrite(2);
        outDirect = StopAndRead(1);
        outReplay = StopAndRead(2);
    }
};

TEST_F(ReplayTest, SrtpCallReplaysToTheDirectPathsBytes)
{
    std::vector<std::vector<uint8_t>> frames;
    for (int s = 65530; s < 65530 + 30; ++s)
        frames.push_back(Frame(s & 0xFFFF, 170));
    std::vector<uint8_t> direct, replay;
    RecordBothWays(frames, frames, 1, direct, replay);
    EXPECT_EQ(direct.size(), 30u * 182u);
    EXPECT_EQ(replay, direct);
    EXPECT_EQ(SONMAR_CH[2].kcnt, 0u);  // reset by the stop, after the header was finished
}

TEST_F(ReplayTest, ReorderedSrtpCallReplaysInOrderWithoutItsLostPacket)
{
    // In order through the capture path, shuffled across a wrap (packet 0 lost) through the
    // buffer: the replay is the in-order recording less the lost packet.
    std::vector<std::vector<uint8_t>> inOrder, shuffled;
    for (int s = 65500; s < 65500 + 80; ++s)
        if ((s & 0xFFFF) != 0)
            inOrder.push_back(Frame(s & 0xFFFF, 170));
    shuffled = inOrder;
    std::mt19937 rng(24);
    for (size_t i = 1; i + 1 < shuffled.size(); i += 3)
        if (rng() % 2)
            std::swap(shuffled[i], shuffled[i + 1]);
    std::swap(shuffled[0], shuffled[1]);  // even the first packet arrives late
    std::vector<uint8_t> direct, replay;
    RecordBothWays(inOrder, shuffled, 2, direct, replay);
    EXPECT_EQ(replay, direct);
}

TEST_F(ReplayTest, PlainCallReplaysAsTheMixOfItsDirections)
{
    std::vector<std::vector<uint8_t>> frames;
    for (int s = 1; s <= 20; ++s)
        frames.push_back(Frame(s));
    std::vector<uint8_t> direct, replay;
    RecordBothWays(frames, frames, 0, direct, replay);
    ASSERT_EQ(direct.size(), 20u * 160u);
    ASSERT_EQ(replay.size(), direct.size());
    // No TX: each byte is the far end's sample doubled against mu-law silence.
    for (size_t i = 0; i < direct.size(); ++i) {
        int s = 2 * ulaw2linear(direct[i]);
        s = std::clamp(s, -32768, 32767);
        ASSERT_EQ(replay[i], linear2ulaw(static_cast<short>(s))) << i;
    }
}

TEST_F(ReplayTest, PlainCallWithBothDirectionsMixesThemInTime)
{
    SetupChannel(2, "2002", 1, 6302, 40002);
    ASSERT_EQ(Sonmar_New_Record_Start(2, "test"), 1);
    // RX 10..19; TX starts at RX's index 4 and sends 3 packets.
    std::vector<std::vector<uint8_t>> frames;
    for (int s = 10; s < 20; ++s) {
        frames.push_back(Frame(s));
        if (s >= 14 && s < 17)
            frames.push_back(Frame(s + 100, 160, false));
    }
    for (const auto& f : frames)
        GV.PktBuffer[2].InsertPacket(f.data(), static_cast<int>(f.size()));
    EXPECT_EQ(Sonmar_GetPacketBufferData(2), 13);
    EXPECT_EQ(Sonmar_FileWrite(2), 10 * 160);
    std::vector<uint8_t> out = StopAndRead(2);
    ASSERT_EQ(out.size(), 10u * 160u);
    for (int k = 0; k < 10; ++k) {
        const std::vector<uint8_t> rx = Payload(10 + k, 160);
        const std::vector<uint8_t> tx = k >= 4 && k < 7 ? Payload(114 + k - 4, 160) : std::vector<uint8_t>(160, 0xFF);
        for (int i = 0; i < 160; ++i) {
            int s = 2 * (ulaw2linear(rx[static_cast<size_t>(i)]) + ulaw2linear(tx[static_cast<size_t>(i)]));
            s = std::clamp(s, -32768, 32767);
            ASSERT_EQ(out[static_cast<size_t>(k * 160 + i)], linear2ulaw(static_cast<short>(s))) << k << " " << i;
        }
    }
}

TEST_F(ReplayTest, ReplayReadsWholeRecordsOnlyAndRemovesTheDump)
{
    const std::string path = m_base + "/ch2.pkt";
    struct TCase {
        const char* name;
        size_t extra;  // bytes after two whole records
    };
    for (const TCase& tc : {TCase{"two records", 0}, TCase{"a record cut short", 100}, TCase{"empty file", 0}}) {
        SCOPED_TRACE(tc.name);
        const bool empty = std::string(tc.name) == "empty file";
        std::string bytes;
        if (!empty) {
            for (int s : {1, 2}) {
                std::vector<uint8_t> f = Frame(s);
                f.resize(250, 0);
                bytes.append(f.begin(), f.end());
            }
            std::vector<uint8_t> f = Frame(3);  // whole frame, but the record is cut
            bytes.append(f.begin(), f.begin() + static_cast<long>(tc.extra));
        }
        WriteText(path, bytes);
        EXPECT_EQ(Sonmar_GetPacketBufferData(2), empty ? 0 : 2);
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_EQ(GV.RtpBuffer[2].GetListCount_RX(), empty ? 0 : 2);
        std::vector<uint8_t> sink(10000);
        GV.RtpBuffer[2].GetRtp_SingleBuffer_RX(sink.data(), 10000);
        GV.RtpBuffer[2].InitVariable(false);
    }
    // Without a path there is nothing to replay; a channel out of range is refused.
    GV.PktBuffer[2].SetWriteFilePathName("");
    EXPECT_EQ(Sonmar_GetPacketBufferData(2), 0);
    EXPECT_EQ(Sonmar_GetPacketBufferData(600), -1);
    EXPECT_EQ(Sonmar_FileWrite_MIX(2, reinterpret_cast<const unsigned char*>("x"), 1), 0);  // no open file
}

TEST(Mixing, SumsDoublesAndSaturates)
{
    struct TCase {
        uint8_t a, b;
        int pt;
        uint8_t out;
    };
    // 0x80 is mu-law full scale (+32124); 0xAA is A-law full scale (+32256).
    const TCase cases[] = {
        {0xFF, 0xFF, 0, 0xFF},  // silence stays silence
        {0x80, 0x80, 0, 0x80},  // saturated at full scale, not wrapped
        {0x00, 0x00, 0, 0x00},  // negative full scale
        {0xAA, 0xAA, 8, 0x80},  // A-law in, mu-law out
        {0x2A, 0x2A, 8, 0x00},
        {0xD5, 0xD5, 8, linear2ulaw(static_cast<short>(4 * alaw2linear(0xD5)))},
    };
    for (const TCase& tc : cases) {
        uint8_t out = 0x12;
        Sonmar_Mixing(&tc.a, &tc.b, &out, 1, tc.pt);
        EXPECT_EQ(out, tc.out) << int(tc.a) << " " << tc.pt;
    }
    EXPECT_EQ(Sonmar_Amplification(20000, 2.0), 32767);
    EXPECT_EQ(Sonmar_Amplification(-20000, 2.0), -32768);
    EXPECT_EQ(Sonmar_Amplification(-7, 1.5), -10);  // toward zero
}

// ---------------------------------------------------------------- event lists

class EventListTest : public RecordingTest {
protected:
    void StartWorker(int n)
    {
        GThreadList[n].bThreadStop = false;
        ASSERT_EQ(pthread_create(&GThreadList[n].hHandle, nullptr, Sonmar_Thread_Event_Queue, &GV.nArgIndex[n]), 0);
        m_running.push_back(n);
    }
    void TearDown() override
    {
        for (int n : m_running) {
            GThreadList[n].bThreadStop = true;
            pthread_join(GThreadList[n].hHandle, nullptr);
        }
        RecordingTest::TearDown();
    }
    static bool WaitFor(const std::function<bool()>& done)
    {
        for (int i = 0; i < 1000; ++i) {  // 10 s: far beyond the worker's 100-ms naps
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::vector<int> m_running;
};

TEST_F(EventListTest, ChannelsOfOneListAreHandledInTheOrderQueued)
{
    Sonmar_InitChannelBuffers("");
    for (int ch : {5, 105, 205})
        SetupChannel(ch, ("2" + std::to_string(ch)).c_str(), 1, 6300 + ch * 2, 40000 + ch * 2);
    Sonmar_MakeEvent_Start(205, "first requester with a name longer than forty-nine characters, cut");
    Sonmar_MakeEvent_Start(5, "second");
    Sonmar_MakeEvent_Start(105, "third");
    Sonmar_MakeEvent_Start(700, "no such channel");  // list 0
    EXPECT_EQ(Sonmar_EventCount(5), 3);
    EXPECT_EQ(Sonmar_EventCount(0), 1);
    StartWorker(5);
    StartWorker(0);
    ASSERT_TRUE(WaitFor([] { return Sonmar_EventCount(5) == 0 && Sonmar_EventCount(0) == 0; }));
    ASSERT_TRUE(WaitFor([] { return rFileChk[5] == 1 && rFileChk[105] == 1 && rFileChk[205] == 1; }));
    std::string log = PrintLogText();
    const std::string first =
        std::string("first requester with a name longer than forty-nine characters, cut").substr(0, 49);
    size_t a = log.find("CH[205] SONMAR_EVENT_START FROM [" + first + "]");
    size_t b = log.find("CH[5] SONMAR_EVENT_START FROM [second]");
    size_t c = log.find("CH[105] SONMAR_EVENT_START FROM [third]");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(c, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_NE(log.find("CH[5] IN. Called[Sonmar_Thread_Event_Queue]"), std::string::npos);

    // The HTTP-style stop keeps the call's data; the full stop ends it.
    CopyField(SonmarCH[5].CUST_PHONE1, "0212");
    CopyField(SonmarCH[105].CUST_PHONE1, "0213");
    Sonmar_MakeEvent_Stop_CCS(5, "ccs");
    Sonmar_MakeEvent_Stop(105, "bye");
    // The worker carries an event out under its list's lock, so an empty list has them done.
    ASSERT_TRUE(WaitFor([] { return Sonmar_EventCount(5) == 0; }));
    EXPECT_EQ(rFileChk[5], 0);
    EXPECT_EQ(rFileChk[105], 0);
    EXPECT_STREQ(SonmarCH[5].CUST_PHONE1, "0212");
    EXPECT_EQ(SonmarCH[5].PortNo, 6310);
    EXPECT_STREQ(SonmarCH[105].CUST_PHONE1, "");
    EXPECT_EQ(SonmarCH[105].PortNo, 0);
    EXPECT_EQ(rFileChk[205], 1);
}

TEST_F(EventListTest, ProducersOnManyThreadsLoseNoEvent)
{
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
        producers.emplace_back([] {
            for (int i = 0; i < 250; ++i)
                Sonmar_MakeEvent_Stop(42 + 100 * (i % 5), "load");
        });
    for (auto& t : producers)
        t.join();
    EXPECT_EQ(Sonmar_EventCount(42), 1000);
    StartWorker(42);
    ASSERT_TRUE(WaitFor([] { return Sonmar_EventCount(42) == 0; }));
}

TEST(EventListDeath, WorkerOfNoListEndsTheProcess)
{
    // A forked child of a program with running log threads can inherit a held lock; run the
    // case in a fresh process instead.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int n = 100;
    EXPECT_EXIT(Sonmar_Thread_Event_Queue(&n), ::testing::ExitedWithCode(1), "");
}

}  // namespace
