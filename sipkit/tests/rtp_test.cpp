// RTP and RTCP endpoints on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "harness.h"

using namespace sipkit;

namespace {

// A UDP socket bound to a loopback port, standing in for the far end of a session.
class UdpReceiver {
 public:
  explicit UdpReceiver(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    // A 1 MiB receive buffer lets bursts, such as the 200 packets of the four-thread test, wait
    // until they are read.
    int big = 1 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~UdpReceiver() { close(fd_); }
  bool bound() const { return bound_; }
  // Returns an empty vector if nothing arrives within timeoutMs or recv fails; otherwise returns
  // the datagram, cut at 2048 bytes.
  std::vector<std::uint8_t> receive(int timeoutMs = 1000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return {};
    std::vector<std::uint8_t> buf(2048);
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// The RTP and RTCP layers are up for every test, as a program's start-up sets them.
class RtpLayers : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(rtpInit(), Status::ok);
    ASSERT_EQ(rtcpInit(), Status::ok);
  }
  // The layers end in the reverse order of init, RTCP before RTP, since RTCP needs the RTP layer.
  void TearDown() override {
    rtcpEnd();
    rtpEnd();
  }
};
// Registered before main runs; gtest takes ownership of the environment.
[[maybe_unused]] auto* g_layers = ::testing::AddGlobalTestEnvironment(new RtpLayers);

// Reads a big-endian 32-bit field, the byte order of RTP and RTCP headers.
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

TEST(SipkitRtp, ChannelPortsAreBoundExactlyWithTheirNames) {
  std::vector<std::unique_ptr<RtpSession>> rtp;
  std::vector<std::unique_ptr<RtcpSession>> rtcp;
  for (int ch = 1; ch <= 3; ++ch) {
    // Even RTP ports from 6300, with RTCP on the next odd port: channel 3 gets 6304 and 6305.
    std::uint16_t port = static_cast<std::uint16_t>(6300 + 2 * (ch - 1));
    Status st;
    rtp.push_back(RtpSession::open(port, &st));
    ASSERT_TRUE(rtp.back()) << statusName(st);
    EXPECT_EQ(rtp.back()->port(), port);
    // The RTCP session takes the RTP session's SSRC and a CNAME.
    rtcp.push_back(RtcpSession::open(port + 1, rtp.back()->ssrc(), "ZELK_" + std::to_string(ch), &st));
    ASSERT_TRUE(rtcp.back()) << statusName(st);
    EXPECT_EQ(rtcp.back()->port(), port + 1);
    EXPECT_EQ(rtcp.back()->ssrc(), rtp.back()->ssrc());
  }
  EXPECT_EQ(rtcp[2]->cname(), "ZELK_3");
  // the ports are really held: a second open of one fails and says so
  Status st = Status::ok;
  // 6302 is channel 2's RTP port, and a failed bind shows as systemError.
  EXPECT_FALSE(RtpSession::open(6302, &st));
  EXPECT_EQ(st, Status::systemError);
  // 6305 is channel 3's RTCP port.
  EXPECT_FALSE(RtcpSession::open(6305, 1, "x", &st));
  EXPECT_FALSE(RtpSession::open(0, &st));
  EXPECT_EQ(st, Status::badArgument);
  // An empty CNAME is refused.
  EXPECT_FALSE(RtcpSession::open(6400, 1, "", &st));

  // SSRC: random, except the bits the mask fixes
  auto a = RtpSession::open(6310, nullptr, 0xABCD0000u, 0xFFFF0000u);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ssrc() & 0xFFFF0000u, 0xABCD0000u);
  std::set<std::uint32_t> ssrcs;
  for (auto& r : rtp) ssrcs.insert(r->ssrc());
  // The three random SSRCs are expected to be distinct.
  EXPECT_EQ(ssrcs.size(), 3u);
}

TEST(SipkitRtp, PcmuPacketsCarryHeaderSequenceAndSsrc) {
  UdpReceiver far(40000);
  ASSERT_TRUE(far.bound());
  auto s = RtpSession::open(6300);
  ASSERT_TRUE(s);
  // pcmuHeaderLength plus 160 payload bytes, the 172 bytes the receiver checks.
  std::uint8_t pkt[RtpSession::pcmuHeaderLength + 160];
  ASSERT_EQ(RtpSession::packPcmu(pkt, sizeof pkt, 1760, false, 0), Status::ok);
  // The payload starts at byte 12, right after the header packPcmu wrote.
  std::memset(pkt + 12, 0x7F, 160);
  EXPECT_EQ(s->write(pkt, sizeof pkt), -1);  // no remote address yet
  EXPECT_EQ(s->setRemoteAddress("not-an-address", 40000), Status::badArgument);
  ASSERT_EQ(s->setRemoteAddress("127.0.0.1", 40000), Status::ok);
  ASSERT_EQ(s->write(pkt, sizeof pkt), static_cast<int>(sizeof pkt));
  // Repacked with timestamp 1920 and the marker set; the payload bytes stay.
  ASSERT_EQ(RtpSession::packPcmu(pkt, sizeof pkt, 1920, true, 0), Status::ok);
  ASSERT_EQ(s->write(pkt, sizeof pkt), static_cast<int>(sizeof pkt));

  auto p1 = far.receive();
  auto p2 = far.receive();
  ASSERT_EQ(p1.size(), 172u);
  ASSERT_EQ(p2.size(), 172u);
  // 0x80 is RTP version 2 with no padding, extension or CSRCs; a second byte of 0 is payload type
  // 0 (PCMU) with the marker clear.
  EXPECT_EQ(p1[0], 0x80);
  EXPECT_EQ(p1[1], 0x00);
  EXPECT_EQ(p2[1], 0x80);  // marker
  // Bytes 4 to 7 hold the timestamp and bytes 8 to 11 the SSRC.
  EXPECT_EQ(get32(&p1[4]), 1760u);
  EXPECT_EQ(get32(&p2[4]), 1920u);
  EXPECT_EQ(get32(&p1[8]), s->ssrc());
  std::uint16_t seq1 = static_cast<std::uint16_t>(p1[2] << 8 | p1[3]);
  std::uint16_t seq2 = static_cast<std::uint16_t>(p2[2] << 8 | p2[3]);
  // The cast lets a step from 65535 to 0 pass as consecutive.
  EXPECT_EQ(static_cast<std::uint16_t>(seq1 + 1), seq2);
  EXPECT_EQ(p1[100], 0x7F);

  // An 8-byte buffer cannot hold the header, and a last argument of 200 is refused.
  EXPECT_EQ(RtpSession::packPcmu(pkt, 8, 0, false, 0), Status::badArgument);
  EXPECT_EQ(RtpSession::packPcmu(pkt, sizeof pkt, 0, false, 200), Status::badArgument);
  std::uint8_t notRtp[20] = {0};
  // An all-zero buffer is refused with -1 instead of being sent.
  EXPECT_EQ(s->write(notRtp, sizeof notRtp), -1);
}

TEST(SipkitRtp, WritesFromFourThreadsKeepOneSequence) {
  UdpReceiver far(40002);
  auto s = RtpSession::open(6302);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->setRemoteAddress("127.0.0.1", 40002), Status::ok);
  constexpr int kPerThread = 50;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        std::uint8_t pkt[172];
        // Timestamps repeat across threads; only the sequence numbers are checked.
        RtpSession::packPcmu(pkt, sizeof pkt, static_cast<std::uint32_t>(i * 160), false, 0);
        EXPECT_EQ(s->write(pkt, sizeof pkt), 172);
      }
    });
  }
  for (auto& t : ts) t.join();
  std::set<std::uint16_t> seqs;
  for (int i = 0; i < 4 * kPerThread; ++i) {
    auto p = far.receive();
    ASSERT_EQ(p.size(), 172u);
    seqs.insert(static_cast<std::uint16_t>(p[2] << 8 | p[3]));
  }
  EXPECT_EQ(seqs.size(), static_cast<std::size_t>(4 * kPerThread));  // no number given twice
}

