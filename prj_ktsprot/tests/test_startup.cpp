// Module start-up and shut-down. Runs in a private IPC namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <mqueue.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "ktsprot.h"
#include "mod_cmn/apptmr.h"
#include "mod_cmn/msgq.h"
#include "mod_cmn/ptmain.h"
#include "mod_main/comapi.h"
#include "mod_prot/pktcmn.h"
#include "testsupport.h"

namespace {

bool queueExists(const char* name) {
  mqd_t q = mq_open(name, O_RDONLY);
  if (q == static_cast<mqd_t>(-1)) return false;
  mq_close(q);
  return true;
}

class StartupTest : public testing::Test {
 protected:
  void TearDown() override {
    ptKTSProtTerminate();
    std::ofstream("/proc/sys/fs/mqueue/msg_max") << 100;
  }
};

TEST_F(StartupTest, InitialisesOnceInOrderAndTerminatesCleanly) {
  g_dwLocalIpAddr = htonl(0x0A4E0001);  // 10.78.0.1 as the interface reports it
  const unsigned char mac[6] = {2, 0x11, 0x22, 0x33, 0x44, 0x55};
  memcpy(g_oMacAddress, mac, 6);
  ptKTSProtSetSystemAddr(1, 2);

  ASSERT_EQ(ptKTSProtInitialize(1), 0);
  EXPECT_TRUE(g_blPtSTUNEnabled);
  EXPECT_EQ(g_ulPtLocalIPAddr, 0x0A4E0001u);
  EXPECT_EQ(memcmp(g_aucPtLocalMacAddr, mac, 6), 0);
  EXPECT_EQ(memcmp(g_aucParamLocalMacAddr, mac, 6), 0);
  EXPECT_EQ(g_ulPtSystemIPAddr, 0u);
  EXPECT_EQ(g_ulPtGWBXNetMask, 0xFFFFFF00u);
  EXPECT_EQ(g_ulPtSystemNetMask, 0xFFFFFF00u);
  EXPECT_TRUE(g_blMsgQInited);
  EXPECT_TRUE(g_blTmrInited);
  EXPECT_TRUE(g_blPktCmnInited);
  // The timer service holds its four send queues.
  for (const char* name : {"/protrx", "/prottx", "/appmain", "/appsub1"}) EXPECT_TRUE(queueExists(name)) << name;
  EXPECT_FALSE(queueExists("/appsub2"));

  g_dwLocalIpAddr = 0;
  EXPECT_EQ(ptKTSProtInitialize(0), 0);  // already running: nothing changes
  EXPECT_TRUE(g_blPtSTUNEnabled);
  EXPECT_EQ(g_ulPtLocalIPAddr, 0x0A4E0001u);

  // The application opens its side as the API layer will.
  EXPECT_GE(ptMsgQOpen(PT_MSGQ_OBJ_APPMAIN, PT_MSGQ_TYPE_RCV, false), 0);
  EXPECT_GE(ptMsgQOpen(PT_MSGQ_OBJ_PROTTX, PT_MSGQ_TYPE_SND, false), 0);

  ptKTSProtTerminate();
  EXPECT_FALSE(g_blMsgQInited);
  EXPECT_FALSE(g_blTmrInited);
  EXPECT_FALSE(g_blPktCmnInited);
  for (const char* name : {"/protrx", "/prottx", "/appmain", "/appsub1"}) EXPECT_FALSE(queueExists(name)) << name;
  ASSERT_EQ(ptKTSProtInitialize(0), 0);  // and it starts again
  EXPECT_FALSE(g_blPtSTUNEnabled);
}

TEST_F(StartupTest, QueueLimitFailureIsReportedAndLeavesNothingBehind) {
  std::ofstream("/proc/sys/fs/mqueue/msg_max") << 10;
  testing::internal::CaptureStderr();
  errno = 0;
  EXPECT_EQ(ptKTSProtInitialize(0), -1);
  EXPECT_EQ(ptKTSProtGetLastError(), EINVAL);
  std::string err = testing::internal::GetCapturedStderr();
  char text[512];
  ASSERT_GT(ptKTSProtGetLastErrorText(text, sizeof text), 0u);
  EXPECT_NE(std::string(text).find("fs.mqueue.msg_max"), std::string::npos) << text;
  EXPECT_NE(err.find("set fs.mqueue.msg_max to at least 80"), std::string::npos) << err;
  EXPECT_FALSE(g_blKTSProtInited);
  EXPECT_FALSE(g_blMsgQInited);
  EXPECT_FALSE(g_blTmrInited);
  for (const char* name : {"/protrx", "/prottx", "/appmain", "/appsub1"}) EXPECT_FALSE(queueExists(name)) << name;

  std::ofstream("/proc/sys/fs/mqueue/msg_max") << 100;
  EXPECT_EQ(ptKTSProtInitialize(0), 0);
  EXPECT_EQ(ptKTSProtGetLastErrorText(text, sizeof text), 0u);  // a good start clears the text
}

TEST_F(StartupTest, RefusedKeyFileFailsTheStartAndLeavesNothingBehind) {
  TempDir dir;
  std::string path = dir / "ktsprot_mac.conf";
  WriteText(path, "MAA_A = 0x1234\n");
  chmod(path.c_str(), 0644);
  g_pszMACKeyFile = path.c_str();
  testing::internal::CaptureStderr();
  EXPECT_EQ(ptKTSProtInitialize(0), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("refusing the MAC key file"), std::string::npos) << err;
  EXPECT_FALSE(g_blMsgQInited);
  EXPECT_FALSE(g_blTmrInited);
  EXPECT_FALSE(queueExists("/protrx"));

  chmod(path.c_str(), 0600);
  EXPECT_EQ(ptKTSProtInitialize(0), 0);
  EXPECT_EQ(g_strMACKey.usA, 0x1234);
  ptKTSProtTerminate();
  g_pszMACKeyFile = PT_MAC_KEY_FILE;
  ptPktCmnUseDefaultMACKey();
}

}  // namespace
