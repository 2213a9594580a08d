// TxMain, TxMPrc, TxPPrc: the transmit task. Every type-3 message on "/prottx"
// becomes one link packet; reliable packets stay in the retransmission buffer with
// a retransmission timer until acknowledged or dropped. ACK and NAK packets come
// here directly from the receive task (ptPktTxMakeAndSendPkt).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mod_cmn/apptmr.h"
#include "mod_cmn/ptmain.h"
#include "mod_prot/pktcmn.h"
#include "mod_prot/pkttx.h"
#include "mod_prot/txie.h"

int g_siPktTxSocket = -1;
int g_siPktTxMCSocket = -1;
unsigned short g_usPktTxMsgSeqNo;
sem_t g_tPktTxSema;
int g_siPktTxMsgQIDs[PT_MSGQ_OBJ_NUM] = {-1, -1, -1, -1, -1, -1, -1};
std::atomic<bool> g_blPktTxThreadActive{false};
pthread_t g_tPktTxThreadID;
std::atomic<unsigned long> g_ulPktTxSentCount{0};
std::atomic<unsigned long> g_ulPktTxReTxCount{0};
std::atomic<unsigned long> g_ulPktTxDropCount{0};

// Unreliable packets are built here (one at a time, under the transmit lock).
uint32_t g_aulPktTxSmNoAkRRBuf[(sizeof(PT_PKT_TX_RBUF_T) + PT_PKT_MAX_LEN + 3) / 4 + 1];

// The receive task's sockets (Part of the receive unit).
extern int g_siPktRxSocket;
extern int g_siPktRxMCSocket;

namespace {

constexpr unsigned short kFirstStep = 300;
constexpr unsigned short kStepStart = 150;
constexpr unsigned short kStepIncrement = 20;
constexpr unsigned short kTransmissions = 4;  // still due after the first
constexpr unsigned short kDefaultMCPort = 28270;
constexpr unsigned short kDefaultPort = 54484;

std::atomic<bool> g_blTxInited{false};  // read under the transmit lock by late callers

// The lock exists from load on: the receive task may answer with an ACK before the transmit
// task starts (or after it stopped), and must then find the task absent, not block on a lock
// nobody set up.
const bool g_blTxSemaReady = [] { return sem_init(&g_tPktTxSema, 0, 1) == 0; }();

void semTake(sem_t* s) {
  while (sem_wait(s) != 0 && errno == EINTR) {
  }
}

struct TxLock {
  TxLock() { semTake(&g_tPktTxSema); }
  ~TxLock() { sem_post(&g_tPktTxSema); }
};

void sendDatagram(const PT_PKT_TX_BUF_T& buf) {
  struct sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(buf.ulDestIPAddr);
  to.sin_port = htons(buf.usDestPort);
  // The result is not looked at: reliable packets recover by retransmission.
  (void)sendto(buf.siTxSocket, &buf.strTxPktBuf, buf.usTxPktBufLen, MSG_DONTWAIT,
               reinterpret_cast<const struct sockaddr*>(&to), sizeof to);
  ++g_ulPktTxSentCount;
}

}  // namespace

int ptPktTxSetDestAddr(PT_PKT_TX_BUF_T* pstrBuf, const unsigned char* pucAddrInfo, unsigned short usInfoLen,
                       bool blMulticast) {
  if (pstrBuf == nullptr || pucAddrInfo == nullptr) return -1;
  const unsigned char* info = pucAddrInfo;
  int idx = ptPktTxGetIEFieldIndex(info, usInfoLen, 0x02);
  if (idx < 0 || info[idx + 1] != 4) return -1;
  memcpy(&pstrBuf->ulDestIPAddr, info + idx + 2, 4);
  idx = ptPktTxGetIEFieldIndex(info, usInfoLen, 0x07);
  if (idx >= 0 && info[idx + 1] == 2)
    memcpy(&pstrBuf->usDestPort, info + idx + 2, 2);
  else
    pstrBuf->usDestPort = blMulticast ? kDefaultMCPort : kDefaultPort;
  idx = ptPktTxGetIEFieldIndex(info, usInfoLen, 0x01);
  if (idx >= 0 && info[idx + 1] == 6) {
    memcpy(pstrBuf->aucDestMacAddr, info + idx + 2, 6);
    pstrBuf->usTxBufFlags |= PT_TX_BUF_FLAG_MAC_KNOWN;
  }
  // Without element 0x01 the application's hardware-address lookup would be asked;
  // it never finds one, and the address is never used for sending.
  if (blMulticast) pstrBuf->usTxBufFlags |= PT_TX_BUF_FLAG_MULTICAST;
  return 0;
}