TEST(SipkitRtp, RtcpReportCarriesTheCanonicalName) {
  UdpReceiver far(40011);
  auto r = RtcpSession::open(6301, 0x11223344u, "ZELK_1");
  ASSERT_TRUE(r);
  // A report needs a remote address first.
  EXPECT_EQ(r->sendReport(), Status::badState);
  ASSERT_EQ(r->setRemoteAddress("127.0.0.1", 40011), Status::ok);
  ASSERT_EQ(r->sendReport(), Status::ok);
  auto p = far.receive();
  // 28 bytes: an 8-byte report with no report blocks, followed by a 20-byte SDES packet.
  ASSERT_EQ(p.size(), 8u + 20u);
  EXPECT_EQ(p[0], 0x80);
  // Packet type 201 is a receiver report; its SSRC follows at bytes 4 to 7.
  EXPECT_EQ(p[1], 201);
  EXPECT_EQ(get32(&p[4]), 0x11223344u);
  // 0x81 is version 2 with a source count of 1; packet type 202 is SDES.
  EXPECT_EQ(p[8], 0x81);
  EXPECT_EQ(p[9], 202);
  // The length field counts 32-bit words minus one: 4 gives 4*4+4 = 20 bytes.
  EXPECT_EQ((p[10] << 8 | p[11]) * 4 + 4, 20);
  EXPECT_EQ(get32(&p[12]), 0x11223344u);
  // Item type 1 (CNAME) with length 6, then the six name bytes; the 0 at byte 24 ends the item
  // list, and the chunk is padded out to byte 28.
  EXPECT_EQ(p[16], 1);
  EXPECT_EQ(p[17], 6);
  EXPECT_EQ(std::string(p.begin() + 18, p.begin() + 24), "ZELK_1");
  EXPECT_EQ(p[24], 0);
}

}  // namespace

