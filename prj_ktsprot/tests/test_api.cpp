// The application layer: registration and status layouts, sends and their refusals,
// polls, call-ID sets and delivery to the callback, each message checked against the
// address it came from. Runs in private IPC and network namespaces; the module's
// tasks are not started: the test reads "/prottx" itself and writes "/appmain".
#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ktsprot.h"
#include "mod_cmn/msgq.h"
#include "mod_main/comapi.h"
#include "mod_main/general.h"

namespace {

using Bytes = std::vector<unsigned char>;
constexpr uint32_t kSystem = 0x0A4E0002, kStranger = 0x0A4E0003;  // host order
const Bytes kMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};             // ktsvethlongnam0's

struct Got {
  Bytes data;
  unsigned char sysid;
};
std::vector<Got> g_got;
void callback(char* p, unsigned long n, unsigned char id, char* lan) {
  EXPECT_STREQ(lan, "");
  g_got.push_back({Bytes(p, p + n), id});
}

struct Sent {
  unsigned char sender, message;
  unsigned int sub;
  Bytes info, ipkts;
};

class ApiTest : public testing::Test {
 protected:
  void SetUp() override {
    ptMsgQInitialize();
    prottx_ = ptMsgQOpen(PT_MSGQ_OBJ_PROTTX, PT_MSGQ_TYPE_RCV_NB, false);
    appmain_ = ptMsgQOpen(PT_MSGQ_OBJ_APPMAIN, PT_MSGQ_TYPE_RCV_NB, true);
    g_atAppMainMsgQIDs[PT_MSGQ_OBJ_PROTTX] = ptMsgQOpen(PT_MSGQ_OBJ_PROTTX, PT_MSGQ_TYPE_SND, false);
    g_dwLocalIpAddr = 0;
    memset(sysInfo, 0, sizeof sysInfo);
    InitVal(1, kSystem, APP_ID_RECORDING, "ktsvethlongnam0");
    glpfnCallbackProc = &callback;
    g_ucRunning = true;
    g_got.clear();
  }
  void TearDown() override {
    g_ucRunning = false;
    glpfnCallbackProc = nullptr;
    ptMsgQTerminate();
  }
  std::optional<Sent> sent() {
    char buf[PT_MSGQ_MSG_SIZE];
    if (ptMsgQReceive(prottx_, buf, sizeof buf) < 0) return std::nullopt;
    Sent s;
    ptMsgQReadHeaderAll(buf, &s.sender, &s.message, nullptr);
    const char *i, *d;
    unsigned short il, dl;
    EXPECT_EQ(ptMsgQGetParamType3(buf, &s.sub, &i, &il, &d, &dl), 0);
    s.info.assign(i, i + il);
    s.ipkts.assign(d, d + dl);
    return s;
  }
  // A message as the receive task hands it on: the source's address information first.
  bool receive(const Bytes& ipkts, uint32_t from = kSystem) {
    unsigned char info[PT_PKT_ADDR_INFO_LEN];
    ptPktCmnMakeAddrInfo(info, from, PT_PKT_UNICAST_PORT);
    char buf[PT_MSGQ_MSG_SIZE];
    ptMsgQWriteHeaderAll(buf, 5, 4, static_cast<unsigned short>(12 + sizeof info + ipkts.size()));
    ptMsgQWriteParamType3(buf, 2, info, sizeof info, ipkts.data(), static_cast<unsigned short>(ipkts.size()));
    return Process_IPKTS_Msg(buf, 0);
  }

 public:
  static Bytes ipkts(unsigned char cmdEvt, const Bytes& body, unsigned char slot = 0) {
    Bytes m = {0x10, 0x20, 0x30, 0x40, slot, 2, cmdEvt, static_cast<unsigned char>(body.size() >> 8),
               static_cast<unsigned char>(body.size())};
    m.insert(m.end(), body.begin(), body.end());
    return m;
  }

 protected:
  int prottx_ = -1, appmain_ = -1;
};

