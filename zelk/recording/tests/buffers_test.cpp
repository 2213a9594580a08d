// The per-channel packet buffer (records, bound, dumps) and RTP buffer (directions, order by
// sequence number across wraps, duplicates, SSRCs, silence), fed with crafted frames.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "TalveroPacketBuffer.h"
#include "TalveroRtpBuffer.h"
#include "rtp_frames.h"
#include "testsupport.h"

namespace {

std::vector<uint8_t> FileBytes(const std::string& path)
{
    std::string s = ReadText(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// ---------------------------------------------------------------- packet buffer

TEST(PacketBuffer, RecordsAreZeroPaddedAndDumpsAppend)
{
    TempDir dir;
    const std::string path = dir.str() + "/ch1.pkt";
    CTalveroPacketBuffer b;
    b.SetMaxPacketLength(250);
    b.SetMaxBufferSize(3);
    b.SetWriteFilePathName(path);
    std::vector<uint8_t> big(251, 0x11), p[4];
    EXPECT_FALSE(b.InsertPacket(big.data(), 251));  // longer than a record: ignored
    EXPECT_EQ(b.GetSize(), 0);
    for (int i = 0; i < 4; ++i) {
        p[i].assign(100 + static_cast<size_t>(i), static_cast<uint8_t>(0xA0 + i));
        EXPECT_TRUE(b.InsertPacket(p[i].data(), static_cast<int>(p[i].size())));
    }
    // The fourth insertion first dumped the three before it.
    EXPECT_EQ(b.GetSize(), 1);
    EXPECT_EQ(b.GetFront()[0], 0xA3);
    std::vector<uint8_t> file = FileBytes(path);
    ASSERT_EQ(file.size(), 3u * 250u);
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> rec(file.begin() + i * 250, file.begin() + (i + 1) * 250);
        std::vector<uint8_t> want = p[i];
        want.resize(250, 0);
        EXPECT_EQ(rec, want) << "record " << i;
    }
    // A second dump to the same path appends its records.
    EXPECT_EQ(b.SaveFile(), 1);
    EXPECT_TRUE(b.IsEmpty());
    file = FileBytes(path);
    ASSERT_EQ(file.size(), 4u * 250u);
    EXPECT_EQ(file[3 * 250], 0xA3);
    EXPECT_EQ(file[3 * 250 + 103], 0);
    b.Pop();  // nothing on an empty buffer
    EXPECT_EQ(b.GetWriteFilePathName(), path);
}

TEST(PacketBuffer, FailedDumpKeepsTheQueueWithinItsBound)
{
    TempDir dir;
    CTalveroPacketBuffer b;
    b.SetMaxPacketLength(250);
    b.SetMaxBufferSize(3);
    uint8_t pkt[50] = {7};
    // No path, then a path in a folder that does not exist: every dump fails.
    for (const std::string& path : {std::string(), dir.str() + "/missing/ch1.pkt"}) {
        b.SetWriteFilePathName(path);
        EXPECT_EQ(b.SaveFile(), 0);
        for (int i = 0; i < 10; ++i)
            b.InsertPacket(pkt, sizeof pkt);
        EXPECT_EQ(b.GetSize(), 3);
        EXPECT_TRUE(b.IsFull());
    }
    // Once the file can be written, the next insertion dumps what waited and is queued.
    b.SetWriteFilePathName(dir.str() + "/ch1.pkt");
    EXPECT_TRUE(b.InsertPacket(pkt, sizeof pkt));
    EXPECT_EQ(b.GetSize(), 1);
    EXPECT_EQ(FileBytes(dir.str() + "/ch1.pkt").size(), 3u * 250u);
}

TEST(PacketBuffer, UnconfiguredBufferIsAlwaysFull)
{
    CTalveroPacketBuffer b;
    uint8_t pkt[1] = {1};
    EXPECT_TRUE(b.IsFull());
    EXPECT_FALSE(b.InsertPacket(pkt, 1));
    EXPECT_EQ(b.GetSize(), 0);
    EXPECT_TRUE(b.InitLock());
}

// Three 250-byte records against a file-size limit of 600 bytes: 0 when two whole records are
// in the file and the third, cut short, was taken back off it and stays queued.
int DumpAgainstAFileSizeLimit()
{
    TempDir dir;
    const std::string path = dir.str() + "/ch1.pkt";
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl;
    rl.rlim_cur = 600;
    rl.rlim_max = RLIM_INFINITY;
    setrlimit(RLIMIT_FSIZE, &rl);
    CTalveroPacketBuffer b;
    b.SetMaxPacketLength(250);
    b.SetMaxBufferSize(10);
    b.SetWriteFilePathName(path);
    uint8_t pkt[100] = {9};
    for (int i = 0; i < 3; ++i)
        b.InsertPacket(pkt, sizeof pkt);
    const int r = b.SaveFile();
    return r == 0 && std::filesystem::file_size(path) == 500 && b.GetSize() == 1 ? 0 : 1;
}

TEST(PacketBuffer, RecordCutShortByAFullDiskIsTakenBack)
{
    // In a child of its own: the file-size limit applies to the whole process.
    EXPECT_EXIT(_exit(DumpAgainstAFileSizeLimit()), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------- RTP buffer

constexpr uint32_t kSsrcRx = 0xA1A1A1A1, kSsrcTx = 0xB2B2B2B2;

// A frame of the module's stream to the recorder (RX) or back (TX); the payload bytes carry
// the low byte of the sequence number so an order can be read from the output.
std::vector<uint8_t> Rtp(int seq, bool rx = true, uint32_t ssrc = 0, int pt = 0, size_t len = 160)
{
    TFrameSpec f;
    if (!rx) {
        f.src = "192.0.2.10";
        f.dst = "192.0.2.20";
        f.sport = 6300;
        f.dport = 40000;
    }
    f.seq = static_cast<uint16_t>(seq);
    f.ssrc = ssrc ? ssrc : (rx ? kSsrcRx : kSsrcTx);
    f.byte1 = static_cast<uint8_t>(pt);
    f.payload.assign(len, static_cast<uint8_t>(seq));
    return BuildFrame(f);
}

bool Insert(CTalveroRtpBuffer& b, const std::vector<uint8_t>& frame)
{
    return b.InsertRtpListDoubleBuffer(frame.data(), static_cast<int>(frame.size()));
}

// The sequence numbers handed out by the header reader (-1 for a silence entry's zero header).
std::vector<int> DrainSeqs(CTalveroRtpBuffer& b, bool rx = true)
{
    std::vector<uint8_t> buf(100000);
    int n = rx ? b.GetRtp_SingleBuffer_RX(buf.data(), static_cast<int>(buf.size()))
               : b.GetRtp_SingleBuffer_TX(buf.data(), static_cast<int>(buf.size()));
    std::vector<int> seqs;
    for (int off = 0; off < n; off += 12 + 160) {
        bool zero = buf[off] == 0;
        seqs.push_back(zero ? -1 : (buf[off + 2] << 8 | buf[off + 3]));
    }
    return seqs;
}

TEST(RtpBuffer, SequenceNumbersPlaceEachPacket)
{
    struct TCase {
        const char* name;
        std::vector<int> arrivals;
        std::vector<int> order;
    };
    const std::vector<TCase> cases = {
        {"reordered", {100, 102, 101}, {100, 101, 102}},
        {"wrap with 0", {65534, 65535, 0, 1}, {65534, 65535, 0, 1}},
        {"wrap with packet 0 lost, reordered around it", {65533, 65535, 65534, 2, 1, 3}, {65533, 65534, 65535, 1, 2, 3}},
        {"late packet before the first", {500, 501, 499, 502}, {499, 500, 501, 502}},
        {"late packet before the first across a wrap", {1, 2, 65535, 3}, {65535, 1, 2, 3}},
        {"duplicates", {10, 11, 11, 12, 10}, {10, 11, 12}},
        {"packet 0 twice after a wrap", {65535, 0, 1, 0, 2}, {65535, 0, 1, 2}},
    };
    for (const TCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        CTalveroRtpBuffer b;
        for (int s : tc.arrivals)
            EXPECT_TRUE(Insert(b, Rtp(s)));
        EXPECT_EQ(b.GetListCount_RX(), static_cast<int>(tc.order.size()));
        EXPECT_EQ(DrainSeqs(b), tc.order);
        EXPECT_EQ(b.GetListCount_RX(), 0);
    }
}

TEST(RtpBuffer, IndexOfASequenceNumberAcrossWraps)
{
    CTalveroRtpBuffer b;
    int round = 0, high = -1;
    EXPECT_EQ(b.GetIndexBySeqNo(65530, 3, round, high), 9);
    // A second wrap without packet 0, in steps a real stream could lose.
    const std::pair<int, int> steps[] = {{30000, 30006}, {60000, 60006}, {10, 65536 * 2 + 10 - 65530},
                                         {65535, 65536 + 65535 - 65530}, {20, 65536 * 2 + 20 - 65530}};
    for (auto [seq, index] : steps)
        EXPECT_EQ(b.GetIndexBySeqNo(65530, seq, round, high), index) << seq;
    EXPECT_EQ(b.GetIndexBySeqNo(65536, 1, round, high), -1);
    EXPECT_NE(b.GetLastErrorMsg().find("Warning! Set BaseSeqNo size over. (65536)"), std::string::npos);
    EXPECT_EQ(b.GetIndexBySeqNo(1, -1, round, high), -1);
    EXPECT_NE(b.GetLastErrorMsg().find("Warning! Sequence number range over. (-1)"), std::string::npos);
}

TEST(RtpBuffer, LaterDirectionStartsWithSilenceUpToTheFirst)
{
    CTalveroRtpBuffer b;
    for (int s = 1000; s <= 1050; ++s)
        Insert(b, Rtp(s));  // RX indexes 0..50
    Insert(b, Rtp(7, false));
    Insert(b, Rtp(8, false));
    EXPECT_EQ(b.GetListCount_TX(), 52);
    std::vector<int> tx = DrainSeqs(b, false);
    ASSERT_EQ(tx.size(), 52u);
    EXPECT_EQ(std::vector<int>(tx.begin(), tx.begin() + 50), std::vector<int>(50, -1));
    EXPECT_EQ(tx[50], 7);
    EXPECT_EQ(tx[51], 8);
    // Silence entries carry silence of the payload type: 0xFF for mu-law.
    CTalveroRtpBuffer c;
    Insert(c, Rtp(1));
    Insert(c, Rtp(2));
    Insert(c, Rtp(9, false));
    std::vector<uint8_t> data(1000);
    ASSERT_EQ(c.GetRtpData_SingleBuffer_TX(data.data(), 1000), 320);
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 160), std::vector<uint8_t>(160, 0xFF));
    EXPECT_EQ(data[160], 9);
}

TEST(RtpBuffer, SecondSsrcInOneDirectionBecomesTheOtherTimeLine)
{
    // The module's stream changes SSRC on the same ports: classified by SSRC, the new one
    // is the second time line, starting where the first had got to.
    CTalveroRtpBuffer b;
    for (int s = 100; s <= 104; ++s)
        Insert(b, Rtp(s, true, 0x1111));
    for (int s = 5000; s <= 5002; ++s)
        Insert(b, Rtp(s, true, 0x2222));
    EXPECT_EQ(b.GetTotalSSRC(), 2);
    EXPECT_EQ(DrainSeqs(b, true), (std::vector<int>{100, 101, 102, 103, 104}));
    EXPECT_EQ(DrainSeqs(b, false), (std::vector<int>{-1, -1, -1, -1, 5000, 5001, 5002}));
}

TEST(RtpBuffer, ThirdSsrcIsNotStoredAndRebasesTheDirectionItShares)
{
    CTalveroRtpBuffer b;
    for (int s = 10; s <= 12; ++s) {
        Insert(b, Rtp(s));
        Insert(b, Rtp(s + 100, false));
    }
    // A third SSRC from the module's address and port: not stored, RX is re-based on it.
    EXPECT_FALSE(Insert(b, Rtp(7000, true, 0x3333)));
    EXPECT_EQ(b.GetTotalSSRC(), 3);
    EXPECT_EQ(b.GetListCount_RX(), 3);
    // Its next packets are RX and follow what RX holds instead of writing over it.
    EXPECT_TRUE(Insert(b, Rtp(7001, true, 0x3333)));
    EXPECT_TRUE(Insert(b, Rtp(7002, true, 0x3333)));
    EXPECT_EQ(DrainSeqs(b, true), (std::vector<int>{10, 11, 12, 7001, 7002}));
    // A stranger's SSRC on other addresses marks both directions for a re-base.
    TFrameSpec f;
    f.src = "198.51.100.1";
    f.dst = "198.51.100.2";
    f.sport = 1;
    f.dport = 2;
    f.ssrc = 0x4444;
    std::vector<uint8_t> stranger = BuildFrame(f);
    EXPECT_FALSE(b.InsertRtpListDoubleBuffer(stranger.data(), static_cast<int>(stranger.size())));
    EXPECT_EQ(b.GetListCount_RX() + b.GetListCount_TX(), 3);
}

TEST(RtpBuffer, GapsAreFilledWithSilenceOfTheNextPacket)
{
    CTalveroRtpBuffer b;
    for (int s : {20, 21, 24, 26, 22})  // 23 and 25 lost, 22 late
        Insert(b, Rtp(s, true, 0, 8));
    b.LossPacketMakeSilence();
    EXPECT_EQ(b.GetListCount_RX(), 7);
    std::vector<uint8_t> data(2000);
    ASSERT_EQ(b.GetRtpData_SingleBuffer_RX(data.data(), 2000), 7 * 160);
    const int want[] = {20, 21, 22, 0x55, 24, 0x55, 26};  // A-law silence is 0x55
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(data[static_cast<size_t>(i) * 160 + 159], want[i]) << i;
    // What was handed out is not filled again.
    Insert(b, Rtp(30, true, 0, 8));
    b.LossPacketMakeSilence_RX();
    EXPECT_EQ(b.GetListCount_RX(), 4);  // 27, 28, 29 silence and 30
}

// The wire records of a captured frame: where each field lies, and which frames give them.
TEST(RtpBuffer, WireRecordsOfACapturedFrame)
{
    using B = CTalveroRtpBuffer;
    const struct {
        const char* name;
        TFrameSpec spec;
        bool ok;
        int ipOffset;
        int ihl;
    } cases[] = {
        {"plain", {}, true, 14, 20},
        {"802.1Q tag", [] { TFrameSpec f; f.vlan = true; return f; }(), true, 18, 20},
        {"IP options", [] { TFrameSpec f; f.ihlWords = 6; return f; }(), true, 14, 24},
        {"TCP is read too (its ports)", [] { TFrameSpec f; f.proto = 6; return f; }(), true, 14, 20},
        {"no IPv4", [] { TFrameSpec f; f.etherType = 0x86DD; return f; }(), false, 0, 0},
        {"IHL below 5", [] { TFrameSpec f; f.ihlWords = 4; return f; }(), false, 0, 0},
        {"total shorter than the headers", [] { TFrameSpec f; f.ipTotalDelta = -180; return f; }(), false, 0, 0},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> frame = BuildFrame(c.spec);
        B::FRAME_HEADERS h;
        ASSERT_EQ(B::ReadFrameHeaders(frame.data(), static_cast<int>(frame.size()), h), c.ok) << c.name;
        if (!c.ok)
            continue;
        EXPECT_EQ(h.nIpOffset, c.ipOffset) << c.name;
        EXPECT_EQ(h.nIpHeaderLength, c.ihl) << c.name;
        EXPECT_EQ(h.nUdpOffset, c.ipOffset + c.ihl) << c.name;
        EXPECT_EQ(h.usEtherType, 0x0800) << c.name;
        EXPECT_EQ(h.Ethernet.ucDestination[5], 0x10) << c.name;
        EXPECT_EQ(h.Ethernet.ucSource[5], 0x20) << c.name;
        EXPECT_EQ(ntohs(h.Ethernet.usType), c.spec.vlan ? 0x8100 : 0x0800) << c.name;
        EXPECT_EQ(h.Ip.ucVersionHeaderLength >> 4, 4) << c.name;
        EXPECT_EQ(h.Ip.ucProtocol, c.spec.proto) << c.name;
        EXPECT_EQ(h.Ip.ucTimeToLive, 64) << c.name;
        EXPECT_EQ(ntohs(h.Ip.usIdentification), 0x1234) << c.name;
        EXPECT_EQ(h.nTotalLength, c.ihl + 8 + 12 + 160) << c.name;
        EXPECT_EQ(ntohs(h.Ip.usTotalLength), h.nTotalLength) << c.name;
        const B::IP_ADDRESS& s = h.Ip.Source;
        const B::IP_ADDRESS& d = h.Ip.Destination;
        EXPECT_EQ((std::vector<int>{s.ucByte1, s.ucByte2, s.ucByte3, s.ucByte4}), (std::vector<int>{192, 0, 2, 20}));
        EXPECT_EQ((std::vector<int>{d.ucByte1, d.ucByte2, d.ucByte3, d.ucByte4}), (std::vector<int>{192, 0, 2, 10}));
        EXPECT_EQ(ntohs(h.Udp.usSourcePort), 40000) << c.name;
        EXPECT_EQ(ntohs(h.Udp.usDestinationPort), 6300) << c.name;
        EXPECT_EQ(ntohs(h.Udp.usLength), 8 + 12 + 160) << c.name;
        // Cut anywhere inside its headers, the frame gives nothing (and nothing past it is read).
        for (int n = 0; n < h.nUdpOffset + 8; ++n) {
            const std::vector<uint8_t> part(frame.begin(), frame.begin() + n);
            EXPECT_FALSE(B::ReadFrameHeaders(part.data(), n, h)) << c.name << " cut at " << n;
        }
    }
    EXPECT_FALSE(B::ReadFrameHeaders(nullptr, 100, *std::make_unique<B::FRAME_HEADERS>()));
}

TEST(RtpBuffer, FramesThatAreNotRecordableRtpAreRefused)
{
    struct TCase {
        const char* name;
        std::function<void(TFrameSpec&)> f;
        int cut;  // bytes of the frame not handed over
        bool stored;
    };
    const std::vector<TCase> cases = {
        {"plain RTP", [](TFrameSpec&) {}, 0, true},
        {"802.1Q tag", [](TFrameSpec& f) { f.vlan = true; }, 0, true},
        {"IP options", [](TFrameSpec& f) { f.ihlWords = 7; }, 0, true},
        {"padding after the IP packet", [](TFrameSpec& f) { f.trailer = 40; }, 0, true},
        {"TCP", [](TFrameSpec& f) { f.proto = 6; }, 0, false},
        {"not IPv4", [](TFrameSpec& f) { f.etherType = 0x86DD; }, 0, false},
        {"RTP extension bit", [](TFrameSpec& f) { f.byte0 = 0x90; }, 0, false},
        {"payload type 9", [](TFrameSpec& f) { f.byte1 = 9; }, 0, false},
        {"UDP length beyond the frame", [](TFrameSpec&) {}, 1, false},
        {"UDP length beyond the IP packet", [](TFrameSpec& f) { f.udpLenDelta = 4; f.trailer = 8; }, 0, false},
        {"UDP length below an RTP header", [](TFrameSpec& f) { f.udpLenDelta = -161; }, 0, false},
        {"IHL below 5", [](TFrameSpec& f) { f.ihlWords = 4; }, 0, false},
        {"Ethernet header only", [](TFrameSpec&) {}, 1000, false},
    };
    for (const TCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        TFrameSpec f;
        tc.f(f);
        std::vector<uint8_t> frame = BuildFrame(f);
        int len = static_cast<int>(frame.size()) - tc.cut;
        if (len < 14)
            len = 14;
        // Handed over in a block of exactly len bytes, so a read past them is seen.
        std::vector<uint8_t> exact(frame.begin(), frame.begin() + len);
        CTalveroRtpBuffer b;
        EXPECT_EQ(b.InsertRtpListDoubleBuffer(exact.data(), len), tc.stored);
        EXPECT_EQ(b.GetListCount_RX(), tc.stored ? 1 : 0);
    }
    // A payload beyond 200 bytes is kept as its first 200.
    CTalveroRtpBuffer b;
    Insert(b, Rtp(1, true, 0, 0, 230));
    std::vector<uint8_t> data(1000);
    EXPECT_EQ(b.GetRtpData_SingleBuffer_RX(data.data(), 1000), 200);
}

TEST(RtpBuffer, ReadersStopBeforeAPacketThatDoesNotFit)
{
    CTalveroRtpBuffer b;
    for (int s = 1; s <= 3; ++s)
        Insert(b, Rtp(s));
    std::vector<uint8_t> data(1000);
    EXPECT_EQ(b.GetRtp_SingleBuffer_RX(data.data(), 2 * 172 + 171), 2 * 172);
    EXPECT_EQ(b.GetListCount_RX(), 1);
    EXPECT_EQ(b.GetRtpData_SingleBuffer_RX(data.data(), 159), 0);
    EXPECT_EQ(b.GetRtpData_SingleBuffer_RX(data.data(), 160), 160);
}

TEST(RtpBuffer, PairedSlotsHoldBothDirections)
{
    CTalveroRtpBuffer b;
    auto ins = [&](const std::vector<uint8_t>& f) { return b.InsertRtpList(f.data(), static_cast<int>(f.size())); };
    ins(Rtp(50));
    ins(Rtp(51));
    ins(Rtp(90, false));  // TX starts at RX's index 1
    ins(Rtp(52));
    EXPECT_EQ(b.GetRtpListCount(), 3);
    std::vector<uint8_t> data(2000);
    ASSERT_EQ(b.GetRtpData_RX(10, data.data(), 2000), 480);
    EXPECT_EQ(data[0], 50);
    EXPECT_EQ(data[320], 52);
    ASSERT_EQ(b.GetRtpData_TX(10, data.data(), 2000), 480);
    EXPECT_EQ(data[0], 0xFF);  // slot 0 has no TX packet
    EXPECT_EQ(data[160], 90);
    EXPECT_EQ(data[320], 0xFF);
    EXPECT_EQ(b.GetRtpData_RX(1, data.data(), 2000), 160);
    b.DeleteRtpList(2);
    EXPECT_EQ(b.GetRtpListCount(), 1);
    b.ClearRtpList();
    EXPECT_EQ(b.GetRtpListCount(), 0);
    EXPECT_EQ(b.GetListCount_RX(), 0);  // the single-mode maps were not used
}

TEST(RtpBuffer, NamesSilenceAndBoundedStrings)
{
    CTalveroRtpBuffer b;
    b.SetFileName("call.wav");
    EXPECT_EQ(b.GetFileName_RX(), "call_RX.wav");
    EXPECT_EQ(b.GetFileName_TX(), "call_TX.wav");
    uint8_t s[25];
    CTalveroRtpBuffer::MakeSilence(s, 25, 18);
    const uint8_t g729[10] = {0x78, 0xAE, 0xC0, 0xA0, 0x00, 0xFA, 0xC2, 0x00, 0x07, 0xD6};
    for (int i = 0; i < 25; ++i)
        EXPECT_EQ(s[i], g729[i % 10]);
    CTalveroRtpBuffer::MakeSilence(s, 25, 0);
    EXPECT_EQ(s[24], 0xFF);
    CTalveroRtpBuffer::MakeSilence(s, 25, 8);
    EXPECT_EQ(s[0], 0x55);
    // A new call: the direction state and SSRCs go, the single-mode maps stay.
    Insert(b, Rtp(1));
    b.InitVariable(false);
    EXPECT_EQ(b.GetTotalSSRC(), 0);
    EXPECT_EQ(b.GetListCount_RX(), 1);

    char d[6];
    _StrnCpy_(d, sizeof d, "abcdefgh", 8);
    EXPECT_STREQ(d, "abcde");
    _StrnCpy_(d, sizeof d, "abcdefgh", 2);
    EXPECT_STREQ(d, "ab");
    _Sprintf_(d, sizeof d, "%d", 1234567);
    EXPECT_STREQ(d, "12345");
}

}  // namespace