unsigned short ptPktTxGetNextSeqNoInc() {
  unsigned short next = static_cast<unsigned short>(g_usPktTxMsgSeqNo + 1);
  if (next == 0xFFFF) next = 0;
  g_usPktTxMsgSeqNo = next;
  return next;
}

unsigned char ptPktTxGetHeaderSndrType(unsigned char ucSender) {
  return (ucSender >= 1 && ucSender <= 3) ? PT_PKT_SNDR_TYPE_APPSUB : PT_PKT_SNDR_TYPE_OWN;
}

unsigned char ptPktTxGetHeaderMsgType(unsigned char ucMessage, unsigned int uiSubMsg, unsigned char ucSender) {
  bool fromApp = ucSender == 0;
  bool fromApp0or5 = ucSender == 0 || ucSender == 5;
  if (uiSubMsg == 1 || uiSubMsg == 3) {
    switch (ucMessage) {
      case 5: return 0x22;
      case 6: return 0x23;
      case 7: return 0x24;
      case 4: return 0;
      case 0: case 1: case 2: case 3:
        return (ucSender == 4 || ucSender == 5) ? static_cast<unsigned char>(0x11 + ucMessage) : 0;
      default: return 0;
    }
  }
  switch (ucMessage) {
    case 0: return (uiSubMsg == 10 || uiSubMsg == 12) ? 0x31 : 0;
    case 1:
      if (uiSubMsg >= 14 && uiSubMsg <= 17) return 0x12;
      return (uiSubMsg == 19 || uiSubMsg == 21) ? 0x32 : 0;
    case 2:
      if (uiSubMsg == 27 || uiSubMsg == 29) return 0x33;
      if ((uiSubMsg == 23 || uiSubMsg == 24) && fromApp) return 0x53;
      if ((uiSubMsg == 25 || uiSubMsg == 26) && fromApp0or5) return 0x53;
      return 0;
    case 3:
      if (uiSubMsg == 35 || uiSubMsg == 37) return 0x34;
      if ((uiSubMsg == 31 || uiSubMsg == 32) && ucSender == 5) return 0x54;
      if ((uiSubMsg == 33 || uiSubMsg == 34) && fromApp0or5) return 0x54;
      return 0;
    default: return 0;
  }
}