TEST_F(ApiTest, RegistrationAndStatusLayouts) {
  ASSERT_EQ(Reg_IPKTS_Msg(1, true), 0);
  auto s = sent();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sender, 0);
  EXPECT_EQ(s->message, 5);
  EXPECT_EQ(s->sub, 1u);
  unsigned char info[PT_PKT_ADDR_INFO_LEN];
  ptPktCmnMakeAddrInfo(info, kSystem, 5588);
  EXPECT_EQ(s->info, Bytes(info, info + sizeof info));
  Bytes reg = {0xFE, 0xFE, 0xFE, 0xFE, 0, 2, 31, 0, 30, 0x01, 6};
  reg.insert(reg.end(), kMac.begin(), kMac.end());
  Bytes tail = {0x02, 4, 10, 78, 0, 1, 0x06, 1, 0x8C, 0x07, 2, 0x15, 0xD4, 0x08, 1, 1, 0x32, 1, 0, 0x78, 1, 1};
  reg.insert(reg.end(), tail.begin(), tail.end());
  EXPECT_EQ(s->ipkts, reg);

  sysInfo[1].ucSlot = 9;
  ASSERT_EQ(Status_IPKTS_Msg(1), 0);
  s = sent();
  ASSERT_TRUE(s);
  Bytes status = {0, 0, 0, 0, 9, 2, 0, 0, 27, 0x06, 1, 0x8C, 0x01, 6};
  status.insert(status.end(), kMac.begin(), kMac.end());
  Bytes st = {0x02, 4, 10, 78, 0, 1, 0x07, 2, 0x15, 0xD4, 0x08, 1, 1, 0x78, 1, 1};
  status.insert(status.end(), st.begin(), st.end());
  EXPECT_EQ(s->ipkts, status);
}

TEST_F(ApiTest, SendsAndRefusals) {
  std::string p900(900, 'p');
  EXPECT_EQ(Quorlix_SndDataToSystemEx(p900.data(), 900, 1), 0);
  auto s = sent();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ipkts.size(), 909u);
  EXPECT_EQ(s->ipkts[6], 225);
  EXPECT_EQ(Quorlix_SndDataToSystemEx(p900.data(), 901, 1), -1);
  EXPECT_EQ(Quorlix_SndDataToSystemEx("x", 1, 0), 1);
  EXPECT_EQ(Quorlix_SndDataToSystemEx("x", 1, 7), -1);  // never opened
  EXPECT_FALSE(sent());
  EXPECT_EQ(Quorlix_CreateConnectionEx(&callback, kSystem, 2, 0, "x"), 1);
  EXPECT_EQ(Quorlix_CreateConnectionEx(&callback, kSystem, 2, 255, "x"), 1);  // sysInfo has no entry 255
  EXPECT_EQ(Quorlix_SndDataToSystemEx("x", 1, 255), -1);
  EXPECT_EQ(Quorlix_DestroyConnectionEx(255), 0);
  EXPECT_FALSE(sent());
  g_ucRunning = false;
  EXPECT_EQ(Quorlix_SndDataToSystemEx("x", 1, 1), -1);
}

TEST_F(ApiTest, ApplicationDataReachesTheCallbackOnlyFromItsSystem) {
  Bytes body = {0x78, 1, 1, 'a', 'b', 'c', 'd', 'e', 'f', 'g'};
  EXPECT_TRUE(receive(ipkts(225, body)));
  ASSERT_EQ(g_got.size(), 1u);
  EXPECT_EQ(g_got[0].data, Bytes(body.begin() + 3, body.end()));
  EXPECT_EQ(g_got[0].sysid, 1);

  struct Case {
    const char* what;
    Bytes m;
    uint32_t from;
  } cases[] = {
      {"from another address", ipkts(225, body), kStranger},
      {"claiming an unopened system", ipkts(225, {0x78, 1, 5, 'x'}), kSystem},
      {"body of two bytes", ipkts(225, {0x78, 1}), kSystem},
      {"body size 971", [] {
         Bytes m = ipkts(225, Bytes(971, 1));
         return m;
       }(), kSystem},
      {"body shorter than its size", [&] {
         Bytes m = ipkts(225, body);
         m[8] = static_cast<unsigned char>(m[8] + 1);
         return m;
       }(), kSystem},
      {"header only", Bytes{0, 0, 0, 0, 0, 2, 225, 0}, kSystem},
  };
  for (const Case& c : cases) {
    receive(c.m, c.from);
    EXPECT_EQ(g_got.size(), 1u) << c.what;
  }
}

