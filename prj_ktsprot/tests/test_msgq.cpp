// The seven message queues: opening rules, fresh creation, message layouts and
// the length checks of readers. Runs in a private IPC namespace.
#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ktsprot.h"
#include "mod_cmn/msgq.h"

namespace {

// Writes the kernel's per-queue message limit. TearDown puts it back to 100 so that a lowered
// limit cannot break later tests.
void setMsgMax(int value) { std::ofstream("/proc/sys/fs/mqueue/msg_max") << value; }

bool queueExists(const char* name) {
  // Opening without O_CREAT fails when the name is absent, so this probes for the name without
  // creating it.
  mqd_t q = mq_open(name, O_RDONLY);
  if (q == static_cast<mqd_t>(-1)) return false;
  mq_close(q);
  return true;
}

class MsgQTest : public testing::Test {
 protected:
  void SetUp() override { ptMsgQInitialize(); }
  void TearDown() override {
    // Closes and removes every queue, as TerminateClosesAndRemovesEveryQueue checks, so each test
    // starts with no queue names present.
    ptMsgQTerminate();
    setMsgMax(100);
  }
  // "/appmain" open for receiving (non-blocking) and for sending.
  void openAppMain() {
    // The receive side is opened first because sends through the module need the receive side open
    // in this process.
    rcv_ = ptMsgQOpen(PT_MSGQ_OBJ_APPMAIN, PT_MSGQ_TYPE_RCV_NB, false);
    snd_ = ptMsgQOpen(PT_MSGQ_OBJ_APPMAIN, PT_MSGQ_TYPE_SND_NB, false);
    ASSERT_GE(rcv_, 0);
    ASSERT_GE(snd_, 0);
  }
  int receive(std::vector<char>& buf) {
    // The buffer is refilled to the full message size each time, so the return value is the only
    // record of how many bytes arrived.
    buf.assign(PT_MSGQ_MSG_SIZE, 0);
    return ptMsgQReceive(rcv_, buf.data(), PT_MSGQ_MSG_SIZE);
  }
  // Opens the queue directly, bypassing the module, so that bytes its senders would refuse can
  // still be posted.
  mqd_t raw(const char* name) { return mq_open(name, O_WRONLY | O_NONBLOCK); }
  int rcv_ = -1, snd_ = -1;
};

TEST_F(MsgQTest, IdentifiersAndOpenRules) {
  EXPECT_EQ(ptMsgQOpen(PT_MSGQ_OBJ_PROTTX, PT_MSGQ_TYPE_SND, false), 0x40002);
  EXPECT_EQ(ptMsgQOpen(PT_MSGQ_OBJ_PROTTX, PT_MSGQ_TYPE_SND, false), 0x40002);  // senders share a handle
  EXPECT_EQ(ptMsgQOpen(PT_MSGQ_OBJ_APPMAIN, PT_MSGQ_TYPE_RCV, false), 0);
  errno = 0;
  EXPECT_EQ(ptMsgQOpen(PT_MSGQ_OBJ_APPMAIN, PT_MSGQ_TYPE_RCV, false), -1);  // one receiver per process
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(ptMsgQCheckRcvMsgQOpened(PT_MSGQ_OBJ_APPMAIN));
  EXPECT_FALSE(ptMsgQCheckRcvMsgQOpened(PT_MSGQ_OBJ_PROTTX));
  EXPECT_FALSE(ptMsgQCheckRcvMsgQOpened(7));

  // Values just past the ends of the object and type ranges, along with negative ones, are all
  // refused with EINVAL.
  for (auto [obj, type] : {std::pair{7, 0}, std::pair{-1, 0}, std::pair{0, 4}, std::pair{0, -1}}) {
    errno = 0;
    EXPECT_EQ(ptMsgQOpen(obj, type, false), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  char msg[PT_MSGQ_MSG_SIZE] = {};
  // Identifiers never handed out are refused by both send and close.
  for (int id : {0x70000, 0x40004, -1}) {
    errno = 0;
    EXPECT_EQ(ptMsgQSend(id, msg), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ptMsgQClose(id), -1);
  }
}

TEST_F(MsgQTest, SendNeedsTheReceiveSideOpenInThisProcess) {
  int appsub1 = ptMsgQOpen(PT_MSGQ_OBJ_APPSUB1, PT_MSGQ_TYPE_SND_NB, false);
  ASSERT_GE(appsub1, 0);
  errno = 0;
  // The APPSUB1 send handle opened fine, yet the send fails because this process never opened
  // APPSUB1's receive side.
  EXPECT_EQ(ptMsgQSendType0Msg(appsub1, 0, 1, "x", 1), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(MsgQTest, ClosingTheLastModeRemovesTheName) {
  int snd = ptMsgQOpen(PT_MSGQ_OBJ_PROTRX, PT_MSGQ_TYPE_SND, false);
  int rcv = ptMsgQOpen(PT_MSGQ_OBJ_PROTRX, PT_MSGQ_TYPE_RCV_NB, true);
  ASSERT_GE(snd, 0);
  ASSERT_GE(rcv, 0);
  // The name survives while the sender mode is still open and goes away only when the last mode is
  // closed. A second close of a closed identifier fails.
  EXPECT_EQ(ptMsgQClose(rcv), 0);
  EXPECT_FALSE(ptMsgQCheckRcvMsgQOpened(PT_MSGQ_OBJ_PROTRX));
  EXPECT_TRUE(queueExists("/protrx"));
  EXPECT_EQ(ptMsgQClose(snd), 0);
  EXPECT_FALSE(queueExists("/protrx"));
  EXPECT_EQ(ptMsgQClose(snd), -1);  // not open
}

TEST_F(MsgQTest, QueuesAreCreatedFreshWithTheirDepthAndOwnerOnlyAccess) {
  // A left-over queue with other attributes and a stale message.
  struct mq_attr foreign{};
  foreign.mq_maxmsg = 5;
  foreign.mq_msgsize = 64;
  // 0666 permissions, five slots, 64-byte messages and a queued message all differ from what the
  // module uses. Seeing none of them afterwards shows the queue was removed and created again
  // rather than reused.
  mqd_t old = mq_open("/appmain", O_RDWR | O_CREAT, 0666, &foreign);
  ASSERT_NE(old, static_cast<mqd_t>(-1));
  ASSERT_EQ(mq_send(old, "stale", 5, 1), 0);
  mq_close(old);

  openAppMain();
  struct mq_attr attr;
  // Object 0 is read as "/appmain" here, which matches depth 80 in the depths table.
  ASSERT_EQ(mq_getattr(g_astrMsgQMngInfo[0][PT_MSGQ_TYPE_RCV_NB].tMsgQHandle, &attr), 0);
  EXPECT_EQ(attr.mq_maxmsg, 80);
  EXPECT_EQ(attr.mq_msgsize, 1024);
  EXPECT_EQ(attr.mq_curmsgs, 0);
  struct stat st;
  ASSERT_EQ(fstat(g_astrMsgQMngInfo[0][PT_MSGQ_TYPE_RCV_NB].tMsgQHandle, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Object 0 was checked through its receive handle above, so the loop opens the remaining objects
  // as senders only.
  const long depths[PT_MSGQ_OBJ_NUM] = {80, 40, 40, 40, 60, 20, 20};
  for (int obj = 1; obj < PT_MSGQ_OBJ_NUM; ++obj) {
    int id = ptMsgQOpen(obj, PT_MSGQ_TYPE_SND, false);
    ASSERT_GE(id, 0) << ptMsgQGetName(obj);
    ASSERT_EQ(mq_getattr(g_astrMsgQMngInfo[obj][PT_MSGQ_TYPE_SND].tMsgQHandle, &attr), 0);
    EXPECT_EQ(attr.mq_maxmsg, depths[obj]) << ptMsgQGetName(obj);
  }
}

TEST_F(MsgQTest, DepthAboveTheSystemLimitIsReportedByItsSetting) {
  // A limit of 10 is below appmain's depth of 80, so creation must fail.
  setMsgMax(10);
  testing::internal::CaptureStderr();
  errno = 0;
  EXPECT_EQ(ptMsgQOpen(PT_MSGQ_OBJ_APPMAIN, PT_MSGQ_TYPE_RCV, false), -1);
  EXPECT_EQ(errno, EINVAL);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("\"/appmain\" with depth 80"), std::string::npos) << err;
  EXPECT_NE(err.find("fs.mqueue.msg_max is 10"), std::string::npos) << err;
  EXPECT_NE(err.find("set fs.mqueue.msg_max to at least 80"), std::string::npos) << err;
  char text[512];
  ASSERT_GT(ptKTSProtGetLastErrorText(text, sizeof text), 0u);
  EXPECT_NE(std::string(text).find("fs.mqueue.msg_max"), std::string::npos);
  // A failed open must not leave the receive side marked as open.
  EXPECT_FALSE(ptMsgQCheckRcvMsgQOpened(PT_MSGQ_OBJ_APPMAIN));
}

TEST_F(MsgQTest, HeaderWritersRefuseAndSendPostsExactLength) {
  char buf[PT_MSGQ_MSG_SIZE] = {};
  // Sender 7 lies outside the seven objects. 1021 exceeds the 1020 parameter bytes that fit after
  // the 4-byte header in a 1024-byte message.
  EXPECT_EQ(ptMsgQWriteHeaderSenderID(buf, 7), -1);
  EXPECT_EQ(ptMsgQWriteHeaderParamLen(buf, 1021), -1);
  EXPECT_EQ(ptMsgQWriteHeaderAll(buf, 6, 9, 1021), -1);
  EXPECT_EQ(ptMsgQWriteHeaderAll(nullptr, 1, 1, 1), -1);
  ASSERT_EQ(ptMsgQWriteHeaderAll(buf, 6, 9, 1020), 0);
  // The parameter length 1020 is 0x03FC, stored high byte first in bytes 2 and 3.
  EXPECT_EQ(static_cast<unsigned char>(buf[2]), 0x03);  // big-endian
  EXPECT_EQ(static_cast<unsigned char>(buf[3]), 0xFC);
  unsigned char s = 0, m = 0;
  unsigned short l = 0;
  // Returns 4, the header size, on success and 0 for a null message.
  EXPECT_EQ(ptMsgQReadHeaderAll(buf, &s, &m, &l), 4);
  EXPECT_EQ(ptMsgQReadHeaderAll(nullptr, &s, &m, &l), 0);
  EXPECT_EQ(s, 6);
  EXPECT_EQ(m, 9);
  EXPECT_EQ(l, 1020);

  openAppMain();
  EXPECT_EQ(ptMsgQSend(snd_, buf), 0);
  std::vector<char> in;
  // 1024 = 4 header bytes + 1020 parameter bytes.
  EXPECT_EQ(receive(in), 1024);
  // A header claiming more than 1020 parameter bytes is not posted.
  buf[2] = 0x03;
  // 0x03FD is 1021, one past the maximum.
  buf[3] = 0xFD;
  errno = 0;
  EXPECT_EQ(ptMsgQSend(snd_, buf), -1);
  EXPECT_EQ(errno, EINVAL);
  // Priority above 32768 is refused.
  ptMsgQWriteHeaderAll(buf, 0, 0, 0);
  EXPECT_EQ(ptMsgQSendPrio(snd_, buf, 32769), -1);
}

TEST_F(MsgQTest, RoundTripsOfEveryLayout) {
  openAppMain();
  std::vector<char> in;
  unsigned char sender, message;
  unsigned short paramLen;
  std::vector<char> big(1024, 'b');

  // type 0
  ASSERT_EQ(ptMsgQSendType0Msg(snd_, 0, 3, "abcde", 5), 0);
  // 9 = 4 header + 5 data, so only the used bytes are posted, not the whole buffer.
  ASSERT_EQ(receive(in), 9);
  ptMsgQReadHeaderAll(in.data(), &sender, &message, &paramLen);
  EXPECT_EQ(sender, 0);
  EXPECT_EQ(message, 3);
  EXPECT_EQ(paramLen, 5);
  char out[1024];
  unsigned short outLen;
  ASSERT_EQ(ptMsgQReadParamType0(in.data(), out, sizeof out, &outLen), 0);
  EXPECT_EQ(std::string(out, outLen), "abcde");
  // A destination of 4 bytes cannot hold the 5 data bytes.
  EXPECT_EQ(ptMsgQReadParamType0(in.data(), out, 4, &outLen), -1);  // destination too small
  ASSERT_EQ(ptMsgQSendType0Msg(snd_, 0, 3, big.data(), 1020), 0);
  ASSERT_EQ(receive(in), 1024);
  EXPECT_EQ(ptMsgQSendType0Msg(snd_, 0, 3, big.data(), 1021), -1);

  // type 1
  ASSERT_EQ(ptMsgQSendType1Msg(snd_, 4, 1, 0xA1B2C3D4u, "xyz", 3), 0);
  // The type 1 parameter is the 4-byte sub-message followed by the data, so at most 1016 data
  // bytes fit and 1017 is refused.
  ASSERT_EQ(receive(in), 4 + 4 + 3);
  unsigned int subMsg = 0, p1 = 0, p2 = 0;
  const char* ptr = nullptr;
  ASSERT_EQ(ptMsgQGetParamType1(in.data(), &subMsg, &ptr, &outLen), 0);
  EXPECT_EQ(subMsg, 0xA1B2C3D4u);
  EXPECT_EQ(std::string(ptr, outLen), "xyz");
  ASSERT_EQ(ptMsgQSendType1Msg(snd_, 4, 1, 7, nullptr, 0), 0);
  ASSERT_EQ(receive(in), 8);
  ASSERT_EQ(ptMsgQGetParamType1(in.data(), &subMsg, &ptr, &outLen), 0);
  // Zero-length data is returned as a null pointer.
  EXPECT_EQ(ptr, nullptr);
  EXPECT_EQ(ptMsgQSendType1Msg(snd_, 4, 1, 7, big.data(), 1017), -1);

  // type 2
  ASSERT_EQ(ptMsgQSendType2Msg(snd_, 6, 1, 0xFFFFFEFFu, 0xCAFE0102u, 0xDEADBEEFu), 0);
  // 16 = 4 header + three 4-byte values.
  ASSERT_EQ(receive(in), 16);
  ASSERT_EQ(ptMsgQReadParamType2(in.data(), &subMsg, &p1, &p2), 0);
  EXPECT_EQ(subMsg, 0xFFFFFEFFu);
  EXPECT_EQ(p1, 0xCAFE0102u);
  EXPECT_EQ(p2, 0xDEADBEEFu);

  // type 3: sub-parameter lengths 12 and 0 give parameter length 24, no second pointer
  const char addrInfo[12] = {2, 4, 1, 2, 3, 4, 7, 2, 5, 6, 0, 0};
  ASSERT_EQ(ptMsgQSendType3Msg(snd_, 5, 4, 2, addrInfo, 12, nullptr, 0), 0);
  ASSERT_EQ(receive(in), 28);
  ptMsgQReadHeaderParamLen(in.data(), &paramLen);
  EXPECT_EQ(paramLen, 24);
  const char *s1 = nullptr, *s2 = reinterpret_cast<const char*>(1);
  unsigned short l1 = 0, l2 = 9;
  ASSERT_EQ(ptMsgQGetParamType3(in.data(), &subMsg, &s1, &l1, &s2, &l2), 0);
  EXPECT_EQ(subMsg, 2u);
  EXPECT_EQ(l1, 12);
  EXPECT_EQ(memcmp(s1, addrInfo, 12), 0);
  EXPECT_EQ(s2, nullptr);
  EXPECT_EQ(l2, 0);
  ASSERT_EQ(ptMsgQSendType3Msg(snd_, 5, 4, 2, addrInfo, 10, "payload", 7), 0);
  // 33 = 4 header + 12 fixed type 3 bytes + 10 + 7.
  ASSERT_EQ(receive(in), 4 + 12 + 10 + 7);
  char o1[10], o2[7];
  ASSERT_EQ(ptMsgQReadParamType3(in.data(), &subMsg, o1, sizeof o1, &l1, o2, sizeof o2, &l2), 0);
  EXPECT_EQ(std::string(o2, l2), "payload");
  EXPECT_EQ(ptMsgQReadParamType3(in.data(), &subMsg, o1, sizeof o1, &l1, o2, 6, &l2), -1);
  testing::internal::CaptureStdout();
  // 12 + 10 + 999 = 1021 parameter bytes, so the header writer refuses and prints this line to
  // stdout.
  EXPECT_EQ(ptMsgQSendType3Msg(snd_, 5, 4, 2, addrInfo, 10, big.data(), 999), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "-1 == ptMsgQWriteHeaderAll \r");
  // A null first part with a nonzero length is refused.
  EXPECT_EQ(ptMsgQSendType3Msg(snd_, 5, 4, 2, nullptr, 3, nullptr, 0), -1);

  // type 4
  ASSERT_EQ(ptMsgQSendType4Msg(snd_, 0, 2, 11, 22, "four", 4), 0);
  // The type 4 parameter is 12 fixed bytes followed by the data.
  ASSERT_EQ(receive(in), 4 + 12 + 4);
  ASSERT_EQ(ptMsgQGetParamType4(in.data(), &subMsg, &p1, &s2, &l2), 0);
  EXPECT_EQ(subMsg, 11u);
  EXPECT_EQ(p1, 22u);
  EXPECT_EQ(std::string(s2, l2), "four");
  EXPECT_EQ(ptMsgQSendType4Msg(snd_, 0, 2, 11, 22, nullptr, 1), -1);

  // multicast event: type 3, message 5, sub-message 3, the group's address information
  ASSERT_EQ(ptMsgQSendMPPPEvtMC(snd_, 0, "evt", 3), 0);
  ASSERT_EQ(receive(in), 4 + 12 + 10 + 3);
  ptMsgQReadHeaderAll(in.data(), &sender, &message, &paramLen);
  EXPECT_EQ(message, 5);
  ASSERT_EQ(ptMsgQGetParamType3(in.data(), &subMsg, &s1, &l1, &s2, &l2), 0);
  EXPECT_EQ(subMsg, 3u);
  ASSERT_EQ(l1, 10);
  uint32_t group;
  // The group address sits in bytes 2 to 5 of the first sub-parameter and is read in native byte
  // order.
  memcpy(&group, s1 + 2, 4);
  EXPECT_EQ(group, PT_PKT_MC_GROUP_ADDR);
}

TEST_F(MsgQTest, ShortAndInconsistentMessagesAreRefusedByTheReceiver) {
  openAppMain();
  mqd_t q = raw("/appmain");
  ASSERT_NE(q, static_cast<mqd_t>(-1));
  const char shortMsg[3] = {0, 1, 0};
  // 6 bytes = 4 header + 2 data, which is short of the 5 claimed.
  const char claimsMore[6] = {0, 1, 0, 5, 'a', 'b'};        // says 5, carries 2
  const char claimsLess[8] = {0, 1, 0, 1, 'a', 'b', 'c', 'd'};  // says 1, carries 4
  const char claimsTooMuch[8] = {0, 1, 0x03, static_cast<char>(0xFD), 0, 0, 0, 0};
  const char good[5] = {0, 1, 0, 1, 'z'};
  std::vector<char> in;
  for (auto [bytes, len] : {std::pair{shortMsg, 3}, std::pair{claimsMore, 6}, std::pair{claimsLess, 8},
                            std::pair{claimsTooMuch, 8}}) {
    // The final good message is still received, so each refused message is removed from the queue
    // rather than blocking it.
    ASSERT_EQ(mq_send(q, bytes, len, 1), 0);
    errno = 0;
    EXPECT_EQ(receive(in), -1);
    EXPECT_EQ(errno, EBADMSG);
  }
  ASSERT_EQ(mq_send(q, good, 5, 1), 0);
  EXPECT_EQ(receive(in), 5);
  mq_close(q);
  errno = 0;
  // The queue is now empty, so the non-blocking receive fails at once with EAGAIN.
  EXPECT_EQ(receive(in), -1);  // empty, non-blocking
  EXPECT_EQ(errno, EAGAIN);
}

TEST_F(MsgQTest, ReadersCheckInnerLengthsAgainstTheParameterLength) {
  char buf[PT_MSGQ_MSG_SIZE] = {};
  unsigned short l1 = 0, l2 = 0;
  const char *p1 = nullptr, *p2 = nullptr;
  unsigned int sub, a, b;

  // type 3 with a first length running past the parameter part
  ptMsgQWriteHeaderAll(buf, 5, 4, 20);
  ASSERT_EQ(ptMsgQWriteParamType3(buf, 1, "12345678", 8, nullptr, 0), 0);
  EXPECT_EQ(ptMsgQGetParamType3(buf, &sub, &p1, &l1, &p2, &l2), 0);
  unsigned short bogus = 500;
  // For an 8-byte first part, the first length sits at offset 10 and the second at offset 22. The
  // values are written in native byte order.
  memcpy(buf + 10, &bogus, 2);
  EXPECT_EQ(ptMsgQGetParamType3(buf, &sub, &p1, &l1, &p2, &l2), -1);
  // ... or a second length that disagrees
  ASSERT_EQ(ptMsgQWriteParamType3(buf, 1, "12345678", 8, nullptr, 0), 0);
  bogus = 1;
  memcpy(buf + 22, &bogus, 2);
  EXPECT_EQ(ptMsgQGetParamType3(buf, &sub, &p1, &l1, &p2, &l2), -1);

  // type 4, type 2 and type 1
  ptMsgQWriteHeaderAll(buf, 0, 0, 15);
  ptMsgQWriteParamType4(buf, 1, 2, "abc", 3);
  EXPECT_EQ(ptMsgQGetParamType4(buf, &sub, &a, &p2, &l2), 0);
  ptMsgQWriteHeaderParamLen(buf, 16);
  EXPECT_EQ(ptMsgQGetParamType4(buf, &sub, &a, &p2, &l2), -1);
  ptMsgQWriteHeaderParamLen(buf, 11);
  EXPECT_EQ(ptMsgQReadParamType2(buf, &sub, &a, &b), -1);
  ptMsgQWriteHeaderParamLen(buf, 3);
  EXPECT_EQ(ptMsgQGetParamType1(buf, &sub, &p1, &l1), -1);
  EXPECT_EQ(ptMsgQReadParamSubMsg(buf, &sub), -1);
  // a header beyond 1020 makes every reader refuse
  buf[2] = 0x7F;
  EXPECT_EQ(ptMsgQGetParamType0(buf, &p1, &l1), -1);
}

TEST_F(MsgQTest, ParamPartWriterStaysInsideTheMessage) {
  char buf[PT_MSGQ_MSG_SIZE] = {};
  EXPECT_EQ(ptMsgQWriteParamPart(buf, 3, "x", 1), 0);
  // Offset 1020 plus 4 bytes ends exactly at the 1024-byte message end. Starting at 1021 would end
  // one byte past it.
  EXPECT_EQ(ptMsgQWriteParamPart(buf, 1020, "abcd", 4), 4);
  EXPECT_EQ(ptMsgQWriteParamPart(buf, 1021, "abcd", 4), -1);
}

TEST_F(MsgQTest, TerminateClosesAndRemovesEveryQueue) {
  openAppMain();
  ASSERT_GE(ptMsgQOpen(PT_MSGQ_OBJ_PROTTX, PT_MSGQ_TYPE_SND, false), 0);
  ptMsgQTerminate();
  EXPECT_FALSE(queueExists("/appmain"));
  EXPECT_FALSE(queueExists("/prottx"));
  // After terminate, opens fail until the module is initialised again.
  EXPECT_EQ(ptMsgQOpen(PT_MSGQ_OBJ_APPMAIN, PT_MSGQ_TYPE_RCV, false), -1);  // not initialised
  ptMsgQInitialize();
  EXPECT_EQ(ptMsgQOpen(PT_MSGQ_OBJ_APPMAIN, PT_MSGQ_TYPE_RCV_NB, false), 1);
}

}  // namespace