bool ptPktTxSelectFlags(unsigned char ucMessage, unsigned int uiSubMsg, unsigned char ucSender,
                        unsigned char* pucCtlFlags, unsigned char* pucOptFlags) {
  bool app = ucSender <= 3;
  unsigned char ctl = 0, opt = 0;
  bool ok = false;
  switch (ucMessage) {
    case 0:
      ok = app && (uiSubMsg == 10 || uiSubMsg == 12);
      ctl = PT_PKT_FLAG_RELIABLE;
      break;
    case 1:
      if (app && (uiSubMsg == 19 || uiSubMsg == 21)) {
        ok = true;
        ctl = PT_PKT_FLAG_RELIABLE;
      } else if (ucSender == 5 && (uiSubMsg == 14 || uiSubMsg == 16)) {
        ok = true;
        ctl = PT_PKT_FLAG_ACK;
      } else if (ucSender == 5 && (uiSubMsg == 15 || uiSubMsg == 17)) {
        ok = true;
        ctl = PT_PKT_FLAG_NAK;
      }
      break;
    case 2:
      if (ucSender == 0 && uiSubMsg == 23) {
        ok = true;
        ctl = PT_PKT_FLAG_ECHO_REQ;
      } else if (app && (uiSubMsg == 27 || uiSubMsg == 29)) {
        ok = true;
      } else if (ucSender == 0 && (uiSubMsg == 24 || uiSubMsg == 25)) {
        ok = true;
        ctl = PT_PKT_FLAG_SUBCTL | PT_PKT_FLAG_RELIABLE;
      } else if (ucSender == 0 && uiSubMsg == 26) {
        ok = true;
        ctl = PT_PKT_FLAG_SUBCTL | PT_PKT_FLAG_MULTICAST;
      }
      break;
    case 3:
      if (app && (uiSubMsg == 35 || uiSubMsg == 37)) {
        ok = true;
      } else if ((ucSender == 0 || ucSender == 5) && uiSubMsg == 33) {
        ok = true;
        ctl = PT_PKT_FLAG_SUBCTL | PT_PKT_FLAG_RELIABLE;
      } else if ((ucSender == 0 || ucSender == 5) && uiSubMsg == 34) {
        ok = true;
        ctl = PT_PKT_FLAG_SUBCTL | PT_PKT_FLAG_MULTICAST;
      } else if (ucSender == 5 && uiSubMsg == 31) {
        ok = true;
        ctl = PT_PKT_FLAG_ECHO_RPL;
      }
      break;
    case 5:
      ok = app && (uiSubMsg == 1 || uiSubMsg == 3);
      ctl = uiSubMsg == 1 ? PT_PKT_FLAG_RELIABLE : PT_PKT_FLAG_MULTICAST;
      break;
    case 6:
    case 7:
      ok = app && (uiSubMsg == 1 || uiSubMsg == 3);
      ctl = uiSubMsg == 3 ? PT_PKT_FLAG_MULTICAST : 0;
      break;
    default:  // 4: MPPP commands are the PBX's; above 7: unknown
      break;
  }
  if (ctl & PT_PKT_FLAG_MULTICAST) opt |= PT_TX_OPT_MULTICAST_SOCKET;
  if (pucCtlFlags != nullptr) *pucCtlFlags = ctl;
  if (pucOptFlags != nullptr) *pucOptFlags = opt;
  return ok;
}

void ptPktTxRegTmrAndSendPkt(PT_PKT_TX_RBUF_T* node) {
  if (node == nullptr) return;
  node->usReTxCnt = kTransmissions;
  node->usExpDuration = kStepStart;
  unsigned int result = 0;
  unsigned int param1 = PT_TMR_RETX_MARK + node->strTxBuf.strTxPktBuf.usMsgSeqNo;
  unsigned int id = ptTmrRegister(kFirstStep, param1, node->uiHandle, -1, &ptPktTxReTxTmrCB,
                                  PT_TMR_INS_NEW_RELIABLE, &result, node->strTxBuf.ulDestIPAddr);
  if (id != PT_TMR_INVALID_ID && result == PT_TMR_INS_QUEUED) {
    node->usReTxCnt = kTransmissions + 1;
    return;
  }
  // Without a timer the packet goes once and its node waits for its ACK.
  sendDatagram(node->strTxBuf);
}

