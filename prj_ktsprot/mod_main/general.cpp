// General: the IPKTS application layer. Outgoing messages go to "/prottx" as type-3
// messages (address information, IPKTS message); incoming ones arrive on "/appmain"
// from the receive task with the source's address information first.
#include "mod_main/general.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "mod_cmn/msgq.h"
#include "mod_cmn/apptmr.h"
#include "mod_main/comapi.h"

SYS_INFO sysInfo[SYS_INFO_NUM];
Quorlix_READ_CB glpfnCallbackProc;
std::atomic<bool> g_ucRunning{false};
unsigned char tr_bt_Flag;
unsigned int TimeCountInterval;
int g_atAppMainMsgQIDs[7] = {-1, -1, -1, -1, -1, -1, -1};
char g_ascAppMainMsgQRcvBuf[1024];
char g_cb[2056];
unsigned long g_cbSize;
unsigned char g_cbAppID;
char g_LanCardName[16];
pthread_t g_tidRcvThread;
std::mutex g_tRcvPassLock;

namespace {

constexpr unsigned short kLinkPort = PT_PKT_UNICAST_PORT;

unsigned short be16(const unsigned char* p) { return static_cast<unsigned short>((p[0] << 8) | p[1]); }

__attribute__((format(printf, 3, 4))) void traceHex(const unsigned char* p, int len, const char* pszPrefix, ...) {
  if (!tr_bt_Flag) return;
  va_list args;
  va_start(args, pszPrefix);
  vprintf(pszPrefix, args);
  va_end(args);
  for (int i = 0; i < len; ++i) printf("%02x ", p[i]);
  printf("\r\n");
}

// The system a message claims must be the one at the datagram's source.
bool fromSystem(unsigned char ucSysID, uint32_t ulSrcNet) {
  if (ucSysID == 0 || ucSysID == 255) return false;
  return sysInfo[ucSysID].ulGWBXIPAddr != 0 && sysInfo[ucSysID].ulGWBXIPAddr == ulSrcNet;
}

void Cmd_Polling(const unsigned char* body, unsigned short size, uint32_t src) {
  if (size < 1) return;
  unsigned char sys = body[0];
  if (!fromSystem(sys, src)) return;
  const unsigned char answer[5] = {0x78, 0x01, sys, 0x00, 0x00};
  Send_IPKTS_Msg(sys, sysInfo[sys].ulCallID, IPKTS_CMD_POLLING, sizeof answer, answer, sysInfo[sys].aucGWBXIPAddr);
}

void Parse_CallID_Set(unsigned char ucSysID, const unsigned char* body, unsigned short size) {
  unsigned int i = 0;
  while (i + 2 <= size) {
    unsigned int len = body[i + 1];
    if (i + 2 + len > size) return;  // an element running past the body ends the walk
    if (body[i] == 0x03) {
      printf("IPS_IE_CALL_ID Len= %d \r\n", static_cast<int>(len));
      if (len >= 5) {
        memcpy(&sysInfo[ucSysID].ulCallID, body + i + 3, 4);
        printf("IPS_IE_CALL_ID = %08x \r\n", sysInfo[ucSysID].ulCallID);
      }
    }
    i += 2 + len;
  }
}

void CallID_Set_Ack(unsigned char ucSlot, const unsigned char* body, unsigned short size, uint32_t src) {
  const unsigned char* mac = SearchIE(body, 0x01, size);
  if (mac != nullptr && mac[1] >= 6 && memcmp(mac + 2, g_oMacAddress, 6) != 0) {
    printf("g_oMacAddress oMac diff \r");
    return;
  }
  (void)SearchIE(body, 0x48, size);  // the slot element is read and not used
  const unsigned char* id = SearchIE(body, 0x78, size);
  if (id == nullptr || id[1] < 1) {
    printf("IPS_IE_GAIM_SYS_ID is not ??? \r");
    return;
  }
  unsigned char sys = id[2];
  printf("ucSysID : %d \r\n", sys);
  if (sys == 255 || !fromSystem(sys, src)) return;
  sysInfo[sys].ucSlot = ucSlot;
  Parse_CallID_Set(sys, body, size);
  Status_IPKTS_Msg(sys);
}

}  // namespace