TEST_F(ApiTest, PollsAreAnsweredForTheirOwnSystemOnly) {
  sysInfo[1].ulCallID = 0x04030201;
  receive(ipkts(29, {1}));
  auto s = sent();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ipkts, (Bytes{1, 2, 3, 4, 0, 2, 29, 0, 5, 0x78, 1, 1, 0, 0}));
  for (unsigned char id : {0, 255, 3}) receive(ipkts(29, {id}));
  receive(ipkts(29, {1}), kStranger);
  receive(ipkts(29, {}));
  EXPECT_FALSE(sent());
}

TEST_F(ApiTest, CallIDSetIsAnsweredWithStatus) {
  Bytes foreign = {0x01, 6, 2, 0, 0, 0, 0, 9, 0x78, 1, 1, 0x03, 5, 0, 0xA1, 0xA2, 0xA3, 0xA4};
  receive(ipkts(31, foreign, 6));
  EXPECT_FALSE(sent());
  EXPECT_EQ(sysInfo[1].ulCallID, 0u);

  Bytes mine = {0x48, 2, 0, 1, 0x78, 1, 1, 0x03, 5, 0, 0xA1, 0xA2, 0xA3, 0xA4};
  receive(ipkts(31, mine, 6), kStranger);  // the system is not at that address
  EXPECT_FALSE(sent());
  receive(ipkts(31, mine, 6));
  auto s = sent();
  ASSERT_TRUE(s);
  EXPECT_EQ(Bytes(s->ipkts.begin(), s->ipkts.begin() + 7), (Bytes{0xA1, 0xA2, 0xA3, 0xA4, 6, 2, 0}));
  EXPECT_EQ(sysInfo[1].ucSlot, 6);

  // An element that runs past the body ends the walk: no call ID is read from it.
  sysInfo[1].ulCallID = 0;
  receive(ipkts(31, {0x78, 1, 1, 0x03, 9, 0, 0xB1, 0xB2, 0xB3, 0xB4}, 6));
  EXPECT_EQ(sysInfo[1].ulCallID, 0u);
  EXPECT_TRUE(sent());
}

TEST_F(ApiTest, TraceLinesNameTheirPassAndTheSendingTask) {
  TimeCountInterval = 41;
  tr_bt_Flag = 1;
  testing::internal::CaptureStdout();
  receive(ipkts(29, {1}));
  std::string out = testing::internal::GetCapturedStdout();
  tr_bt_Flag = 0;
  // In: the receive task (sender 5) handed it on; out: the application unit (sender 0).
  EXPECT_NE(out.find("[T:41] [P:05 ] C> 10 20 30 40 00 02 1d 00 01 01 \r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[T:41] [P:00] E> 00 00 00 00 00 02 1d 00 05 78 01 01 00 00 \r\n"), std::string::npos) << out;
}