int ptPktTxMakeAndSendPkt(const char* pscMsg, unsigned char ucCtlFlags, unsigned char ucOptFlags) {
  if (pscMsg == nullptr) return -1;
  unsigned char sender, message;
  if (ptMsgQReadHeaderSenderID(pscMsg, &sender) != 0 || ptMsgQReadHeaderMessage(pscMsg, &message) != 0) return -1;
  unsigned int subMsg;
  const char *info, *data;
  unsigned short infoLen, dataLen;
  if (ptMsgQGetParamType3(pscMsg, &subMsg, &info, &infoLen, &data, &dataLen) != 0) return -1;
  if (dataLen > PT_PKT_MAX_DATA_LEN) return -1;

  unsigned short ackSeqNo = PT_PKT_NO_ACK_SEQ_NO;
  if (subMsg >= 14 && subMsg <= 17 && dataLen == 2) {
    memcpy(&ackSeqNo, data, 2);
    dataLen = 0;
  }
  bool reliable = (ucCtlFlags & PT_PKT_FLAG_RELIABLE) != 0;

  TxLock lock;
  if (!g_blTxInited) return -1;  // stopped (or not started): an ACK from a late receive pass is dropped
  PT_PKT_TX_RBUF_T* node = nullptr;
  PT_PKT_TX_BUF_T* buf;
  if (reliable) {
    node = ptPktTxRBufReserveSpace(dataLen);
    if (node == nullptr) return -1;
    buf = &node->strTxBuf;
  } else {
    auto* holder = reinterpret_cast<PT_PKT_TX_RBUF_T*>(g_aulPktTxSmNoAkRRBuf);
    buf = &holder->strTxBuf;
  }
  memset(buf, 0, sizeof *buf);
  buf->usTxPktBufLen = static_cast<unsigned short>(PT_PKT_HDR_LEN + dataLen);
  buf->usTxBufFlags = 0;

  unsigned char type = ptPktTxGetHeaderMsgType(message, subMsg, sender);
  unsigned char ctl = ucCtlFlags;
  unsigned char cls = ptPktMsgClass(type);
  if (cls == PT_PKT_CLASS_PPPP) ctl |= PT_PKT_FLAG_SHORT_MAC;
  if (cls == PT_PKT_CLASS_MPPP && dataLen > 5 && static_cast<unsigned char>(data[5]) == 2 &&
      g_ucGWBXProtVersion.load() > 17)
    ctl |= PT_PKT_FLAG_SHORT_MAC;
  buf->siTxSocket = (ucOptFlags & PT_TX_OPT_MULTICAST_SOCKET) ? g_siPktTxMCSocket : g_siPktTxSocket;

  bool ok = ptPktTxSetDestAddr(buf, reinterpret_cast<const unsigned char*>(info), infoLen,
                               (ctl & PT_PKT_FLAG_MULTICAST) != 0) == 0;
  // The header takes the next sequence number even when one of the two refuses.
  ok = ptPktTxSetPktHeader(&buf->strTxPktBuf, ptPktTxGetHeaderSndrType(sender), type, ctl, dataLen,
                           ptPktTxGetNextSeqNoInc(), ackSeqNo) == 0 && ok;
  if (!ok) {
    if (node != nullptr) ptPktTxRBufCancelReservation(node);
    return -1;
  }
  auto* pkt = reinterpret_cast<unsigned char*>(&buf->strTxPktBuf);
  if (dataLen > 0) memcpy(pkt + PT_PKT_HDR_LEN, data, dataLen);
  ptPktCmnSealPkt(pkt, htonl(g_ulPtLocalIPAddr));

  if (reliable) {
    ptPktTxRegTmrAndSendPkt(node);
    ptPktTxRBufRegisterWithReservedSpace(node);
  } else {
    sendDatagram(*buf);
  }
  return 0;
}

