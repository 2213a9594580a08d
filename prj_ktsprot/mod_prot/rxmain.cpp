// RxMain, RxMPrc, RxPPrc: the receive task. One thread reads the unicast and the
// multicast socket, checks each datagram, answers reliable packets with ACK or NAK,
// drops repeats, acts on acknowledgements, answers echo and parameter requests, and
// hands application packets to "/appmain". Its loop also fires every link timer.
#include <poll.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "mod_cmn/apptmr.h"
#include "mod_cmn/ptmain.h"
#include "mod_prot/pktcmn.h"
#include "mod_prot/pktrx.h"
#include "mod_prot/pkttx.h"
#include "mod_prot/txie.h"

int g_siPktRxSocket = -1;
int g_siPktRxMCSocket = -1;
PT_PKT_RX_BUF_T g_astrRxBuffer[1];
std::atomic<bool> g_blPktRxThreadActive{false};
pthread_t g_tPktRxThreadID;
std::atomic<unsigned long> g_ulPktRxInvalidCount{0};
std::atomic<unsigned long> g_ulPktRxAppFullCount{0};
struct timeval g_strSelectWait;
unsigned int g_uiPktRxBusyCount;
char g_aulPktRxMsgQRcvBuffer[PT_MSGQ_MSG_SIZE];

namespace {

constexpr long kSelectWaitUsec = 30000;
constexpr unsigned int kBusyLimit = 5;
constexpr int kBundleCmdEvt = 28;
constexpr int kCallIDSetCmdEvt = 31;
bool g_blRxInited = false;

unsigned short be16(const unsigned char* p) { return static_cast<unsigned short>((p[0] << 8) | p[1]); }

void freeRxBuffer(PT_PKT_RX_BUF_T& b) {
  b.siRxSocket = -1;
  b.siPktLen = -1;
}

// Delivery of one message to "/appmain": 0, or -1 when it is not there.
int deliver(unsigned char ucMessage, unsigned int uiSubMsg, const unsigned char* data, unsigned short len,
            const struct sockaddr_in& src) {
  if (!ptMsgQCheckRcvMsgQOpened(PT_MSGQ_OBJ_APPMAIN)) return -1;
  errno = 0;  // a refusal of the message's size leaves errno alone
  if (ptPktRxSendToApp(ucMessage, uiSubMsg, data, len, &src) == 0) return 0;
  if (errno == EAGAIN) ++g_ulPktRxAppFullCount;
  return -1;
}

int openUnicastSocket() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(PT_PKT_UNICAST_PORT);
  a.sin_addr.s_addr = htonl(g_ulPtLocalIPAddr);
  if (bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
      close(s);
      return -1;
    }
  }
  return s;
}

int membership(int siOpt) {
  if (g_siPktRxMCSocket < 0) return -1;
  struct ip_mreq m{};
  m.imr_multiaddr.s_addr = htonl(PT_PKT_MC_GROUP_ADDR);
  m.imr_interface.s_addr = htonl(g_ulPtLocalIPAddr);
  return setsockopt(g_siPktRxMCSocket, IPPROTO_IP, siOpt, &m, sizeof m);
}

int openMulticastSocket() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(PT_PKT_MC_PORT);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  struct ip_mreq m{};
  m.imr_multiaddr.s_addr = htonl(PT_PKT_MC_GROUP_ADDR);
  m.imr_interface.s_addr = htonl(g_ulPtLocalIPAddr);
  unsigned char loop = 0;
  struct in_addr ifAddr{};
  ifAddr.s_addr = htonl(g_ulPtLocalIPAddr);
  if (bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 ||
      setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0 ||
      setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    close(s);
    return -1;
  }
  // Multicast packets leave by the link's interface.
  setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &ifAddr, sizeof ifAddr);
  return s;
}

void* ptPktRxThread(void*) {
  g_blPktRxThreadActive = true;
  int qid = g_siPktRxMsgQIDs[PT_MSGQ_OBJ_PROTRX];
  for (;;) {
    ptPktRxSelectProcess();
    int len = ptMsgQReceive(qid, g_aulPktRxMsgQRcvBuffer, sizeof g_aulPktRxMsgQRcvBuffer);
    if (len > 0) {
      unsigned char sender, message;
      unsigned int sub, p1, p2;
      ptMsgQReadHeaderAll(g_aulPktRxMsgQRcvBuffer, &sender, &message, nullptr);
      if (sender == PT_MSGQ_SNDR_PROTRX && message == 0 &&
          ptMsgQGetParamType2(g_aulPktRxMsgQRcvBuffer, &sub, &p1, &p2) == 0 && sub == 0 && p1 == PT_STOP_PARAM1 &&
          p2 == PT_STOP_PARAM2)
        break;
    }
    ptTmrAppTimerProcess();
  }
  g_blPktRxThreadActive = false;
  return nullptr;
}