void InitVal(unsigned char ucSysID, uint32_t mpip, unsigned char ucAppType, const char* LanCardName) {
  SYS_INFO& s = sysInfo[ucSysID];
  s.ucSlot = 0;
  s.ulSlot = 0;
  s.usGWBXPolling = 0;
  s.blCallIDSend = 0;
  s.blRemoteMode = 0;
  s.ucSysID = ucSysID;
  if (ucAppType != 1 && ucAppType != 2) {
    printf("Application ID is not vaild \r");
    return;
  }
  s.ucAppID = ucAppType == 1 ? IPKTS_CMD_APP_TYPE1 : IPKTS_CMD_APP_TYPE2;
  struct in_addr a{};
  a.s_addr = htonl(mpip);
  inet_ntop(AF_INET, &a, s.aucGWBXIPAddr, sizeof s.aucGWBXIPAddr);
  s.ulGWBXIPAddr = inet_addr(s.aucGWBXIPAddr);
  if (g_dwLocalIpAddr == 0) {
    get_my_ip_addr(&g_dwLocalIpAddr, LanCardName);
    get_my_netmask_addr(&g_dwLocalNetMask, LanCardName);
    get_hw_addr(LanCardName);
  }
}

int CreateSvcThread() {
  if (ptKTSProtInitialize(sysInfo[1].blRemoteMode) != 0) {
    printf("ptKTSProtInitialize Fail\r");
    return -1;
  }
  g_atAppMainMsgQIDs[PT_MSGQ_OBJ_APPMAIN] = ptMsgQOpen(PT_MSGQ_OBJ_APPMAIN, PT_MSGQ_TYPE_RCV, false);
  if (g_atAppMainMsgQIDs[PT_MSGQ_OBJ_APPMAIN] < 0) return -1;
  g_atAppMainMsgQIDs[PT_MSGQ_OBJ_PROTTX] = ptMsgQOpen(PT_MSGQ_OBJ_PROTTX, PT_MSGQ_TYPE_SND, false);
  memset(g_ascAppMainMsgQRcvBuf, 0, sizeof g_ascAppMainMsgQRcvBuf);
  return g_atAppMainMsgQIDs[PT_MSGQ_OBJ_PROTTX] < 0 ? -1 : 0;
}

int CreateRcvThread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 128 * 1024);
  // Default (time-sharing) policy, inherited: its only priority is the highest.
  int rc = pthread_create(&g_tidRcvThread, &attr, &RcvThread, nullptr);
  pthread_attr_destroy(&attr);
  return rc == 0 ? 0 : -1;
}

void* RcvThread(void*) {
  for (;;) {
    {
      std::lock_guard<std::mutex> pass(g_tRcvPassLock);
      ServiceMsgKeyset();
    }
    fflush(stdout);
  }
  return nullptr;
}

void ServiceMsgKeyset(bool blWait) {
  const int qid = g_atAppMainMsgQIDs[PT_MSGQ_OBJ_APPMAIN];
  for (;;) {
    memset(g_ascAppMainMsgQRcvBuf, 0, sizeof g_ascAppMainMsgQRcvBuf);
    int len = blWait ? ptMsgQReceive(qid, g_ascAppMainMsgQRcvBuf, sizeof g_ascAppMainMsgQRcvBuf)
                     : ptMsgQTryReceive(qid, g_ascAppMainMsgQRcvBuf, sizeof g_ascAppMainMsgQRcvBuf);
    if (len < 0) {
      if (!blWait && errno == EAGAIN) break;  // nothing waiting
      printf(" ServiceMsgKeyset(%d) !! \n", errno);
      if (errno != EINTR && errno != EBADMSG) ptTmrMSleep(100);  // never spin on a broken queue
      break;
    }
    if (len == 0) break;
    if (Process_IPKTS_Msg(g_ascAppMainMsgQRcvBuf, len)) break;
  }
  ++TimeCountInterval;
}