int ptPktTxReTxTmrCB(unsigned int uiTmrID, unsigned int uiParam1, unsigned int uiParam2) {
  if ((uiParam1 & 0xFFFF0000u) != PT_TMR_RETX_MARK) return -1;
  auto seq = static_cast<unsigned short>(uiParam1 & 0xFFFF);
  TxLock lock;
  if (!g_blTxInited) return -1;
  PT_PKT_TX_RBUF_T* node = ptPktTxRBufFindNode(uiParam2, seq);
  if (node == nullptr) return -1;
  if (node->usReTxCnt == 0) {
    ++g_ulPktTxDropCount;
    ptPktTxRBufRemoveNode(node);
    return 0;
  }
  if (uiTmrID == PT_TMR_SP_ID_STOP) {
    ptPktTxRBufRemoveNode(node);
    return 0;
  }
  sendDatagram(node->strTxBuf);
  if (node->usReTxCnt <= kTransmissions) ++g_ulPktTxReTxCount;  // a queued packet's first sending is none
  if (uiTmrID == PT_TMR_SP_ID_SEND_ONCE) {
    ptPktTxRBufRemoveNode(node);
    return 0;
  }
  // The copy goes to the tail, so the pending list stays in time order.
  PT_PKT_TX_RBUF_T* copy = ptPktTxRBufInsertNode(node);
  if (copy != nullptr) {
    copy->usReTxCnt = uiTmrID == PT_TMR_SP_ID_LAST ? 0 : static_cast<unsigned short>(node->usReTxCnt - 1);
    copy->usExpDuration = static_cast<unsigned short>(node->usExpDuration + kStepIncrement);
    unsigned int result;
    ptTmrRegister(copy->usExpDuration, uiParam1, copy->uiHandle, -1, &ptPktTxReTxTmrCB, PT_TMR_INS_RE_REGISTER,
                  &result, copy->strTxBuf.ulDestIPAddr);
  } else {
    ++g_ulPktTxDropCount;
  }
  ptPktTxRBufRemoveNode(node);
  return 0;
}

void ptPktTxRBufRemoveNodeByUITxRBuf(unsigned int uiHandle, unsigned short usSeqNo) {
  TxLock lock;
  if (g_blTxInited) ptPktTxRBufRemoveNode(ptPktTxRBufFindNode(uiHandle, usSeqNo));
}

int ptTmrKillReTxDrct(unsigned short usSeqNo, uint32_t ulDestIPAddr) {
  unsigned int handle = 0;
  if (ptTmrKillReTx(usSeqNo, ulDestIPAddr, 1, &handle) != 0) return -1;
  if (handle != 0) ptPktTxRBufRemoveNodeByUITxRBuf(handle, usSeqNo);
  return 0;
}

// ---------------------------------------------------------------------------
// The task

static void* ptPktTxThread(void*) {
  g_blPktTxThreadActive = true;
  char msg[PT_MSGQ_MSG_SIZE];
  int rxID = g_siPktTxMsgQIDs[PT_MSGQ_OBJ_PROTTX];
  for (;;) {
    int len = ptMsgQReceive(rxID, msg, sizeof msg);
    if (len <= 0) {
      ptTmrMSleep(2);
      continue;
    }
    unsigned char sender, message;
    ptMsgQReadHeaderAll(msg, &sender, &message, nullptr);
    if (message == 0 && sender == PT_MSGQ_SNDR_PROTTX) {
      unsigned int sub, p1, p2;
      if (ptMsgQGetParamType2(msg, &sub, &p1, &p2) == 0 && sub == 0 && p1 == PT_STOP_PARAM1 && p2 == PT_STOP_PARAM2)
        break;
      continue;
    }
    unsigned int subMsg;
    if (ptMsgQReadParamSubMsg(msg, &subMsg) != 0) continue;
    unsigned char ctl, opt;
    if (!ptPktTxSelectFlags(message, subMsg, sender, &ctl, &opt)) continue;
    ptPktTxMakeAndSendPkt(msg, ctl, opt);
  }
  g_blPktTxThreadActive = false;
  return nullptr;
}

