// RTP and RTCP endpoints on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <thread>

#include "harness.h"

using namespace sipkit;

namespace {

class UdpReceiver {
 public:
  explicit UdpReceiver(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    int big = 1 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~UdpReceiver() { close(fd_); }
  bool bound() const { return bound_; }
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

std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

TEST(SipkitRtp, ChannelPortsAreBoundExactlyWithTheirNames) {
  std::vector<std::unique_ptr<RtpSession>> rtp;
  std::vector<std::unique_ptr<RtcpSession>> rtcp;
  for (int ch = 1; ch <= 3; ++ch) {
    std::uint16_t port = static_cast<std::uint16_t>(6300 + 2 * (ch - 1));
    Status st;
    rtp.push_back(RtpSession::open(port, &st));
    ASSERT_TRUE(rtp.back()) << statusName(st);
    EXPECT_EQ(rtp.back()->port(), port);
    rtcp.push_back(RtcpSession::open(port + 1, rtp.back()->ssrc(), "ZELK_" + std::to_string(ch), &st));
    ASSERT_TRUE(rtcp.back()) << statusName(st);
    EXPECT_EQ(rtcp.back()->port(), port + 1);
    EXPECT_EQ(rtcp.back()->ssrc(), rtp.back()->ssrc());
  }
  EXPECT_EQ(rtcp[2]->cname(), "ZELK_3");
  // the ports are really held: a second open of one fails and says so
  Status st = Status::ok;
  EXPECT_FALSE(RtpSession::open(6302, &st));
  EXPECT_EQ(st, Status::systemError);
  EXPECT_FALSE(RtcpSession::open(6305, 1, "x", &st));
  EXPECT_FALSE(RtpSession::open(0, &st));
  EXPECT_EQ(st, Status::badArgument);
  EXPECT_FALSE(RtcpSession::open(6400, 1, "", &st));

  // SSRC: random, except the bits the mask fixes
  auto a = RtpSession::open(6310, nullptr, 0xABCD0000u, 0xFFFF0000u);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ssrc() & 0xFFFF0000u, 0xABCD0000u);
  std::set<std::uint32_t> ssrcs;
  for (auto& r : rtp) ssrcs.insert(r->ssrc());
  EXPECT_EQ(ssrcs.size(), 3u);
}

TEST(SipkitRtp, PcmuPacketsCarryHeaderSequenceAndSsrc) {
  UdpReceiver far(40000);
  ASSERT_TRUE(far.bound());
  auto s = RtpSession::open(6300);
  ASSERT_TRUE(s);
  std::uint8_t pkt[RtpSession::pcmuHeaderLength + 160];
  ASSERT_EQ(RtpSession::packPcmu(pkt, sizeof pkt, 1760, false, 0), Status::ok);
  std::memset(pkt + 12, 0x7F, 160);
  EXPECT_EQ(s->write(pkt, sizeof pkt), -1);  // no remote address yet
  EXPECT_EQ(s->setRemoteAddress("not-an-address", 40000), Status::badArgument);
  ASSERT_EQ(s->setRemoteAddress("127.0.0.1", 40000), Status::ok);
  ASSERT_EQ(s->write(pkt, sizeof pkt), static_cast<int>(sizeof pkt));
  ASSERT_EQ(RtpSession::packPcmu(pkt, sizeof pkt, 1920, true, 0), Status::ok);
  ASSERT_EQ(s->write(pkt, sizeof pkt), static_cast<int>(sizeof pkt));

  auto p1 = far.receive();
  auto p2 = far.receive();
  ASSERT_EQ(p1.size(), 172u);
  ASSERT_EQ(p2.size(), 172u);
  EXPECT_EQ(p1[0], 0x80);
  EXPECT_EQ(p1[1], 0x00);
  EXPECT_EQ(p2[1], 0x80);  // marker
  EXPECT_EQ(get32(&p1[4]), 1760u);
  EXPECT_EQ(get32(&p2[4]), 1920u);
  EXPECT_EQ(get32(&p1[8]), s->ssrc());
  std::uint16_t seq1 = static_cast<std::uint16_t>(p1[2] << 8 | p1[3]);
  std::uint16_t seq2 = static_cast<std::uint16_t>(p2[2] << 8 | p2[3]);
  EXPECT_EQ(static_cast<std::uint16_t>(seq1 + 1), seq2);
  EXPECT_EQ(p1[100], 0x7F);

  EXPECT_EQ(RtpSession::packPcmu(pkt, 8, 0, false, 0), Status::badArgument);
  EXPECT_EQ(RtpSession::packPcmu(pkt, sizeof pkt, 0, false, 200), Status::badArgument);
  std::uint8_t notRtp[20] = {0};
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
  EXPECT_EQ(r->sendReport(), Status::badState);
  ASSERT_EQ(r->setRemoteAddress("127.0.0.1", 40011), Status::ok);
  ASSERT_EQ(r->sendReport(), Status::ok);
  auto p = far.receive();
  ASSERT_EQ(p.size(), 8u + 20u);
  EXPECT_EQ(p[0], 0x80);
  EXPECT_EQ(p[1], 201);
  EXPECT_EQ(get32(&p[4]), 0x11223344u);
  EXPECT_EQ(p[8], 0x81);
  EXPECT_EQ(p[9], 202);
  EXPECT_EQ((p[10] << 8 | p[11]) * 4 + 4, 20);
  EXPECT_EQ(get32(&p[12]), 0x11223344u);
  EXPECT_EQ(p[16], 1);
  EXPECT_EQ(p[17], 6);
  EXPECT_EQ(std::string(p.begin() + 18, p.begin() + 24), "ZELK_1");
  EXPECT_EQ(p[24], 0);
}

}  // namespace