bool Process_IPKTS_Msg(const char* pscMsg, int siLen) {
  (void)siLen;  // the queue layer has matched the header to the message's length
  unsigned int subMsg;
  const char *info, *ipkts;
  unsigned short infoLen, len;
  if (ptMsgQGetParamType3(pscMsg, &subMsg, &info, &infoLen, &ipkts, &len) != 0) return false;
  if (ipkts == nullptr || len < IPKTS_HDR_LEN) return false;
  const auto* m = reinterpret_cast<const unsigned char*>(ipkts);
  unsigned char cmdEvt = m[6];
  unsigned short size = be16(m + 7);
  if (size > IPKTS_MAX_RCV_BODY) {
    printf(" overflow of IpktsBufferDataLen(%d) !! \n", size);
    return false;
  }
  if (IPKTS_HDR_LEN + size > len) return false;  // a body shorter than its header says
  uint32_t src = 0;
  const unsigned char* a = SearchIE(reinterpret_cast<const unsigned char*>(info), 0x02, infoLen);
  if (a != nullptr && a[1] == 4) {
    uint32_t host;
    memcpy(&host, a + 2, 4);
    src = htonl(host);
  }
  // P: the task that handed the message on (the receive task).
  if (cmdEvt != IPKTS_CMD_SILENT)
    traceHex(m, IPKTS_HDR_LEN + size, "[T:%d] [P:%02x ] C> ", static_cast<int>(TimeCountInterval),
             static_cast<unsigned char>(pscMsg[0]));
  const unsigned char* body = m + IPKTS_HDR_LEN;
  switch (cmdEvt) {
    case IPKTS_CMD_POLLING:
      Cmd_Polling(body, size, src);
      return false;
    case IPKTS_CMD_CALLID_SET:
      CallID_Set_Ack(m[4], body, size, src);
      return false;
    case IPKTS_CMD_APP_TYPE2: {
      // Body: 78 01 <system id>, then the payload; shorter bodies carry none.
      if (size < 3) return false;
      unsigned char sys = body[2];
      if (!fromSystem(sys, src)) return false;
      memset(g_cb, 0, sizeof g_cb);
      g_cbSize = size - 3u;
      memcpy(g_cb, body + 3, g_cbSize);
      g_cbAppID = sys;
      cb_process(g_cb, g_cbSize, g_cbAppID, g_LanCardName);
      return true;
    }
    case IPKTS_CMD_RESTART:
      printf("\r\n CMD_RESTART \r");
      return false;
    default:
      return false;
  }
}

void cb_process(char* pszData, unsigned long ulLen, unsigned char ucSysID, char* pszLanCard) {
  if (glpfnCallbackProc != nullptr) glpfnCallbackProc(pszData, ulLen, ucSysID, pszLanCard);
}

int Reg_IPKTS_Msg(unsigned char ucSysID, bool bUniCast) {
  (void)bUniCast;
  unsigned char body[30] = {0x01, 0x06};
  memcpy(body + 2, g_oMacAddress, 6);
  body[8] = 0x02;
  body[9] = 0x04;
  memcpy(body + 10, &g_dwLocalIpAddr, 4);
  const unsigned char tail[] = {0x06, 0x01, 0x8C, 0x07, 0x02, 0x15, 0xD4, 0x08, 0x01, 0x01, 0x32, 0x01, 0x00, 0x78, 0x01};
  memcpy(body + 14, tail, sizeof tail);
  body[29] = ucSysID;
  uint32_t reg;
  memset(&reg, 0xFE, sizeof reg);
  return Send_IPKTS_Msg(ucSysID, reg, IPKTS_CMD_CALLID_SET, sizeof body, body, sysInfo[ucSysID].aucGWBXIPAddr);
}