int ptPktTxInitialize(unsigned int uiArg) {
  (void)uiArg;
  if (g_siPktRxSocket < 0) return -1;
  g_siPktTxSocket = g_siPktRxSocket;
  g_siPktTxMCSocket = g_siPktRxMCSocket;
  for (int& id : g_siPktTxMsgQIDs) id = -1;
  g_siPktTxMsgQIDs[PT_MSGQ_OBJ_PROTTX] = ptMsgQOpen(PT_MSGQ_OBJ_PROTTX, PT_MSGQ_TYPE_RCV, true);
  g_siPktTxMsgQIDs[PT_MSGQ_OBJ_PROTRX] = ptMsgQOpen(PT_MSGQ_OBJ_PROTRX, PT_MSGQ_TYPE_SND_NB, false);
  g_siPktTxMsgQIDs[PT_MSGQ_OBJ_APPMAIN] = ptMsgQOpen(PT_MSGQ_OBJ_APPMAIN, PT_MSGQ_TYPE_SND_NB, false);
  g_siPktTxMsgQIDs[PT_MSGQ_OBJ_APPSUB1] = ptMsgQOpen(PT_MSGQ_OBJ_APPSUB1, PT_MSGQ_TYPE_SND_NB, false);
  if (g_siPktTxMsgQIDs[PT_MSGQ_OBJ_PROTTX] < 0) return -1;
  g_usPktTxMsgSeqNo = 0;
  ptPktTxRBufInitialize();
  g_blTxInited = true;
  g_pfnPtPktTxMakeAndSendPkt = &ptPktTxMakeAndSendPkt;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  // The default policy and inherited priority: an explicit real-time style priority
  // makes creation fail under SCHED_OTHER.
  int rc = pthread_create(&g_tPktTxThreadID, &attr, &ptPktTxThread, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    g_pfnPtPktTxMakeAndSendPkt = nullptr;
    g_blTxInited = false;
    ptPktTxRBufTerminate();
    for (int& id : g_siPktTxMsgQIDs) {
      if (id >= 0) ptMsgQClose(id);
      id = -1;
    }
    return -1;
  }
  for (int i = 0; i < 10 && !g_blPktTxThreadActive; ++i) ptTmrMSleep(1);
  return 0;
}

void ptPktTxTerminate() {
  if (!g_blTxInited) return;
  ptMsgQSendType2Msg(g_siPktTxMsgQIDs[PT_MSGQ_OBJ_PROTTX], PT_MSGQ_SNDR_PROTTX, 0, 0, PT_STOP_PARAM1, PT_STOP_PARAM2);
  // Joined rather than polled: the queue and the lock go away right after.
  pthread_join(g_tPktTxThreadID, nullptr);
  g_pfnPtPktTxMakeAndSendPkt = nullptr;
  {
    TxLock lock;
    g_blTxInited = false;
  }
  for (int& id : g_siPktTxMsgQIDs) {
    if (id >= 0) ptMsgQClose(id);
    id = -1;
  }
  // The sockets are the receive task's; it closes them. The transmit lock stays valid:
  // the receive task, still running, may take it once more and find the task stopped.
  g_siPktTxSocket = -1;
  g_siPktTxMCSocket = -1;
  {
    TxLock lock;
    ptPktTxRBufTerminate();
  }
}

unsigned short ptPktTxGetSigPort() {
  if (g_siPktTxSocket < 0) return 0xFFFF;
  struct sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(g_siPktTxSocket, reinterpret_cast<struct sockaddr*>(&a), &len) != 0) return 0xFFFF;
  return a.sin_port;
}

int ptPktTxSetIPToSValue(int siValue) {
  if (g_siPktTxSocket < 0) return -1;
  return setsockopt(g_siPktTxSocket, IPPROTO_IP, IP_TOS, &siValue, sizeof siValue);
}

int ptPktTxSetIPToSValueAll(int siValue) {
  int r = ptPktTxSetIPToSValue(siValue);
  if (g_siPktTxMCSocket >= 0 && setsockopt(g_siPktTxMCSocket, IPPROTO_IP, IP_TOS, &siValue, sizeof siValue) != 0)
    r = -1;
  return r;
}

static int sendDummy(int siSocket, const char* text, uint32_t addr, unsigned short port) {
  struct sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(addr);
  to.sin_port = htons(port);
  return static_cast<int>(sendto(siSocket, text, 7, 0, reinterpret_cast<const struct sockaddr*>(&to), sizeof to));
}

int ptPktTxSendDummyMultiCastPkt(int siSocket) {
  return sendDummy(siSocket, "init_mc", PT_PKT_MC_GROUP_ADDR, PT_PKT_MC_PORT);
}

int ptPktTxSendDummyLoopBackPkt(int siSocket) {
  return sendDummy(siSocket, "init_lb", INADDR_LOOPBACK, PT_PKT_UNICAST_PORT);
}
