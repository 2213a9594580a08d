// Quorlix_GAIM: the application programming interface of the link module.
#include <arpa/inet.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "mod_cmn/msgq.h"
#include "mod_main/general.h"

namespace {

std::mutex g_openLock;  // openings come from several application threads
std::mutex g_timerLock;
int g_siTimerFd = -1;  // the timer of Quorlix_SetTimer, once made
pthread_t g_tidTimerThread;

// One thread serves every tick; ticks missed while a pass ran are not made up.
void* TimerThread(void*) {
  for (;;) {
    uint64_t expirations;
    ssize_t n = read(g_siTimerFd, &expirations, sizeof expirations);
    if (n != static_cast<ssize_t>(sizeof expirations)) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    Timer_1_HISR();
    fflush(stdout);
  }
  return nullptr;
}

}  // namespace

int Quorlix_CreateConnectionEx(Quorlix_READ_CB lpfnCallback, uint32_t ulMPBIPAddress, unsigned char ucAppType,
                               unsigned char ucSysID, const char* LanCardName) {
  if (tr_bt_Flag)
    printf("Quorlix_CreateConnectionEx : IPAddr(%08x) App(%02x) ucSysID(%02x) \r\n", ulMPBIPAddress, ucAppType,
           ucSysID);
  if (ucSysID == 0) return 1;
  if (ucSysID >= SYS_INFO_NUM) return 1;  // 255 has no entry in sysInfo (and means "none" on the wire)
  std::lock_guard<std::mutex> guard(g_openLock);
  InitVal(ucSysID, ulMPBIPAddress, ucAppType, LanCardName);
  if (ucSysID == 1 && !g_ucRunning) {
    // Marked running only once started, so a later opening tries the start again.
    glpfnCallbackProc = lpfnCallback;
    if (CreateSvcThread() == 0 && CreateRcvThread() == 0) g_ucRunning = true;
  }
  sysInfo[ucSysID].blConnect = 1;
  Reg_IPKTS_Msg(ucSysID, true);
  return 0;
}

int Quorlix_CreateConnection(Quorlix_READ_CB lpfnCallback, uint32_t ulMPBIPAddress, unsigned char ucAppType,
                             const char* LanCardName) {
  return Quorlix_CreateConnectionEx(lpfnCallback, ulMPBIPAddress, ucAppType, 1, LanCardName);
}

int Quorlix_DestroyConnection() { return 0; }

int Quorlix_DestroyConnectionEx(unsigned char ucSysID) {
  if (ucSysID < SYS_INFO_NUM) sysInfo[ucSysID].blConnect = 0;
  return 0;
}

int Quorlix_SndDataToSystemEx(const char* pszSndData, unsigned long dwLength, unsigned char ucSysID) {
  if (tr_bt_Flag) printf("Quorlix_SndDataToSystemEx ucSysID : %d \r\n", ucSysID);
  if (ucSysID == 0) return 1;
  if (ucSysID == 255 || (pszSndData == nullptr && dwLength > 0) || !g_ucRunning) {
    errno = EINVAL;
    return -1;
  }
  if (dwLength > static_cast<unsigned long>(QUORLIX_MAX_PAYLOAD)) {
    printf("Send_IPKTS_Msg overflow 900 byte : %lu \r\n", dwLength);
    errno = EINVAL;
    return -1;
  }
  const SYS_INFO& s = sysInfo[ucSysID];
  return Send_IPKTS_Msg(ucSysID, s.ulCallID, s.ucAppID, static_cast<unsigned short>(dwLength), pszSndData,
                        s.aucGWBXIPAddr);
}

int Quorlix_SndDataToSystem(const char* pszSndData, unsigned long dwLength) {
  if (tr_bt_Flag) printf("Quorlix_SndDataToSystem dwLength : %lu \r\n", dwLength);
  return Quorlix_SndDataToSystemEx(pszSndData, dwLength, 1);
}

int Quorlix_SetTraceFlag(unsigned char ucFlag) {
  tr_bt_Flag = ucFlag;
  printf(ucFlag ? "iPKTS lib. Trace : True \r" : "iPKTS lib. Trace : False \r");
  return 0;
}

int Quorlix_SetTimer() {
  std::lock_guard<std::mutex> guard(g_timerLock);
  if (g_siTimerFd >= 0) return 0;  // one timer per process
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  if (fd < 0) {
    printf("[DEBUG] File:%s,Func:%s(),Line:%d Status:%d, %d\n", __FILE__, __func__, __LINE__, fd, errno);
    return -1;
  }
  struct itimerspec its{};
  its.it_value.tv_sec = 1;                // first pass after a second
  its.it_interval.tv_nsec = 10 * 1000000;  // then every 10 ms
  int rc = timerfd_settime(fd, 0, &its, nullptr);
  if (rc != 0) {
    printf("[DEBUG] File:%s,Func:%s(),Line:%d Status:%d, %d \n", __FILE__, __func__, __LINE__, rc, errno);
    close(fd);
    return -1;
  }
  g_siTimerFd = fd;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 128 * 1024);
  rc = pthread_create(&g_tidTimerThread, &attr, &TimerThread, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    printf("[DEBUG] File:%s,Func:%s(),Line:%d Status:%d, %d\n", __FILE__, __func__, __LINE__, rc, rc);
    g_siTimerFd = -1;
    close(fd);
    return -1;
  }
  printf("[DEBUG] Timer_1_HISR: %d\n", fd);
  return 0;
}

void Timer_1_HISR() {
  // A timer made before the first opening ticks beside the start: the queues and the callback
  // are read only once the start has marked the module running (an atomic set after them).
  if (!g_ucRunning) return;
  std::unique_lock<std::mutex> pass(g_tRcvPassLock, std::try_to_lock);
  if (!pass.owns_lock()) return;  // the receive thread is at it
  ServiceMsgKeyset(false);
}

void print_gettimeofday() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  time_t now = tv.tv_sec;
  char text[32] = "";
  ctime_r(&now, text);  // ends with a line end
  printf("count : %u, usecs : %03d, time : %s", TimeCountInterval, static_cast<int>(tv.tv_usec / 1000), text);
}

int Parse_GWIP_Info_Set(unsigned char ucSysID, unsigned short datalen, const unsigned char* DataBuffer) {
  if (ucSysID == 0 || ucSysID >= SYS_INFO_NUM || DataBuffer == nullptr) return -1;
  SYS_INFO& s = sysInfo[ucSysID];
  unsigned int i = 0;
  while (i < datalen) {
    const unsigned char tag = DataBuffer[i];
    if (tag & 0x80) {  // a tag with the top bit set stands alone
      ++i;
      continue;
    }
    if (i + 2 > datalen) break;
    const unsigned int len = DataBuffer[i + 1];
    if (i + 2 + len > datalen) break;  // an element running past the buffer ends the walk
    if (tag == '$' && len == 4) {
      uint32_t addr;
      memcpy(&addr, DataBuffer + i + 2, 4);
      if (addr != s.ulGWBXIPAddr) {
        struct in_addr a{};
        a.s_addr = addr;
        char text[sizeof s.aucGWBXIPAddr] = "";
        inet_ntop(AF_INET, &a, text, sizeof text);
        memcpy(s.aucGWBXIPAddr, text, sizeof text);
        s.ulGWBXIPAddr = addr;
      }
    }
    i += 2 + len;
  }
  return 0;
}
