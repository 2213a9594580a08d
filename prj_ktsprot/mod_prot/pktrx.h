// Receive-side pieces: the receive buffer, the queues the receive task posts to,
// delivery to the application, the duplicate check and the parameter requests.
// The receive task itself (sockets, loop, validity, ACK/NAK) builds on these.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <pthread.h>

#include <atomic>

#include <cstdint>

#include "ktsprot.h"
#include "mod_cmn/msgq.h"

struct PT_PKT_RX_BUF_T {
  int siRxSocket;             // -1 while free
  struct sockaddr_in strAddr;  // source, network order
  socklen_t tAddrLen;
  PT_PKT_RX_PKT_BUF_T strPktBuf;  // header fields in host order once the packet is found valid
  int siPktLen;                   // -1 while free
};

// The receive task's queue identifiers by queue object (-1: not open).
extern int g_siPktRxMsgQIDs[PT_MSGQ_OBJ_NUM];

// Posts packet data to "/appmain" as a type-3 message from sender 5; only while the
// application has "/appmain" open for receiving. The first sub-parameter carries the
// source's address information (address and port, host order) when pstrSrc is
// given, so the application can tell which system sent it; empty otherwise.
int ptPktRxSendToApp(unsigned char ucMessage, unsigned int uiSubMsg, const void* pData, unsigned short usLen,
                     const struct sockaddr_in* pstrSrc = nullptr);

// ---------------------------------------------------------------------------
// Receive task
extern int g_siPktRxSocket;
extern int g_siPktRxMCSocket;
extern PT_PKT_RX_BUF_T g_astrRxBuffer[1];
extern std::atomic<bool> g_blPktRxThreadActive;
extern pthread_t g_tPktRxThreadID;
// Datagrams refused by the checks, and packets not handed on because "/appmain" was
// full (diagnostics and tests).
extern std::atomic<unsigned long> g_ulPktRxInvalidCount;
extern std::atomic<unsigned long> g_ulPktRxAppFullCount;

int ptPktRxInitialize(unsigned int uiArg);
void ptPktRxTerminate();
// The receive task's own routines: they use its receive buffer and duplicate check, so only
// its thread may call them while it runs.
// One wait on both sockets, then one datagram from each readable socket.
void ptPktRxSelectProcess();
// Reads one datagram from the socket and processes it.
void ptPktRxRcvProcess(int siSocket);
// One datagram as received (wire order) on a socket from a source, held in the receive
// buffer: ownership (multicast), validity, ACK/NAK, duplicates, acting on it.
void ptPktRxProcessPkt(int siSocket, const struct sockaddr_in* pstrSrc, const unsigned char* pucDgram, int siLen);
bool ptPktRxCheckMCPktOwnership(const unsigned char* pucDgram, int siLen, uint32_t ulSrcAddr);
// ACK (blAck) or NAK of the packet in the buffer (header in host order) to its source; nothing
// for an unreliable packet.
void ptPktRxCheckAndSendAckNak(const PT_PKT_RX_BUF_T* pstrRxBuf, bool blAck);
// Acting on a valid packet (header in host order): 0, or -1 when a packet for the application
// did not get into "/appmain" (full, not open, or too long for a queue message beside its
// address information); it then gets no ACK, so the peer learns it was not taken.
int ptPktRxProcessMsg(const PT_PKT_RX_BUF_T* pstrRxBuf);
// A class-2 command or bundle (CmdEvt 28): 0 or -1 as above.
int ptPktRxProcessMPPPCmd(const PT_PKT_RX_BUF_T* pstrRxBuf);
int ptPktRxMCSocketAddMembership();
int ptPktRxMCSocketDropMembership();
unsigned short ptPktRxGetSigPort();

// ---------------------------------------------------------------------------
// Duplicate check: each sender's last reliable packet, for 3000 ms.
inline constexpr int PT_DCHK_HASH_SIZE = 2;
inline constexpr int PT_DCHK_POOL_SIZE = 3;
inline constexpr int PT_DCHK_EXPIRE_MSEC = 3000;
inline constexpr int PT_DCHK_CLEAN_INTERVAL = 5;

struct PT_PKT_RX_DCHK_NODE_T {
  uint32_t ulIPAddr;  // as received; 0 marks an empty entry
  unsigned short usPort;
  unsigned short usMsgSeqNo;
  unsigned short usChecksum;
  struct timeval strRegTime;
  PT_PKT_RX_DCHK_NODE_T* pstrNextNode;
};

extern PT_PKT_RX_DCHK_NODE_T g_astrDChkHashTab[PT_DCHK_HASH_SIZE];
extern PT_PKT_RX_DCHK_NODE_T g_astrDChkStcPool[PT_DCHK_POOL_SIZE];
extern PT_PKT_RX_DCHK_NODE_T* g_pstrDChkStcFreeList;
extern short g_ssDChkExpCheckInterval;
extern short g_ssDChkExpCheckIdx;

void ptPktRxInitDChk();
void ptPktRxTermDChk();
bool ptPktRxCheckDupMsg(uint32_t ulIPAddr, unsigned short usPort, unsigned short usMsgSeqNo,
                        unsigned short usChecksum);
// Forgets that packet again (it could not be handed on, and got no ACK): its
// retransmission must count as new.
void ptPktRxForgetDupMsg(uint32_t ulIPAddr, unsigned short usPort, unsigned short usMsgSeqNo,
                         unsigned short usChecksum);

// ---------------------------------------------------------------------------
// Parameter sub-control messages (class-5 request or reply, sub-control class 2).
bool ptPktRxProcessSubCtlParamCheckHdrMyDevID(const PT_PARAM_HDR_T* pstrHdr, bool blLoose);
int ptPktRxProcessSubCtlParamMsg(const PT_PKT_RX_BUF_T* pstrRxBuf);
