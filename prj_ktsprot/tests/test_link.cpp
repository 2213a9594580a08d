// The transmit and receive tasks against a peer socket, with datagrams written and
// read by the independent codec (ref_codec.h). Runs in private IPC and network
// namespaces: the module on 10.78.0.1, peers on 10.78.0.2 and 10.78.0.3.
#include <arpa/inet.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "ktsprot.h"
#include "mod_cmn/msgq.h"
#include "mod_cmn/ptmain.h"
#include "mod_main/comapi.h"
#include "mod_prot/pktcmn.h"
#include "mod_prot/pktrx.h"
#include "mod_prot/pkttx.h"
#include "ref_codec.h"

namespace {

using ref::Bytes;
constexpr uint32_t kSelf = 0x0A4E0001, kPeer = 0x0A4E0002, kOther = 0x0A4E0003;  // host order
const unsigned char kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

int udpSocket(uint32_t addr, unsigned short port) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(addr);
  a.sin_port = htons(port);
  EXPECT_EQ(bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
  return s;
}

std::optional<Bytes> recvFrom(int s, int ms) {
  struct pollfd p{s, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return std::nullopt;
  Bytes b(2048);
  ssize_t n = recv(s, b.data(), b.size(), 0);
  if (n < 0) return std::nullopt;
  b.resize(static_cast<size_t>(n));
  return b;
}

// An IPKTS message with a body.
Bytes ipkts(unsigned char cmdEvt, const Bytes& body) {
  Bytes m = {0, 0, 0, 1, 7, 2, cmdEvt, static_cast<unsigned char>(body.size() >> 8),
             static_cast<unsigned char>(body.size())};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

struct Delivery {
  unsigned char message;
  unsigned int subMsg;
  Bytes info, data;
};

class LinkTest : public testing::Test {
 protected:
  void SetUp() override {
    g_dwLocalIpAddr = htonl(kSelf);
    memcpy(g_oMacAddress, kMac, 6);
    ASSERT_EQ(ptKTSProtInitialize(0), 0);
    app_ = ptMsgQOpen(PT_MSGQ_OBJ_APPMAIN, PT_MSGQ_TYPE_RCV_NB, false);
    tx_ = ptMsgQOpen(PT_MSGQ_OBJ_PROTTX, PT_MSGQ_TYPE_SND, false);
    ASSERT_GE(app_, 0);
    ASSERT_GE(tx_, 0);
    peer_ = udpSocket(kPeer, PT_PKT_UNICAST_PORT);
    other_ = udpSocket(kOther, PT_PKT_UNICAST_PORT);
  }
  void TearDown() override {
    close(peer_);
    close(other_);
    ptKTSProtTerminate();
  }

  // A message to the transmit task, addressed to a host and port (host order).
  void post(unsigned char message, unsigned int subMsg, const Bytes& data, uint32_t to = kPeer,
            unsigned short port = PT_PKT_UNICAST_PORT, unsigned char sender = 0) {
    unsigned char info[PT_PKT_ADDR_INFO_LEN];
    int n = ptPktCmnMakeAddrInfo(info, to, port);
    ASSERT_EQ(ptMsgQSendType3Msg(tx_, sender, message, subMsg, info, static_cast<unsigned short>(n), data.data(),
                                 static_cast<unsigned short>(data.size())),
              0);
  }
  void sendTo(int from, const Bytes& d) {
    struct sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(kSelf);
    to.sin_port = htons(PT_PKT_UNICAST_PORT);
    sendto(from, d.data(), d.size(), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to);
  }
  // A packet from the PBX (sender type 0x21) sealed with the peer's address.
  Bytes fromPbx(unsigned char type, unsigned char flags, unsigned short seq, const Bytes& data,
                unsigned char sndr = PT_PKT_SNDR_TYPE_GWBX, uint32_t sender = kPeer) {
    ref::Header h;
    h.sndr = sndr;
    h.type = type;
    h.flags = flags;
    h.seq = seq;
    return ref::encode(h, data, htonl(sender));
  }
  Bytes ack(unsigned short seq, bool nak = false, uint32_t sender = kPeer) {
    ref::Header h;
    h.type = 0x12;
    h.flags = nak ? PT_PKT_FLAG_NAK : PT_PKT_FLAG_ACK;
    h.seq = 900;
    h.ack = seq;
    return ref::encode(h, {}, htonl(sender));
  }
  std::optional<Delivery> delivered(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[PT_MSGQ_MSG_SIZE];
    do {
      if (ptMsgQReceive(app_, buf, sizeof buf) > 0) {
        Delivery d;
        ptMsgQReadHeaderMessage(buf, &d.message);
        const char *info, *data;
        unsigned short il, dl;
        EXPECT_EQ(ptMsgQGetParamType3(buf, &d.subMsg, &info, &il, &data, &dl), 0);
        d.info.assign(info, info + il);
        d.data.assign(data, data + dl);
        return d;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }
  // The module's answer to one of the peer's packets: ACK (or NAK) for that number.
  void expectAnswer(unsigned short seq, bool nak = false) {
    auto a = recvFrom(peer_, 500);
    ASSERT_TRUE(a) << "no answer";
    ref::Header h = ref::decode(*a);
    EXPECT_EQ(h.type, 0x12);
    EXPECT_EQ(h.flags & 0x7F, nak ? PT_PKT_FLAG_NAK : PT_PKT_FLAG_ACK);
    EXPECT_EQ(h.ack, seq);
    EXPECT_EQ(h.length, 0);
    EXPECT_TRUE(ref::sealedBy(*a, htonl(kSelf)));
  }
  int pending() { return ptPktTxRBufCountPending(nullptr, nullptr); }
  // Ends the receive task's thread; its sockets and queues stay, and TearDown still stops it
  // cleanly. A test that hands datagrams to the receive path itself must do this first: the
  // receive buffer and the duplicate check are the task's alone.
  void stopReceiveTask() {
    ASSERT_EQ(ptMsgQSendType2Msg(g_siPktRxMsgQIDs[PT_MSGQ_OBJ_PROTRX], PT_MSGQ_SNDR_PROTRX, 0, 0, PT_STOP_PARAM1,
                                 PT_STOP_PARAM2),
              0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_blPktRxThreadActive && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(g_blPktRxThreadActive) << "the receive task did not stop";
  }
  // A datagram from the peer, through the receive path on the test's thread.
  void receiveHere(const Bytes& d) {
    struct sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(kPeer);
    src.sin_port = htons(PT_PKT_UNICAST_PORT);
    ptPktRxProcessPkt(g_siPktRxSocket, &src, d.data(), static_cast<int>(d.size()));
  }

  int app_ = -1, tx_ = -1, peer_ = -1, other_ = -1;
};

// ---------------------------------------------------------------------------
// Transmit

TEST_F(LinkTest, ReliableEventGoesOutSealedAndOnePerDestination) {
  Bytes first = ipkts(225, {0x78, 1, 1, 0xAA});
  post(5, 1, first);
  post(5, 1, ipkts(225, {0x78, 1, 1, 0xBB}));
  auto d = recvFrom(peer_, 500);
  ASSERT_TRUE(d);
  ref::Header h = ref::decode(*d);
  EXPECT_EQ(h.version, 18);
  EXPECT_EQ(h.sndr, 0x22);
  EXPECT_EQ(h.type, 0x22);
  EXPECT_EQ(h.flags, PT_PKT_FLAG_RELIABLE);  // no short MAC before the peer's version is known
  EXPECT_EQ(h.seq, 1);
  EXPECT_EQ(h.ack, 0xFFFF);
  EXPECT_EQ(Bytes(d->begin() + 14, d->end()), first);
  EXPECT_TRUE(ref::sealedBy(*d, htonl(kSelf)));
  EXPECT_FALSE(recvFrom(peer_, 100)) << "a second packet to one destination went out before the ACK";

  // An ACK from another host is not an ACK for this destination: what comes next is
  // the first packet's retransmission.
  sendTo(other_, ack(1, false, kOther));
  auto re = recvFrom(peer_, 400);
  ASSERT_TRUE(re);
  EXPECT_EQ(ref::decode(*re).seq, 1);
  // The retransmission is sent before its node is replaced by its copy: wait for the swap.
  for (int i = 0; i < 100 && pending() != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(pending(), 2);

  sendTo(peer_, ack(1));
  auto second = recvFrom(peer_, 100);  // at once, not on a timer
  ASSERT_TRUE(second);
  EXPECT_EQ(ref::decode(*second).seq, 2);
  EXPECT_EQ((*second)[14 + 12], 0xBB);
  sendTo(peer_, ack(2));
  for (int i = 0; i < 50 && pending() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(pending(), 0);
}

TEST_F(LinkTest, NakBringsThePacketAgainAtOnce) {
  post(5, 1, ipkts(225, {1}));
  auto d = recvFrom(peer_, 500);
  ASSERT_TRUE(d);
  auto t0 = std::chrono::steady_clock::now();
  sendTo(peer_, ack(ref::decode(*d).seq, true));
  auto again = recvFrom(peer_, 250);  // well before the 300 ms timer
  ASSERT_TRUE(again);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
  EXPECT_EQ(*again, *d);
}

TEST_F(LinkTest, SequenceNumbersSkipFFFF) {
  // Under the transmit lock, as the task itself takes the numbers: the task is running.
  sem_wait(&g_tPktTxSema);
  g_usPktTxMsgSeqNo = 0xFFFD;
  sem_post(&g_tPktTxSema);
  post(6, 1, {1});  // unreliable requests: no waiting for ACKs
  post(6, 1, {2});
  auto a = recvFrom(peer_, 500), b = recvFrom(peer_, 500);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(ref::decode(*a).seq, 0xFFFE);
  EXPECT_EQ(ref::decode(*b).seq, 0);
  EXPECT_EQ(ref::decode(*a).flags, 0);
  EXPECT_TRUE(ref::sealedBy(*b, htonl(kSelf)));
}

TEST_F(LinkTest, ShortMacOnceThePeerSpeaksVersion18) {
  g_ucGWBXProtVersion = 18;
  Bytes m = ipkts(225, {0x78, 1, 1, 1, 2, 3, 4, 5, 6, 7, 8});  // data byte 5 is 2
  post(6, 1, m);
  auto d = recvFrom(peer_, 500);
  ASSERT_TRUE(d);
  EXPECT_EQ(ref::decode(*d).flags, PT_PKT_FLAG_SHORT_MAC);
  EXPECT_TRUE(ref::sealedBy(*d, htonl(kSelf)));
  m[5] = 3;
  post(6, 1, m);
  d = recvFrom(peer_, 500);
  ASSERT_TRUE(d);
  EXPECT_EQ(ref::decode(*d).flags, 0);
}

TEST_F(LinkTest, DefaultPortAndRefusedMessages) {
  int p54484 = udpSocket(kPeer, 54484);
  unsigned char info[6] = {0x02, 4};
  uint32_t to = kPeer;
  memcpy(info + 2, &to, 4);
  Bytes data = {9, 9};
  ASSERT_EQ(ptMsgQSendType3Msg(tx_, 0, 6, 1, info, 6, data.data(), 2), 0);
  auto d = recvFrom(p54484, 500);
  ASSERT_TRUE(d);
  EXPECT_EQ(ref::decode(*d).type, 0x23);
  close(p54484);

  post(4, 1, {1});            // MPPP commands are the PBX's
  post(2, 24, {2}, kPeer, PT_PKT_UNICAST_PORT, 5);  // sub-message 24 only from the application
  post(9, 1, {3});
  EXPECT_FALSE(recvFrom(peer_, 200));
}

// The receive task may answer with an ACK before the transmit task ever started: the send must
// be refused at once, not wait on the transmit lock. Run in a fresh process (the threadsafe
// death-test style re-executes this test alone), where nothing has started the task.
TEST(TxLockBeforeStart, SendIsRefusedWithoutBlocking) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto sendOnce = [] {
    alarm(5);
    std::array<char, 64> msg{};
    std::_Exit(ptPktTxMakeAndSendPkt(msg.data(), 0, 0) == -1 ? 0 : 1);
  };
  EXPECT_EXIT(sendOnce(), ::testing::ExitedWithCode(0), "");
}

TEST(TxSelection, MessagesGiveTheirPacketTypesAndFlags) {
  struct Case {
    unsigned char message;
    unsigned int sub;
    unsigned char sender;
    bool ok;
    unsigned char type, ctl;
  } cases[] = {
      {5, 1, 0, true, 0x22, PT_PKT_FLAG_RELIABLE},
      {5, 3, 0, true, 0x22, PT_PKT_FLAG_MULTICAST},
      {6, 3, 2, true, 0x23, PT_PKT_FLAG_MULTICAST},
      {7, 1, 3, true, 0x24, 0},
      {0, 12, 1, true, 0x31, PT_PKT_FLAG_RELIABLE},
      {1, 21, 0, true, 0x32, PT_PKT_FLAG_RELIABLE},
      {1, 16, 5, true, 0x12, PT_PKT_FLAG_ACK},
      {1, 17, 5, true, 0x12, PT_PKT_FLAG_NAK},
      {2, 23, 0, true, 0x53, PT_PKT_FLAG_ECHO_REQ},
      {2, 29, 3, true, 0x33, 0},
      {2, 25, 0, true, 0x53, PT_PKT_FLAG_SUBCTL | PT_PKT_FLAG_RELIABLE},
      {2, 26, 0, true, 0x53, PT_PKT_FLAG_SUBCTL | PT_PKT_FLAG_MULTICAST},
      {3, 31, 5, true, 0x54, PT_PKT_FLAG_ECHO_RPL},
      {3, 33, 5, true, 0x54, PT_PKT_FLAG_SUBCTL | PT_PKT_FLAG_RELIABLE},
      {3, 37, 0, true, 0x34, 0},
      {4, 1, 0, false, 0, 0},
      {1, 14, 0, false, 0x12, 0},
      {2, 24, 5, false, 0, 0},
      {3, 31, 0, false, 0, 0},
      {5, 2, 0, false, 0, 0},
      {8, 1, 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    unsigned char ctl = 0xEE, opt = 0xEE;
    bool ok = ptPktTxSelectFlags(c.message, c.sub, c.sender, &ctl, &opt);
    EXPECT_EQ(ok, c.ok) << int(c.message) << "/" << c.sub << "/" << int(c.sender);
    if (!ok) continue;
    EXPECT_EQ(ptPktTxGetHeaderMsgType(c.message, c.sub, c.sender), c.type) << int(c.message) << "/" << c.sub;
    EXPECT_EQ(ctl, c.ctl) << int(c.message) << "/" << c.sub;
    EXPECT_EQ(opt, (c.ctl & PT_PKT_FLAG_MULTICAST) ? PT_TX_OPT_MULTICAST_SOCKET : 0);
  }
  EXPECT_EQ(ptPktTxGetHeaderSndrType(0), 0x22);
  EXPECT_EQ(ptPktTxGetHeaderSndrType(2), 0x00);
  EXPECT_EQ(ptPktTxGetHeaderSndrType(5), 0x22);
}

// ---------------------------------------------------------------------------
// Receive

TEST_F(LinkTest, ReliableCommandIsDeliveredOnceAndAcknowledgedEveryTime) {
  Bytes m = ipkts(225, {0x78, 1, 1, 'h', 'i'});
  Bytes d = fromPbx(0x21, PT_PKT_FLAG_RELIABLE, 100, m);
  sendTo(peer_, d);
  expectAnswer(100);
  auto got = delivered(300);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message, 4);
  EXPECT_EQ(got->subMsg, 2u);
  EXPECT_EQ(got->data, m);
  unsigned char info[PT_PKT_ADDR_INFO_LEN];
  ptPktCmnMakeAddrInfo(info, kPeer, PT_PKT_UNICAST_PORT);
  EXPECT_EQ(got->info, Bytes(info, info + sizeof info));  // who sent it
  EXPECT_EQ(g_ucGWBXProtVersion.load(), 18);

  sendTo(peer_, d);  // a repeat within the window
  expectAnswer(100);
  EXPECT_FALSE(delivered(150));
}

TEST_F(LinkTest, DamagedAndForeignPacketsAreNotDelivered) {
  Bytes m = ipkts(225, {0x78, 1, 1, 'x'});
  struct Case {
    const char* what;
    Bytes dgram;
    int answer;  // 0 none, 1 ACK, 2 NAK
  };
  Bytes good = fromPbx(0x21, PT_PKT_FLAG_RELIABLE, 200, m);
  // Damage only the checksum sees: past the span of a short MAC (a change the MAC covers
  // would be refused by the MAC check alone).
  Bytes badChecksum = fromPbx(0x21, PT_PKT_FLAG_RELIABLE | PT_PKT_FLAG_SHORT_MAC, 200, m);
  badChecksum.back() ^= 1;
  Bytes badMac = good;
  badMac[12] ^= 0x40;
  Bytes longer = fromPbx(0x21, PT_PKT_FLAG_RELIABLE, 203, m);
  longer[5] = static_cast<unsigned char>(longer[5] + 10);
  Bytes oversize(1100, 0);
  std::copy(good.begin(), good.end(), oversize.begin());
  Case cases[] = {
      {"13-byte datagram", Bytes(good.begin(), good.begin() + 13), 0},
      {"checksum", badChecksum, 2},
      {"MAC", badMac, 2},
      {"length claims 10 more", longer, 2},
      {"oversize datagram", oversize, 0},
      {"sealed for another sender", fromPbx(0x21, PT_PKT_FLAG_RELIABLE, 204, m, 0x21, kOther), 2},
      {"class-2 command from our own type", fromPbx(0x21, PT_PKT_FLAG_RELIABLE, 205, m, 0x22), 1},
      {"class-3 command from the PBX", fromPbx(0x31, PT_PKT_FLAG_RELIABLE | PT_PKT_FLAG_SHORT_MAC, 206, m), 1},
      {"class-2 event", fromPbx(0x22, PT_PKT_FLAG_RELIABLE, 207, m), 1},
  };
  for (const Case& c : cases) {
    sendTo(peer_, c.dgram);
    auto a = recvFrom(peer_, c.answer ? 500 : 150);
    if (c.answer == 0) {
      EXPECT_FALSE(a) << c.what;
    } else {
      ASSERT_TRUE(a) << c.what;
      ref::Header h = ref::decode(*a);
      EXPECT_EQ(h.flags & 3, c.answer == 1 ? PT_PKT_FLAG_ACK : PT_PKT_FLAG_NAK) << c.what;
      EXPECT_EQ(h.ack, ref::w(c.dgram, 6)) << c.what;
      EXPECT_TRUE(ref::sealedBy(*a, htonl(kSelf))) << c.what;
    }
    EXPECT_FALSE(delivered(50)) << c.what;
  }
  // A class-3 command from anyone but the PBX is delivered.
  sendTo(peer_, fromPbx(0x31, PT_PKT_FLAG_RELIABLE | PT_PKT_FLAG_SHORT_MAC, 210, m, 0x22));
  expectAnswer(210);
  auto got = delivered(300);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message, 0);
  EXPECT_EQ(got->subMsg, 10u);
}

Bytes bundleOf(int count, int cutAt = -1) {
  Bytes inner;
  for (int i = 0; i < count; ++i) {
    Bytes m = ipkts(225, {0x78, 1, 1, static_cast<unsigned char>(i)});
    if (i == cutAt) m[8] = 200;  // claims more than the bundle holds
    inner.insert(inner.end(), m.begin(), m.end());
  }
  return ipkts(28, inner);
}

TEST_F(LinkTest, BundlesAreSplitAndHeldToTheirLengths) {
  sendTo(peer_, fromPbx(0x21, PT_PKT_FLAG_RELIABLE, 300, bundleOf(9)));
  expectAnswer(300);
  for (int i = 0; i < 9; ++i) {
    auto got = delivered(500);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->message, 4);
    EXPECT_EQ(got->data, ipkts(225, {0x78, 1, 1, static_cast<unsigned char>(i)}));
  }
  EXPECT_FALSE(delivered(50));

  // An inner message running past the bundle ends the split there.
  sendTo(peer_, fromPbx(0x21, PT_PKT_FLAG_RELIABLE, 301, bundleOf(4, 2)));
  expectAnswer(301);
  EXPECT_TRUE(delivered(300));
  EXPECT_TRUE(delivered(300));
  EXPECT_FALSE(delivered(100));

  // A bundle claiming more than the datagram carries is dropped whole.
  Bytes b = bundleOf(3);
  b[8] = static_cast<unsigned char>(b[8] + 20);
  sendTo(peer_, fromPbx(0x21, PT_PKT_FLAG_RELIABLE, 302, b));
  expectAnswer(302);
  EXPECT_FALSE(delivered(100));
}

TEST_F(LinkTest, FullApplicationQueueWithholdsTheAck) {
  PT_LINK_COUNTERS_T before;  // the counters are the process's, over every test
  ptKTSProtGetCounters(&before);
  int filler = ptMsgQOpen(PT_MSGQ_OBJ_APPMAIN, PT_MSGQ_TYPE_SND_NB, false);
  int n = 0;
  while (ptMsgQSendType0Msg(filler, 0, 99, "x", 1) == 0) ++n;
  EXPECT_EQ(n, 80);
  Bytes m = ipkts(225, {0x78, 1, 1, 'q'});
  Bytes d = fromPbx(0x21, PT_PKT_FLAG_RELIABLE, 400, m);
  sendTo(peer_, d);
  EXPECT_FALSE(recvFrom(peer_, 200)) << "acknowledged though not handed on";
  PT_LINK_COUNTERS_T c;
  ptKTSProtGetCounters(&c);
  EXPECT_EQ(c.ulAppFull - before.ulAppFull, 1u);
  // A device-management reply for this device is acknowledged all the same.
  unsigned char rpl[PT_PARAM_GENERAL_MSG_LEN];
  int rplLen =
      ptPktCmnMakeParamGeneralMsg(rpl, false, PT_PARAM_SESSION_START_RPL, 0, PT_PARAM_MY_DEV_TYPE, kMac, kSelf, true);
  sendTo(peer_, fromPbx(0x54, PT_PKT_FLAG_SUBCTL | PT_PKT_FLAG_RELIABLE, 401, Bytes(rpl, rpl + rplLen)));
  expectAnswer(401);
  char buf[PT_MSGQ_MSG_SIZE];
  while (ptMsgQReceive(app_, buf, sizeof buf) > 0) {
  }
  sendTo(peer_, d);  // the peer's retransmission: new, not a duplicate
  expectAnswer(400);
  auto got = delivered(300);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, m);
}

// An /appmain message carries the packet's data after 26 bytes of header and address
// information: data of 999 to 1006 bytes cannot be handed on, so it must not be acknowledged
// (its sender then learns it was not taken); a repeat is not mistaken for a delivered one.
// Each datagram is handed to the receive path directly, after a call that failed otherwise than
// with a full queue: the refusal must not be judged by what errno an earlier call left.
TEST_F(LinkTest, DataTooLongForTheApplicationQueueIsNotAcknowledged) {
  stopReceiveTask();
  struct Case {
    const char* what;
    unsigned char type;
    unsigned char sndr;
    size_t dataLen;
    bool taken;
  } cases[] = {
      {"class-2 command of 998 bytes", 0x21, PT_PKT_SNDR_TYPE_GWBX, 998, true},
      {"class-2 command of 999 bytes", 0x21, PT_PKT_SNDR_TYPE_GWBX, 999, false},
      {"class-2 command of 1006 bytes", 0x21, PT_PKT_SNDR_TYPE_GWBX, 1006, false},
      {"class-2 request of 1000 bytes", 0x23, PT_PKT_SNDR_TYPE_GWBX, 1000, false},
      {"class-3 command of 1006 bytes", 0x31, PT_PKT_SNDR_TYPE_OWN, 1006, false},
  };
  unsigned short seq = 600;
  for (const Case& c : cases) {
    Bytes m = ipkts(225, Bytes(c.dataLen - 9, 0x5A));
    unsigned char flags = PT_PKT_FLAG_RELIABLE | (c.type >> 4 == 3 ? PT_PKT_FLAG_SHORT_MAC : 0);
    Bytes d = fromPbx(c.type, flags, ++seq, m, c.sndr);
    for (int attempt = 0; attempt < 2; ++attempt) {  // the peer's retransmission too
      errno = EINVAL;
      receiveHere(d);
      if (c.taken) {
        expectAnswer(seq);
      } else {
        EXPECT_FALSE(recvFrom(peer_, 200)) << c.what << ": acknowledged though not handed on";
      }
    }
    auto got = delivered(c.taken ? 300 : 50);
    EXPECT_EQ(got.has_value(), c.taken) << c.what;
    if (got) {
      EXPECT_EQ(got->data, m) << c.what;
    }
    EXPECT_FALSE(delivered(50)) << c.what << ": delivered twice";
  }
}

TEST_F(LinkTest, EchoRequestIsAnswered) {
  Bytes data(20);
  for (int i = 0; i < 20; ++i) data[i] = static_cast<unsigned char>(i * 7);
  sendTo(peer_, fromPbx(0x53, PT_PKT_FLAG_ECHO_REQ, 500, data));
  auto a = recvFrom(peer_, 500);
  ASSERT_TRUE(a);
  ref::Header h = ref::decode(*a);
  EXPECT_EQ(h.type, 0x54);
  EXPECT_EQ(h.flags, PT_PKT_FLAG_ECHO_RPL);
  EXPECT_EQ(Bytes(a->begin() + 14, a->end()), data);
  EXPECT_TRUE(ref::sealedBy(*a, htonl(kSelf)));
}

TEST(Ownership, MulticastPacketsAreOursOnlyWhenTheyNameUs) {
  g_ulPtLocalIPAddr = kSelf;
  memcpy(g_aucPtLocalMacAddr, kMac, 6);
  auto pkt = [](unsigned char type, const Bytes& data) {
    Bytes d(14, 0);
    d[2] = type;
    d[3] = PT_PKT_FLAG_MULTICAST;
    d.insert(d.end(), data.begin(), data.end());
    return d;
  };
  Bytes ours = ipkts(31, {0x78, 1, 1, 0x01, 6, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
  Bytes theirs = ipkts(31, {0x01, 6, 0x02, 0x11, 0x22, 0x33, 0x44, 0x56});
  Bytes noMac = ipkts(31, {0x78, 1, 1});
  Bytes claimsMore = ours;
  claimsMore[8] = static_cast<unsigned char>(claimsMore[8] + 1);
  struct Case {
    const char* what;
    Bytes d;
    uint32_t src;
    bool mine;
  } cases[] = {
      {"not a call-ID set", pkt(0x21, ipkts(225, {1})), kPeer, true},
      {"our hardware address", pkt(0x21, ours), kPeer, true},
      {"another hardware address", pkt(0x21, theirs), kPeer, false},
      {"no hardware address", pkt(0x21, noMac), kPeer, false},
      {"elements past the datagram", pkt(0x21, claimsMore), kPeer, false},
      {"our own class-2 event", pkt(0x22, ipkts(225, {1})), kSelf, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ptPktRxCheckMCPktOwnership(c.d.data(), static_cast<int>(c.d.size()), htonl(c.src)), c.mine) << c.what;
}

}  // namespace