void closeQueues() {
  for (int& id : g_siPktRxMsgQIDs) {
    if (id >= 0) ptMsgQClose(id);
    id = -1;
  }
}

void postEchoReply(const PT_PKT_RX_BUF_T& b) {
  unsigned char info[PT_PKT_ADDR_INFO_LEN];
  int infoLen = ptPktCmnMakeAddrInfo(info, ntohl(b.strAddr.sin_addr.s_addr), ntohs(b.strAddr.sin_port));
  ptMsgQSendType3Msg(g_siPktRxMsgQIDs[PT_MSGQ_OBJ_PROTTX], PT_MSGQ_SNDR_PROTRX, 3, 31, info,
                     static_cast<unsigned short>(infoLen), b.strPktBuf.aucPktBuf, b.strPktBuf.usMsgLength);
}

}  // namespace

void ptPktRxSelectProcess() {
  // At most 30 ms, and never past the next timer. poll, not select: in the recorder the
  // sockets lie past descriptor 1024, where fd_set ends.
  long wait = kSelectWaitUsec;
  long due = ptTmrGetNextDueUsec();
  if (due >= 0) wait = std::min(wait, due);
  g_strSelectWait.tv_sec = 0;
  g_strSelectWait.tv_usec = wait;
  struct pollfd fds[2] = {{g_siPktRxSocket, POLLIN, 0}, {g_siPktRxMCSocket, POLLIN, 0}};
  const struct timespec ts = {0, wait * 1000};
  int r = ppoll(fds, 2, &ts, nullptr);
  if (r <= 0) {
    if (g_uiPktRxBusyCount > 0) --g_uiPktRxBusyCount;
    return;
  }
  if (fds[0].revents & (POLLIN | POLLERR)) ptPktRxRcvProcess(g_siPktRxSocket);
  if (fds[1].revents & (POLLIN | POLLERR)) ptPktRxRcvProcess(g_siPktRxMCSocket);
  ++g_uiPktRxBusyCount;
  if (g_uiPktRxBusyCount > kBusyLimit) {
    g_uiPktRxBusyCount = 0;
    ptTmrMSleep(10);
  }
}

void ptPktRxRcvProcess(int siSocket) {
  PT_PKT_RX_BUF_T& b = g_astrRxBuffer[0];
  unsigned char dgram[PT_PKT_MAX_LEN];
  struct sockaddr_in src{};
  socklen_t srcLen = sizeof src;
  // MSG_TRUNC gives the real length: a datagram above 1020 bytes is dropped whole.
  ssize_t n = recvfrom(siSocket, dgram, sizeof dgram, MSG_TRUNC, reinterpret_cast<struct sockaddr*>(&src), &srcLen);
  if (n >= PT_PKT_HDR_LEN && n <= PT_PKT_MAX_LEN && srcLen == sizeof src)
    ptPktRxProcessPkt(siSocket, &src, dgram, static_cast<int>(n));
  freeRxBuffer(b);
}