int Status_IPKTS_Msg(unsigned char ucSysID) {
  unsigned char body[27] = {0x06, 0x01, 0x8C, 0x01, 0x06};
  memcpy(body + 5, g_oMacAddress, 6);
  body[11] = 0x02;
  body[12] = 0x04;
  memcpy(body + 13, &g_dwLocalIpAddr, 4);
  const unsigned char tail[] = {0x07, 0x02, 0x15, 0xD4, 0x08, 0x01, 0x01, 0x78, 0x01};
  memcpy(body + 17, tail, sizeof tail);
  body[26] = ucSysID;
  return Send_IPKTS_Msg(ucSysID, sysInfo[ucSysID].ulCallID, IPKTS_CMD_STATUS, sizeof body, body,
                        sysInfo[ucSysID].aucGWBXIPAddr);
}

int MakeAddInfo_M(unsigned char* pucBuf, const char* pszIp, unsigned short usPort) {
  return ptPktCmnMakeAddrInfo(pucBuf, ntohl(inet_addr(pszIp)), usPort);
}

int Send_IPKTS_Msg(unsigned char ucSysID, uint32_t dwCallID, unsigned char CmdEvt, unsigned short len,
                   const void* sSendMsg, const char* SendIp) {
  if (len > QUORLIX_MAX_PAYLOAD) {
    printf("Send_IPKTS_Msg overflow 900 byte : %d \r\n", len);
    errno = EINVAL;
    return -1;
  }
  const SYS_INFO& s = sysInfo[ucSysID];
  unsigned short size = static_cast<unsigned short>(len + (s.ulSlot != 0 ? 4 : 0) + (s.blCallIDSend ? 6 : 0));
  unsigned char buf[1024] = {};
  memcpy(buf, &dwCallID, 4);
  buf[4] = s.ucSlot;
  buf[5] = 2;
  buf[6] = CmdEvt;
  buf[7] = static_cast<unsigned char>(size >> 8);
  buf[8] = static_cast<unsigned char>(size & 0xFF);
  int n = IPKTS_HDR_LEN;
  if (s.ulSlot != 0) {
    buf[n++] = 0x48;
    buf[n++] = 2;
    auto slot = static_cast<unsigned short>(s.ulSlot & 0xFFFF);
    memcpy(buf + n, &slot, 2);
    n += 2;
  }
  if (len > 0) memcpy(buf + n, sSendMsg, len);
  n += len;
  if (s.blCallIDSend) {
    buf[n++] = 0x60;
    buf[n++] = 4;
    memcpy(buf + n, &s.ulCallID, 4);
    n += 4;
  }
  int result;
  if ((SendIp != nullptr && SendIp[0] != '\0') || CmdEvt != IPKTS_CMD_CALLID_SET) {
    if (SendIp == nullptr || SendIp[0] == '\0') {
      errno = EINVAL;  // no address for this system: it was never opened
      return -1;
    }
    unsigned char info[PT_PKT_ADDR_INFO_LEN];
    int infoLen = MakeAddInfo_M(info, SendIp, kLinkPort);
    result = ptMsgQSendType3Msg(g_atAppMainMsgQIDs[PT_MSGQ_OBJ_PROTTX], PT_MSGQ_SNDR_APPMAIN, 5, 1, info,
                                static_cast<unsigned short>(infoLen), buf, static_cast<unsigned short>(n));
  } else {
    printf("ptMsgQSendMPPPEvtMC \r");
    result = ptMsgQSendMPPPEvtMC(g_atAppMainMsgQIDs[PT_MSGQ_OBJ_PROTTX], PT_MSGQ_SNDR_APPMAIN, buf,
                                 static_cast<unsigned short>(n));
  }
  traceHex(buf, n, "[T:%d] [P:00] E> ", static_cast<int>(TimeCountInterval));
  if (result != 0) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int GetGwbx_MacSearch(const unsigned char* pucAddr) {
  (void)pucAddr;
  return 0;  // no table of hardware addresses is kept
}