TEST_F(ApiTest, GatewayAddressElementsReplaceTheSystemsAddress) {
  auto addrOf = [](const char* dotted) { return inet_addr(dotted); };
  struct Case {
    const char* what;
    unsigned char sysid;
    Bytes data;
    int result;
    const char* want;  // the system's dotted address afterwards
  } cases[] = {
      {"a '$' element", 1, {'$', 4, 10, 78, 0, 7}, 0, "10.78.0.7"},
      {"'#' and others skipped, a single-byte tag stands alone", 1,
       {'#', 4, 9, 9, 9, 9, 0x81, 0x05, 1, 0, '$', 4, 10, 78, 0, 8}, 0, "10.78.0.8"},
      {"the last '$' counts", 1, {'$', 4, 10, 78, 0, 9, '$', 4, 10, 78, 0, 10}, 0, "10.78.0.10"},
      {"a '$' of another length is no address", 1, {'$', 3, 10, 78, 0}, 0, "10.78.0.2"},
      {"an element past the buffer ends the walk", 1, {'$', 6, 10, 78, 0, 11}, 0, "10.78.0.2"},
      {"a tag without its length", 1, {'#'}, 0, "10.78.0.2"},
      {"system 0", 0, {'$', 4, 10, 78, 0, 12}, -1, "10.78.0.2"},
      {"system 255", 255, {'$', 4, 10, 78, 0, 12}, -1, "10.78.0.2"},
  };
  for (const Case& c : cases) {
    InitVal(1, kSystem, APP_ID_RECORDING, "ktsvethlongnam0");
    EXPECT_EQ(Parse_GWIP_Info_Set(c.sysid, static_cast<unsigned short>(c.data.size()), c.data.data()), c.result)
        << c.what;
    EXPECT_STREQ(sysInfo[1].aucGWBXIPAddr, c.want) << c.what;
    EXPECT_EQ(sysInfo[1].ulGWBXIPAddr, addrOf(c.want)) << c.what;
  }
  EXPECT_EQ(Parse_GWIP_Info_Set(1, 4, nullptr), -1);

  // Sends then go to the new address.
  const Bytes moved = {'$', 4, 10, 78, 0, 3};
  ASSERT_EQ(Parse_GWIP_Info_Set(1, static_cast<unsigned short>(moved.size()), moved.data()), 0);
  ASSERT_EQ(Quorlix_SndDataToSystemEx("x", 1, 1), 0);
  auto s = sent();
  ASSERT_TRUE(s);
  unsigned char info[PT_PKT_ADDR_INFO_LEN];
  ptPktCmnMakeAddrInfo(info, kStranger, 5588);
  EXPECT_EQ(s->info, Bytes(info, info + sizeof info));
}

// The text has the shape: 'D' a digit, 'A' an upper-case letter, 'a' a lower-case one, '_' a
// digit or a space, anything else itself.
bool hasShape(const std::string& text, const std::string& shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool ok = shape[i] == 'D'   ? isdigit(c) != 0
                    : shape[i] == 'A' ? isupper(c) != 0
                    : shape[i] == 'a' ? islower(c) != 0
                    : shape[i] == '_' ? (c == ' ' || isdigit(c) != 0)
                                      : c == static_cast<unsigned char>(shape[i]);
    if (!ok) return false;
  }
  return true;
}

TEST(ApiClock, PrintsPassesMillisecondsAndLocalTime) {
  TimeCountInterval = 1234;
  testing::internal::CaptureStdout();
  print_gettimeofday();
  std::string out = testing::internal::GetCapturedStdout();
  // e.g. "count : 1234, usecs : 007, time : Tue Mar  4 05:06:07 2025\n"
  EXPECT_TRUE(hasShape(out, "count : 1234, usecs : DDD, time : Aaa Aaa _D DD:DD:DD DDDD\n")) << out;
}

int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

std::mutex g_timerGotLock;
std::vector<Bytes> g_timerGot;
std::atomic<int> g_inCallback{0};
std::atomic<bool> g_overlap{false};
void timerCallback(char* p, unsigned long n, unsigned char, char*) {
  if (g_inCallback++ != 0) g_overlap = true;
  {
    std::lock_guard<std::mutex> guard(g_timerGotLock);
    g_timerGot.emplace_back(p, p + n);
  }
  g_inCallback--;
}
std::vector<Bytes> timerGot() {
  std::lock_guard<std::mutex> guard(g_timerGotLock);
  return g_timerGot;
}
// Waits (at most 30 s) until the callback has had n payloads; what it had.
std::vector<Bytes> timerGotAtLeast(size_t n) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (timerGot().size() < n && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return timerGot();
}