void ptPktRxProcessPkt(int siSocket, const struct sockaddr_in* pstrSrc, const unsigned char* pucDgram, int siLen) {
  if (pstrSrc == nullptr || pucDgram == nullptr || siLen < PT_PKT_HDR_LEN || siLen > PT_PKT_MAX_LEN) return;
  unsigned char ctl = pucDgram[3];
  if ((ctl & PT_PKT_FLAG_MULTICAST) && !ptPktRxCheckMCPktOwnership(pucDgram, siLen, pstrSrc->sin_addr.s_addr)) return;
  bool valid = ptPktRxCheckPktValidity(pucDgram, siLen, pstrSrc->sin_addr.s_addr) == PT_PKT_VALID;

  PT_PKT_RX_BUF_T& b = g_astrRxBuffer[0];
  b.siRxSocket = siSocket;
  b.strAddr = *pstrSrc;
  b.tAddrLen = sizeof b.strAddr;
  memset(&b.strPktBuf, 0, PT_PKT_HDR_LEN);
  memcpy(&b.strPktBuf, pucDgram, static_cast<size_t>(siLen));
  b.siPktLen = siLen;
  PT_PKT_RX_PKT_BUF_T& pkt = b.strPktBuf;
  pkt.usMsgLength = ntohs(pkt.usMsgLength);
  pkt.usMsgSeqNo = ntohs(pkt.usMsgSeqNo);
  pkt.usAckSeqNo = ntohs(pkt.usAckSeqNo);
  pkt.usChecksum = ntohs(pkt.usChecksum);
  pkt.usMAC = ntohs(pkt.usMAC);

  if (!valid) {
    ++g_ulPktRxInvalidCount;
    ptPktRxCheckAndSendAckNak(&b, false);
    return;
  }
  if (pkt.ucMsgType == ptPktMsgType(PT_PKT_CLASS_MPPP, PT_PKT_KIND_CMD) && !(ctl & PT_PKT_FLAG_MULTICAST))
    g_ucGWBXProtVersion = pkt.ucVersion;
  if (!(ctl & PT_PKT_FLAG_RELIABLE)) {
    ptPktRxProcessMsg(&b);
    return;
  }
  uint32_t srcAddr = pstrSrc->sin_addr.s_addr;
  unsigned short srcPort = pstrSrc->sin_port;
  if (!ptPktRxCheckDupMsg(srcAddr, srcPort, pkt.usMsgSeqNo, pkt.usChecksum)) {
    // Acknowledged only once handed on: the peer sends what was not taken again (a full
    // queue may have room by then), or learns by its own time-out that it was not taken.
    if (ptPktRxProcessMsg(&b) != 0) {
      ptPktRxForgetDupMsg(srcAddr, srcPort, pkt.usMsgSeqNo, pkt.usChecksum);
      return;
    }
  }
  ptPktRxCheckAndSendAckNak(&b, true);
}

bool ptPktRxCheckMCPktOwnership(const unsigned char* pucDgram, int siLen, uint32_t ulSrcAddr) {
  if (pucDgram == nullptr || siLen < PT_PKT_HDR_LEN) return false;
  if (pucDgram[2] == ptPktMsgType(PT_PKT_CLASS_MPPP, PT_PKT_KIND_EVT) && ntohl(ulSrcAddr) == g_ulPtLocalIPAddr)
    return false;
  const unsigned char* data = pucDgram + PT_PKT_HDR_LEN;
  int dataLen = siLen - PT_PKT_HDR_LEN;
  if (dataLen < 7 || data[6] != kCallIDSetCmdEvt) return true;
  if (dataLen < 9) return false;
  int ieLen = be16(data + 7);
  if (ieLen > dataLen - 9) return false;  // claims more than was received
  int idx = ptPktTxGetIEFieldIndex(data + 9, static_cast<unsigned short>(ieLen), 0x01);
  if (idx < 0 || data[9 + idx + 1] != 6) return false;
  return memcmp(data + 9 + idx + 2, g_aucPtLocalMacAddr, 6) == 0;
}

void ptPktRxCheckAndSendAckNak(const PT_PKT_RX_BUF_T* pstrRxBuf, bool blAck) {
  if (pstrRxBuf == nullptr) return;
  const PT_PKT_RX_PKT_BUF_T& pkt = pstrRxBuf->strPktBuf;
  if (!(pkt.ucCtlFlags & PT_PKT_FLAG_RELIABLE)) return;
  const struct sockaddr_in& src = pstrRxBuf->strAddr;
  char msg[PT_MSGQ_MSG_SIZE];
  unsigned char info[PT_PKT_ADDR_INFO_LEN];
  int infoLen = ptPktCmnMakeAddrInfo(info, ntohl(src.sin_addr.s_addr), ntohs(src.sin_port));
  unsigned short usSeqNo = pkt.usMsgSeqNo;
  if (ptMsgQWriteHeaderAll(msg, PT_MSGQ_SNDR_PROTRX, 1, static_cast<unsigned short>(12 + infoLen + 2)) != 0 ||
      ptMsgQWriteParamType3(msg, blAck ? 14 : 15, info, static_cast<unsigned short>(infoLen), &usSeqNo, 2) != 0)
    return;
  unsigned char ctl = blAck ? PT_PKT_FLAG_ACK : PT_PKT_FLAG_NAK;
  if (pkt.ucCtlFlags & PT_PKT_FLAG_SHORT_MAC) ctl |= PT_PKT_FLAG_SHORT_MAC;
  bool onMC = pstrRxBuf->siRxSocket >= 0 && pstrRxBuf->siRxSocket == g_siPktRxMCSocket;
  ptPktTxMakeAndSendPkt(msg, ctl, onMC ? PT_TX_OPT_MULTICAST_SOCKET : 0);
}

