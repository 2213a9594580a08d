// Timer service on an injected clock. Runs in a private IPC namespace.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "mod_cmn/apptmr.h"
#include "mod_cmn/msgq.h"

namespace {

struct Fired {
  unsigned int id, p1, p2;
  long sec, usec;
};
std::vector<Fired> g_fired;

int record(unsigned int id, unsigned int p1, unsigned int p2) {
  g_fired.push_back({id, p1, p2, fake_clock::now().tv_sec, fake_clock::now().tv_usec});
  return 0;
}

int poolFree() {
  int n = 0;
  for (auto* p = g_pstrTmrStcFreeList; p != nullptr; p = p->pstrNextNode) ++n;
  return n;
}

std::vector<unsigned int> pendingParam1() {
  std::vector<unsigned int> v;
  for (auto* p = g_pstrTmrRegHead; p != nullptr; p = p->pstrNextNode) v.push_back(p->strTmrReg.uiParam1);
  return v;
}

class TimerTest : public testing::Test {
 protected:
  void SetUp() override {
    fake_clock::install(10, 600000);
    g_fired.clear();
    ptMsgQInitialize();
    ASSERT_EQ(ptTmrInitialize(), 0);
  }
  void TearDown() override {
    ptTmrTerminate();
    ptMsgQTerminate();
    fake_clock::uninstall();
  }
  unsigned int reg(unsigned int ms, unsigned int p1, unsigned int p2 = 1, unsigned int type = PT_TMR_INS_PLAIN,
                   unsigned int* result = nullptr, uint32_t dest = 0) {
    return ptTmrRegister(ms, p1, p2, -1, &record, type, result, dest);
  }
};

TEST_F(TimerTest, DueTimeAndFiringPass) {
  unsigned int id = reg(1500, 7);
  ASSERT_NE(id, PT_TMR_INVALID_ID);
  EXPECT_EQ(g_pstrTmrRegHead->strTmrReg.strExpTime.tv_sec, 12);
  EXPECT_EQ(g_pstrTmrRegHead->strTmrReg.strExpTime.tv_usec, 100000);
  fake_clock::set(12, 99999);
  ptTmrAppTimerProcess();
  EXPECT_TRUE(g_fired.empty());
  fake_clock::set(12, 100000);
  ptTmrAppTimerProcess();
  ASSERT_EQ(g_fired.size(), 1u);
  EXPECT_EQ(g_fired[0].id, id);
  EXPECT_EQ(g_fired[0].p1, 7u);
  EXPECT_EQ(g_pstrTmrRegHead, nullptr);
}

TEST_F(TimerTest, FiresInDueOrderAcrossIdentifierWrap) {
  g_uiTmrTmrID = 0xFFFFFEFD;
  // Registered latest-first; equal due times keep registration order.
  unsigned int a = reg(400, 1), b = reg(300, 2), c = reg(200, 3), d = reg(200, 4), e = reg(100, 5);
  EXPECT_EQ(a, 0xFFFFFEFEu);
  EXPECT_EQ(b, 0xFFFFFEFFu);
  EXPECT_EQ(c, 0u);
  EXPECT_EQ(d, 1u);
  EXPECT_EQ(e, 2u);
  fake_clock::advanceMs(1000);
  ptTmrAppTimerProcess();
  std::vector<unsigned int> order;
  for (const Fired& f : g_fired) order.push_back(f.p1);
  EXPECT_EQ(order, (std::vector<unsigned int>{5, 3, 4, 2, 1}));
}

TEST_F(TimerTest, RegistrationRefusals) {
  unsigned int result = 99;
  EXPECT_EQ(ptTmrRegister(100, 1, 1, -1, nullptr, 0, &result), PT_TMR_INVALID_ID);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(ptTmrRegister(100, 1, 1, PT_MSGQ_OBJ_APPSUB2, nullptr, 0, nullptr), PT_TMR_INVALID_ID);  // not opened
  EXPECT_EQ(ptTmrRegister(100, 1, 1, 9, nullptr, 0, nullptr), PT_TMR_INVALID_ID);
  EXPECT_EQ(reg(100, 1, 1, 3, &result), PT_TMR_INVALID_ID);  // unknown insertion type
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(poolFree(), PT_TMR_POOL_SIZE);
  EXPECT_EQ(ptTmrSetSPOpInfo(4, 0), -1);
}

TEST_F(TimerTest, HeapSpillAndPoolReturn) {
  for (unsigned int i = 0; i < 61; ++i) reg(10 + i, i);
  EXPECT_EQ(poolFree(), 0);
  int heapNodes = 0;
  for (auto* p = g_pstrTmrRegHead; p != nullptr; p = p->pstrNextNode)
    if (p < g_astrTmrStcPool || p >= g_astrTmrStcPool + PT_TMR_POOL_SIZE) ++heapNodes;
  EXPECT_EQ(heapNodes, 1);
  fake_clock::advanceMs(100);
  ptTmrAppTimerProcess();
  ASSERT_EQ(g_fired.size(), 61u);
  for (unsigned int i = 0; i < 61; ++i) EXPECT_EQ(g_fired[i].p1, i);
  EXPECT_EQ(poolFree(), PT_TMR_POOL_SIZE);
}

TEST_F(TimerTest, ExpiryMessageGoesToTheQueue) {
  int rcv = ptMsgQOpen(PT_MSGQ_OBJ_APPMAIN, PT_MSGQ_TYPE_RCV_NB, false);
  ASSERT_GE(rcv, 0);
  unsigned int id = ptTmrRegister(50, 0x11, 0x22, PT_MSGQ_OBJ_APPMAIN, nullptr, 0, nullptr);
  ASSERT_NE(id, PT_TMR_INVALID_ID);
  fake_clock::advanceMs(50);
  ptTmrAppTimerProcess();
  char buf[PT_MSGQ_MSG_SIZE];
  ASSERT_EQ(ptMsgQReceive(rcv, buf, sizeof buf), 16);
  unsigned char sender, message;
  unsigned int sub, p1, p2;
  ptMsgQReadHeaderSenderID(buf, &sender);
  ptMsgQReadHeaderMessage(buf, &message);
  ASSERT_EQ(ptMsgQReadParamType2(buf, &sub, &p1, &p2), 0);
  EXPECT_EQ(sender, 6);
  EXPECT_EQ(message, 1);
  EXPECT_EQ(sub, id);
  EXPECT_EQ(p1, 0x11u);
  EXPECT_EQ(p2, 0x22u);
}

unsigned int g_killTarget;
int killAndRegister(unsigned int id, unsigned int p1, unsigned int p2) {
  record(id, p1, p2);
  ptTmrKill(g_killTarget);
  ptTmrRegister(0, 99, 1, -1, &record, 0, nullptr);
  ptTmrKill(id);  // its own timer: the firing pass tolerates it
  return 0;
}

TEST_F(TimerTest, FunctionsMayKillAndRegisterWhileFiring) {
  ptTmrRegister(10, 1, 1, -1, &killAndRegister, 0, nullptr);
  g_killTarget = reg(10, 2);
  fake_clock::advanceMs(10);
  ptTmrAppTimerProcess();
  ASSERT_EQ(g_fired.size(), 2u);  // the killed timer never fires; the new one is due now
  EXPECT_EQ(g_fired[0].p1, 1u);
  EXPECT_EQ(g_fired[1].p1, 99u);
  EXPECT_EQ(poolFree(), PT_TMR_POOL_SIZE);
}

TEST_F(TimerTest, KillByIdentifier) {
  EXPECT_EQ(ptTmrKill(1), -1);  // empty
  unsigned int a = reg(10, 1), b = reg(20, 2);
  EXPECT_EQ(ptTmrKill(a), 0);
  EXPECT_EQ(ptTmrKill(a), -1);
  EXPECT_EQ(ptTmrKillDrct(b), 0);
  EXPECT_EQ(g_pstrTmrRegHead, nullptr);
}

// ---------------------------------------------------------------------------
// Retransmission timers

constexpr uint32_t kDestA = 0x0A000009, kDestB = 0x0A000007;
unsigned int reTx(unsigned short seq) { return PT_TMR_RETX_MARK + seq; }

TEST_F(TimerTest, NewReliablePacketQueuesBehindItsDestination) {
  unsigned int result;
  reg(300, reTx(1), 1, PT_TMR_INS_NEW_RELIABLE, &result, kDestA);
  EXPECT_EQ(result, PT_TMR_INS_ALONE);
  fake_clock::advanceMs(10);
  reg(300, reTx(2), 1, PT_TMR_INS_NEW_RELIABLE, &result, kDestB);
  EXPECT_EQ(result, PT_TMR_INS_ALONE);
  reg(300, reTx(3), 1, PT_TMR_INS_NEW_RELIABLE, &result, kDestA);
  EXPECT_EQ(result, PT_TMR_INS_QUEUED);
  reg(300, reTx(4), 1, PT_TMR_INS_NEW_RELIABLE, &result, kDestA);
  EXPECT_EQ(result, PT_TMR_INS_QUEUED);
  EXPECT_EQ(pendingParam1(), (std::vector<unsigned int>{reTx(1), reTx(3), reTx(4), reTx(2)}));
  // Queued timers take the registration and due times of the packet they wait for.
  auto* first = g_pstrTmrRegHead;
  auto* queued = first->pstrNextNode->pstrNextNode;
  EXPECT_EQ(queued->strTmrReg.strExpTime.tv_usec, first->strTmrReg.strExpTime.tv_usec);
  EXPECT_EQ(queued->strTmrReg.strRegTime.tv_usec, first->strTmrReg.strRegTime.tv_usec);
}

// A stand-in for the transmit task's retransmission function: each expiry sends
// again and re-registers with the next step (170, 190, ...), pulling the packets
// queued for the destination behind it; after the fifth sending it drops the packet.
struct Sent {
  unsigned short seq;
  long ms;
};
std::vector<Sent> g_sent;
int g_transmissionsLeft[16];
unsigned int g_step[16];
long msSinceStart() { return (fake_clock::now().tv_sec - 100) * 1000 + fake_clock::now().tv_usec / 1000; }

int reTxFunction(unsigned int, unsigned int p1, unsigned int p2) {
  auto seq = static_cast<unsigned short>(p1 & 0xFFFF);
  if (g_transmissionsLeft[seq] == 0) return 0;  // dropped
  g_sent.push_back({seq, msSinceStart()});
  --g_transmissionsLeft[seq];
  g_step[seq] += 20;
  ptTmrRegister(g_step[seq], p1, p2, -1, &reTxFunction, PT_TMR_INS_RE_REGISTER, nullptr, p2);
  return 0;
}

void sendReliable(unsigned short seq, uint32_t dest) {
  unsigned int result;
  g_transmissionsLeft[seq] = 4;
  g_step[seq] = 150;
  ptTmrRegister(300, reTx(seq), dest, -1, &reTxFunction, PT_TMR_INS_NEW_RELIABLE, &result, dest);
  if (result == PT_TMR_INS_QUEUED)
    ++g_transmissionsLeft[seq];  // its first expiry is its first sending
  else
    g_sent.push_back({seq, msSinceStart()});
}

void runUntil(long ms) {
  while (msSinceStart() < ms) {
    fake_clock::advanceMs(10);
    ptTmrAppTimerProcess();
  }
}

std::vector<long> sendTimes(unsigned short seq) {
  std::vector<long> v;
  for (const Sent& s : g_sent)
    if (s.seq == seq) v.push_back(s.ms);
  return v;
}

class ReTxTest : public TimerTest {
 protected:
  void SetUp() override {
    TimerTest::SetUp();
    fake_clock::set(100, 0);
    g_sent.clear();
  }
};

TEST_F(ReTxTest, UnacknowledgedPacketFollowsTheScheduleAndTheNextWaits) {
  sendReliable(1, kDestA);
  sendReliable(2, kDestA);  // queued behind 1
  sendReliable(3, kDestB);  // another destination goes at once
  runUntil(3000);
  EXPECT_EQ(sendTimes(1), (std::vector<long>{0, 300, 470, 660, 870}));
  // Packet 2 starts when packet 1 is dropped (1100 ms) and keeps its five sendings.
  EXPECT_EQ(sendTimes(2), (std::vector<long>{1100, 1270, 1460, 1670, 1900}));
  EXPECT_EQ(sendTimes(3), (std::vector<long>{0, 300, 470, 660, 870}));
  EXPECT_EQ(g_pstrTmrRegHead, nullptr);
  EXPECT_EQ(poolFree(), PT_TMR_POOL_SIZE);
}

TEST_F(ReTxTest, AcknowledgementReleasesTheNextPacketsInOrder) {
  sendReliable(1, kDestB);  // another destination due first keeps 1 off the head
  fake_clock::advanceMs(10);
  sendReliable(2, kDestA);
  sendReliable(3, kDestA);
  sendReliable(4, kDestA);
  runUntil(320);
  unsigned int node = 0;
  EXPECT_EQ(ptTmrKillReTx(2, kDestA, 1, &node), 0);
  EXPECT_EQ(node, kDestA);  // parameter 2 comes back
  EXPECT_EQ(pendingParam1().front(), reTx(3));
  runUntil(340);
  EXPECT_EQ(sendTimes(3), (std::vector<long>{330}));
  EXPECT_TRUE(sendTimes(4).empty());  // pulled behind 3 again
  EXPECT_EQ(ptTmrKillReTx(3, kDestA, 1, &node), 0);
  runUntil(360);
  EXPECT_EQ(sendTimes(4), (std::vector<long>{350}));
}

TEST_F(ReTxTest, AcknowledgementOfTheHeadReleasesTheNextInOrder) {
  sendReliable(1, kDestA);
  sendReliable(2, kDestA);
  sendReliable(3, kDestA);
  runUntil(670);  // 1 went at 0, 300, 470 and 660 and is due again at 870; 2 and 3 wait behind it
  ASSERT_EQ(sendTimes(1).size(), 4u);
  unsigned int node;
  ASSERT_EQ(ptTmrKillReTx(1, kDestA, 1, &node), 0);
  runUntil(4000);
  // 2 goes at the next pass; 3 stays behind 2 until 2 has run its course.
  ASSERT_FALSE(sendTimes(2).empty());
  EXPECT_EQ(sendTimes(2).front(), 680);
  ASSERT_FALSE(sendTimes(3).empty());
  EXPECT_GT(sendTimes(3).front(), sendTimes(2).back());
}

TEST_F(ReTxTest, AcknowledgementOfAnUnknownSequenceChangesNothing) {
  sendReliable(1, kDestA);
  auto before = pendingParam1();
  unsigned int node = 77;
  EXPECT_EQ(ptTmrKillReTx(9, kDestA, 1, &node), -1);
  EXPECT_EQ(node, 0u);
  EXPECT_EQ(pendingParam1(), before);
  EXPECT_EQ(ptTmrPrioReTx(9, kDestA), -1);
  ptTmrKillAllDrct();
  EXPECT_EQ(ptTmrKillReTx(1, kDestA, 1, &node), -1);  // empty list
}

TEST_F(ReTxTest, RefusalAdvancesTheRetransmission) {
  sendReliable(1, kDestB);
  sendReliable(2, kDestA);
  runUntil(100);
  EXPECT_EQ(ptTmrPrioReTxDrct(2, kDestA), 0);
  EXPECT_EQ(pendingParam1().front(), reTx(2));
  runUntil(110);
  EXPECT_EQ(sendTimes(2), (std::vector<long>{0, 110}));
  EXPECT_EQ(sendTimes(1), (std::vector<long>{0}));
}

TEST_F(ReTxTest, SpecialOperationMarksTheFirstTimerOfACrowdedDestination) {
  ASSERT_EQ(ptTmrSetSPOpInfo(1, 1), 0);
  sendReliable(1, kDestA);
  EXPECT_NE(g_pstrTmrRegHead->strTmrReg.uiTmrID, PT_TMR_SP_ID_STOP);
  sendReliable(2, kDestA);
  EXPECT_EQ(g_pstrTmrRegHead->strTmrReg.uiTmrID, PT_TMR_SP_ID_STOP);
}

}  // namespace