// A child process with the layers as the test environment left them (each up once): runs
// body and returns its exit status.
int InChild(const std::function<int()>& body) {
  // The child gets a copy of the parent's layer state, so ending layers in the child leaves the
  // parent's layers up.
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // 100 for a child that did not exit normally.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(SipkitRtp, SessionsOpenOnlyWhileTheirLayerIsUp) {
  // Each init is matched by one end: a second init and its end leave the layers up.
  ASSERT_EQ(rtpInit(), Status::ok);
  ASSERT_EQ(rtcpInit(), Status::ok);
  rtcpEnd();
  rtpEnd();
  EXPECT_TRUE(RtpSession::open(6320));

  // Each nonzero return names the step that failed.
  EXPECT_EQ(InChild([] {
              auto open = RtpSession::open(6322);  // opened while up: keeps working after the end
              if (!open || open->setRemoteAddress("127.0.0.1", 40010) != Status::ok) return 1;
              rtcpEnd();
              Status st = Status::ok;
              if (!RtpSession::open(6324) || RtcpSession::open(6325, 1, "x", &st) || st != Status::badState)
                return 2;  // RTCP down, RTP still up
              rtpEnd();
              rtpEnd();  // an extra end changes nothing
              if (RtpSession::open(6326, &st) || st != Status::badState) return 3;
              if (rtcpInit() != Status::badState) return 4;  // RTCP runs on the RTP layer
              std::uint8_t pkt[172];
              RtpSession::packPcmu(pkt, sizeof pkt, 160, false, 0);
              // A session opened while the layer was up still writes all 172 bytes after the layer
              // has ended.
              if (open->write(pkt, sizeof pkt) != 172) return 5;
              // After a full end, a fresh init brings the RTP layer back.
              if (rtpInit() != Status::ok || !RtpSession::open(6326)) return 6;
              return 0;
            }),
            0);

  // No descriptor left: the RTP layer cannot start, and no session opens.
  EXPECT_EQ(InChild([] {
              // Both layers go fully down, so rtpInit must start the layer anew.
              rtcpEnd();
              rtpEnd();
              struct rlimit rl {};
              getrlimit(RLIMIT_NOFILE, &rl);
              const rlim_t old = rl.rlim_cur;
              const int lowest = open("/dev/null", O_RDONLY);  // the lowest free descriptor
              if (lowest < 0) return 1;
              close(lowest);
              // For example, if 5 is the lowest free descriptor, a limit of 5 allows only
              // descriptors 0 to 4.
              rl.rlim_cur = static_cast<rlim_t>(lowest);  // every descriptor below it is taken
              if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 1;
              if (rtpInit() != Status::systemError) return 2;
              Status st = Status::ok;
              if (RtpSession::open(6328, &st) || st != Status::badState) return 3;
              rl.rlim_cur = old;
              setrlimit(RLIMIT_NOFILE, &rl);
              // With the limit restored, init and open succeed again.
              return rtpInit() == Status::ok && RtpSession::open(6328) ? 0 : 4;
            }),
            0);
}

// 600 channels hold 1200 sockets before the SIP stack is built; the stack's own sockets
// then lie above descriptor 1024, which libre polls only when told to.
TEST(SipkitRtp, StackBuildsAfterSixHundredChannelsOpenedTheirPorts) {
  struct rlimit rl {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  // The sessions take 1200 descriptors and the stack needs more; below 1400 the test is skipped.
  if (rl.rlim_cur < 1400) GTEST_SKIP() << "open-file limit " << rl.rlim_cur;
  std::vector<std::unique_ptr<RtpSession>> rtp;
  std::vector<std::unique_ptr<RtcpSession>> rtcp;
  for (int ch = 1; ch <= 600; ++ch) {
    // RTP ports run from 6300 to 7498, and channel 600's RTCP takes 7499.
    auto port = static_cast<std::uint16_t>(6300 + 2 * (ch - 1));
    rtp.push_back(RtpSession::open(port));
    ASSERT_TRUE(rtp.back()) << port;
    rtcp.push_back(RtcpSession::open(port + 1, rtp.back()->ssrc(), "ZELK_" + std::to_string(ch)));
    ASSERT_TRUE(rtcp.back()) << port + 1;
  }
  StackConfig cfg;
  cfg.localAddress = "127.0.0.1";
  cfg.sipPort = 5060;
  // Preset to systemError, so ok can only come from create.
  Status st = Status::systemError;
  auto stack = Stack::create(cfg, &st);
  EXPECT_EQ(st, Status::ok);
  EXPECT_TRUE(stack);
}