int ptPktRxProcessMsg(const PT_PKT_RX_BUF_T* pstrRxBuf) {
  if (pstrRxBuf == nullptr) return 0;
  const PT_PKT_RX_BUF_T& b = *pstrRxBuf;
  const PT_PKT_RX_PKT_BUF_T& pkt = b.strPktBuf;
  if (pkt.ucMsgType >= 0x60) return 0;
  unsigned char cls = ptPktMsgClass(pkt.ucMsgType);
  unsigned char kind = ptPktMsgKind(pkt.ucMsgType);
  unsigned char ctl = pkt.ucCtlFlags;
  bool fromGwbx = (pkt.ucSndrType & PT_PKT_SNDR_TYPE_MASK) == PT_PKT_SNDR_TYPE_GWBX;
  bool mc = (ctl & PT_PKT_FLAG_MULTICAST) != 0;
  uint32_t srcHost = ntohl(b.strAddr.sin_addr.s_addr);
  switch (cls) {
    case PT_PKT_CLASS_CONTROL:
      if (kind != PT_PKT_KIND_EVT) return 0;
      if (ctl & PT_PKT_FLAG_ACK)
        ptTmrKillReTxDrct(htons(pkt.usAckSeqNo), srcHost);
      else if (ctl & PT_PKT_FLAG_NAK)
        ptTmrPrioReTxDrct(htons(pkt.usAckSeqNo), srcHost);
      return 0;
    case PT_PKT_CLASS_MPPP:
      if (kind == PT_PKT_KIND_CMD) return ptPktRxProcessMPPPCmd(&b);
      if (!fromGwbx) return 0;
      if (kind == PT_PKT_KIND_REQ) return deliver(6, mc ? 4 : 2, pkt.aucPktBuf, pkt.usMsgLength, b.strAddr);
      if (kind == PT_PKT_KIND_RPL) return deliver(7, mc ? 4 : 2, pkt.aucPktBuf, pkt.usMsgLength, b.strAddr);
      return 0;
    case PT_PKT_CLASS_PPPP: {
      if (fromGwbx) return 0;
      static const unsigned int kSub[5] = {0, 10, 14, 22, 30};
      if (kind >= PT_PKT_KIND_CMD && kind <= PT_PKT_KIND_RPL)
        return deliver(static_cast<unsigned char>(kind - 1), kSub[kind], pkt.aucPktBuf, pkt.usMsgLength, b.strAddr);
      return 0;
    }
    case PT_PKT_CLASS_GENERAL: {
      bool param = (ctl & PT_PKT_FLAG_SUBCTL) && pkt.usMsgLength >= 1 && pkt.aucPktBuf[0] == PT_PKT_SUBCTL_PARAM;
      if (kind == PT_PKT_KIND_REQ) {
        if (ctl & PT_PKT_FLAG_ECHO_REQ)
          postEchoReply(b);
        else if (param)
          ptPktRxProcessSubCtlParamMsg(&b);
        // STUN (sub-control class 1) is never enabled; other classes are ignored.
      } else if (kind == PT_PKT_KIND_RPL) {
        if (ctl & PT_PKT_FLAG_ECHO_RPL) return deliver(3, 26, pkt.aucPktBuf, pkt.usMsgLength, b.strAddr);
        // A parameter reply is acknowledged whether or not "/appmain" takes it.
        if (param) ptPktRxProcessSubCtlParamMsg(&b);
      }
      return 0;
    }
    default:
      return 0;
  }
}

// A class-2 command, or a bundle of IPKTS messages (CmdEvt 28) delivered one by one. Every
// length is held to the received data.
int ptPktRxProcessMPPPCmd(const PT_PKT_RX_BUF_T* pstrRxBuf) {
  if (pstrRxBuf == nullptr) return 0;
  const PT_PKT_RX_BUF_T& b = *pstrRxBuf;
  const PT_PKT_RX_PKT_BUF_T& pkt = b.strPktBuf;
  if ((pkt.ucSndrType & PT_PKT_SNDR_TYPE_MASK) != PT_PKT_SNDR_TYPE_GWBX) return 0;
  if (!ptMsgQCheckRcvMsgQOpened(PT_MSGQ_OBJ_APPMAIN)) return -1;
  bool mc = (pkt.ucCtlFlags & PT_PKT_FLAG_MULTICAST) != 0;
  unsigned int sub = mc ? 4 : 2;
  const unsigned char* data = pkt.aucPktBuf;
  unsigned short dataLen = pkt.usMsgLength;
  if (dataLen < 9 || data[6] != kBundleCmdEvt) return deliver(4, sub, data, dataLen, b.strAddr);

  int bundleLen = 9 + be16(data + 7);
  if (bundleLen > PT_PKT_MAX_DATA_LEN || bundleLen > dataLen) return 0;  // dropped whole
  // Find the inner messages first, so that a full queue refuses the bundle whole
  // and its retransmission delivers nothing twice.
  int starts[PT_PKT_MAX_DATA_LEN / 9 + 1];
  int lens[PT_PKT_MAX_DATA_LEN / 9 + 1];
  int count = 0;
  for (int off = 9; off < bundleLen;) {
    if (off + 9 > bundleLen) break;  // a header cut short ends the split
    int innerLen = 9 + be16(data + off + 7);
    if (innerLen > PT_PKT_MAX_DATA_LEN || off + innerLen > bundleLen) break;
    starts[count] = off;
    lens[count] = innerLen;
    ++count;
    off += innerLen;
  }
  if (count == 0) return 0;
  long room = ptMsgQGetFreeSlots(PT_MSGQ_OBJ_APPMAIN);
  if (room >= 0 && room < count) {
    ++g_ulPktRxAppFullCount;
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    deliver(4, sub, data + starts[i], static_cast<unsigned short>(lens[i]), b.strAddr);
    if ((i + 1) % 4 == 0) ptTmrMSleep(10);
  }
  return 0;
}