// The timer lives until the process ends, so the test runs in a process of its own (the
// threadsafe death-test style re-executes this test alone); its findings come back as the
// exit status and a line on standard error.
TEST(ApiTimer, PassesStartAfterASecondFromOneThreadAndTakeWhatWaits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    alarm(60);
    // The queues are removed before the process ends (they would outlive it in the test's IPC
    // namespace); the timer's passes stay out meanwhile.
    auto finish = [](int code) {
      g_tRcvPassLock.lock();
      ptMsgQTerminate();
      std::_Exit(code);
    };
    auto fail = [&](const std::string& why) {
      fprintf(stderr, "FAIL %s\n", why.c_str());
      finish(1);
    };
    ptMsgQInitialize();
    int prottx = ptMsgQOpen(PT_MSGQ_OBJ_PROTTX, PT_MSGQ_TYPE_RCV_NB, false);
    g_atAppMainMsgQIDs[PT_MSGQ_OBJ_APPMAIN] = ptMsgQOpen(PT_MSGQ_OBJ_APPMAIN, PT_MSGQ_TYPE_RCV, false);
    g_atAppMainMsgQIDs[PT_MSGQ_OBJ_PROTTX] = ptMsgQOpen(PT_MSGQ_OBJ_PROTTX, PT_MSGQ_TYPE_SND, false);
    int toApp = ptMsgQOpen(PT_MSGQ_OBJ_APPMAIN, PT_MSGQ_TYPE_SND_NB, false);
    if (prottx < 0 || g_atAppMainMsgQIDs[PT_MSGQ_OBJ_APPMAIN] < 0 || toApp < 0) fail("queues");
    memset(sysInfo, 0, sizeof sysInfo);
    InitVal(1, kSystem, APP_ID_RECORDING, "ktsvethlongnam0");
    glpfnCallbackProc = &timerCallback;
    g_ucRunning = true;
    auto post = [&](const Bytes& m) {
      unsigned char info[PT_PKT_ADDR_INFO_LEN];
      ptPktCmnMakeAddrInfo(info, kSystem, PT_PKT_UNICAST_PORT);
      if (ptMsgQSendType3Msg(toApp, 5, 4, 2, info, sizeof info, m.data(), static_cast<unsigned short>(m.size())) != 0)
        fail("post");
    };
    // A poll, then two payloads: each pass ends after the first payload it delivers.
    post(ApiTest::ipkts(29, {1}));
    post(ApiTest::ipkts(225, {0x78, 1, 1, 'a'}));
    post(ApiTest::ipkts(225, {0x78, 1, 1, 'b'}));

    // ThreadSanitizer's runtime starts a thread of its own with the process's first one: a
    // thread made and ended before the count keeps it out of the difference.
    std::thread([] {}).join();
    const int before = threadCount();
    auto t0 = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    if (Quorlix_SetTimer() != 0) fail("Quorlix_SetTimer");
    if (Quorlix_SetTimer() != 0) fail("second Quorlix_SetTimer");
    std::string out = testing::internal::GetCapturedStdout();
    const std::string printed = "[DEBUG] Timer_1_HISR: ";
    if (out.compare(0, printed.size(), printed) != 0 || out.size() < printed.size() + 2 || out.back() != '\n' ||
        !hasShape(out.substr(printed.size()), std::string(out.size() - printed.size() - 1, 'D') + "\n"))
      fail("printed: " + out);
    if (threadCount() != before + 1) fail("threads after two calls: " + std::to_string(threadCount() - before));

    // Nothing before the first second (a busy machine can only make it later).
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(900));
    if (!timerGot().empty()) fail("a pass before the first second");
    std::vector<Bytes> got = timerGotAtLeast(2);
    if (got != std::vector<Bytes>{{'a'}, {'b'}}) fail("payloads: " + std::to_string(got.size()));
    char buf[PT_MSGQ_MSG_SIZE];
    if (ptMsgQReceive(prottx, buf, sizeof buf) < 0) fail("the poll was not answered");

    // A second of ticks makes no more threads, and a later payload is taken too.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    post(ApiTest::ipkts(225, {0x78, 1, 1, 'c'}));
    got = timerGotAtLeast(3);
    if (got.size() != 3 || got[2] != Bytes{'c'}) fail("the later payload");
    if (threadCount() != before + 1) fail("threads after ticks: " + std::to_string(threadCount() - before));
    if (g_overlap) fail("callbacks overlapped");

    // While another pass holds the queue, the timer's passes leave it alone.
    size_t whileHeld;
    {
      std::lock_guard<std::mutex> pass(g_tRcvPassLock);
      post(ApiTest::ipkts(225, {0x78, 1, 1, 'd'}));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      whileHeld = timerGot().size();
    }
    if (whileHeld != 3) fail("a pass ran beside another");
    if (timerGotAtLeast(4).size() != 4) fail("the payload after the other pass");
    finish(0);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

}  // namespace