int ptPktRxMCSocketAddMembership() { return membership(IP_ADD_MEMBERSHIP); }
int ptPktRxMCSocketDropMembership() { return membership(IP_DROP_MEMBERSHIP); }

unsigned short ptPktRxGetSigPort() {
  if (g_siPktRxSocket < 0) return 0xFFFF;
  struct sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(g_siPktRxSocket, reinterpret_cast<struct sockaddr*>(&a), &len) != 0) return 0xFFFF;
  return ntohs(a.sin_port);
}

int ptPktRxInitialize(unsigned int uiArg) {
  (void)uiArg;
  g_siPktRxSocket = openUnicastSocket();
  if (g_siPktRxSocket < 0) return -1;
  g_siPktRxMCSocket = openMulticastSocket();
  if (g_siPktRxMCSocket < 0) {
    close(g_siPktRxSocket);
    g_siPktRxSocket = -1;
    return -1;
  }
  for (int& id : g_siPktRxMsgQIDs) id = -1;
  g_siPktRxMsgQIDs[PT_MSGQ_OBJ_PROTRX] = ptMsgQOpen(PT_MSGQ_OBJ_PROTRX, PT_MSGQ_TYPE_RCV_NB, true);
  g_siPktRxMsgQIDs[PT_MSGQ_OBJ_PROTTX] = ptMsgQOpen(PT_MSGQ_OBJ_PROTTX, PT_MSGQ_TYPE_SND_NB, false);
  g_siPktRxMsgQIDs[PT_MSGQ_OBJ_APPMAIN] = ptMsgQOpen(PT_MSGQ_OBJ_APPMAIN, PT_MSGQ_TYPE_SND_NB, false);
  g_siPktRxMsgQIDs[PT_MSGQ_OBJ_APPSUB1] = ptMsgQOpen(PT_MSGQ_OBJ_APPSUB1, PT_MSGQ_TYPE_SND_NB, false);
  freeRxBuffer(g_astrRxBuffer[0]);
  ptPktRxInitDChk();
  g_uiPktRxBusyCount = 0;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  // No explicit scheduling priority: under the default policy it fails the creation.
  int rc = g_siPktRxMsgQIDs[PT_MSGQ_OBJ_PROTRX] < 0 ? -1 : pthread_create(&g_tPktRxThreadID, &attr, &ptPktRxThread, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    closeQueues();
    close(g_siPktRxMCSocket);
    close(g_siPktRxSocket);
    g_siPktRxSocket = g_siPktRxMCSocket = -1;
    return -1;
  }
  g_blRxInited = true;
  for (int i = 0; i < 10 && !g_blPktRxThreadActive; ++i) ptTmrMSleep(1);
  return 0;
}

void ptPktRxTerminate() {
  if (!g_blRxInited) return;
  g_blRxInited = false;
  ptMsgQSendType2Msg(g_siPktRxMsgQIDs[PT_MSGQ_OBJ_PROTRX], PT_MSGQ_SNDR_PROTRX, 0, 0, PT_STOP_PARAM1, PT_STOP_PARAM2);
  pthread_join(g_tPktRxThreadID, nullptr);
  g_siPktTxSocket = -1;
  g_siPktTxMCSocket = -1;
  if (g_siPktRxSocket >= 0) close(g_siPktRxSocket);
  ptPktRxMCSocketDropMembership();
  if (g_siPktRxMCSocket >= 0) close(g_siPktRxMCSocket);
  g_siPktRxSocket = g_siPktRxMCSocket = -1;
  closeQueues();
  ptPktRxTermDChk();
}
