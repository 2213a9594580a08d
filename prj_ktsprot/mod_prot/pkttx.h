// The transmit task: messages from "/prottx" become link packets; reliable packets
// are kept in the retransmission buffer (a static ring, then the heap) until their
// ACK, retransmitted on the schedule 300, 170, 190, 210, 230 ms and dropped after
// that, one in flight per destination.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>

#include "ktsprot.h"
#include "mod_cmn/msgq.h"

// Builds and sends one packet from a type-3 message (the transmit task's
// ptPktTxMakeAndSendPkt). Null until the transmit task is started: a send then
// fails (-1) and the message is dropped.
using PT_PKT_TX_SEND_FN = int (*)(const char* pscMsg, unsigned char ucCtlFlags, unsigned char ucOptFlags);
extern PT_PKT_TX_SEND_FN g_pfnPtPktTxMakeAndSendPkt;

// Sends a parameter message (data byte 0 must be 2) to an address and port, both
// host order; sender 0 when blSenderIsApp, else 5. 0 or -1.
int ptPktTxSendParamFormatedMsg(const unsigned char* pucMsg, unsigned short usLen, uint32_t ulDestIPAddr,
                                unsigned short usDestPort, bool blSenderIsApp);

// ---------------------------------------------------------------------------
// Transmit record and retransmission node. Packed: ring nodes start at any
// multiple of 4 bytes, and the datagram (header, then data) must be contiguous.
inline constexpr unsigned short PT_TX_BUF_FLAG_MAC_KNOWN = 0x0001;
inline constexpr unsigned short PT_TX_BUF_FLAG_MULTICAST = 0x0002;

struct __attribute__((packed)) PT_PKT_TX_BUF_T {
  int siTxSocket;
  uint32_t ulDestIPAddr;  // host order
  unsigned short usDestPort;  // host order
  unsigned char aucDestMacAddr[6];
  unsigned short usTxBufFlags;
  unsigned short usTxPktBufLen;  // 14 + data length
  PT_PKT_TX_PKT_BUF_T strTxPktBuf;  // the data follows directly
};

struct __attribute__((packed)) PT_PKT_TX_RBUF_T {
  unsigned short usTxMsgSeqNo;  // network order once registered; 0xFFFF reserved or removed
  unsigned short usTotalLen;    // R + data length rounded up to 4
  unsigned short usReTxCnt;     // transmissions still due
  unsigned short usExpDuration; // last timer step, ms
  PT_PKT_TX_RBUF_T* pstrPrevNode;
  PT_PKT_TX_RBUF_T* pstrNextNode;
  unsigned int uiHandle;  // what the retransmission timer carries as parameter 2
  PT_PKT_TX_BUF_T strTxBuf;
};

inline constexpr int PT_TX_RBUF_NODE_HDR = static_cast<int>(sizeof(PT_PKT_TX_RBUF_T));  // R
inline constexpr int PT_TX_RBUF_MAX_DATA = 1024;
inline constexpr int PT_TX_STC_RBUF_WORDS = 5121;
inline constexpr int PT_TX_STC_RBUF_BYTES = 20479;
inline constexpr unsigned short PT_TX_RBUF_FREE = 0xFFFF;

struct PT_PKT_TX_STC_RBUF_INFO {
  unsigned char* pucHead;  // pending list, oldest first
  unsigned char* pucTail;
  unsigned char* pucStart;
  unsigned char* pucDrain;
  unsigned char* pucFill;
  unsigned char* pucEnd;
};
struct PT_PKT_TX_DYN_RBUF_INFO {
  unsigned char* pucHead;
  unsigned char* pucTail;
};

extern uint32_t g_aulTxStcRBuf[PT_TX_STC_RBUF_WORDS];
extern PT_PKT_TX_STC_RBUF_INFO g_strTxStcRBufInfo;
extern PT_PKT_TX_DYN_RBUF_INFO g_strTxDynRBufInfo;
extern sem_t g_tRBufSema;

// Retransmission buffer (callers hold the transmit lock; these take g_tRBufSema).
void ptPktTxRBufInitialize();
void ptPktTxRBufTerminate();  // frees heap nodes, empties the ring
// A node for usDataLen bytes of packet data (ring, else heap), not yet pending.
PT_PKT_TX_RBUF_T* ptPktTxRBufReserveSpace(unsigned short usDataLen);
void ptPktTxRBufCancelReservation(PT_PKT_TX_RBUF_T* pstrNode);
// Appends a reserved node to its pending list under the header's sequence number.
void ptPktTxRBufRegisterWithReservedSpace(PT_PKT_TX_RBUF_T* pstrNode);
// A pending copy of the node (ring fill position, else heap); null when no room.
PT_PKT_TX_RBUF_T* ptPktTxRBufInsertNode(const PT_PKT_TX_RBUF_T* pstrNode);
void ptPktTxRBufRemoveNode(PT_PKT_TX_RBUF_T* pstrNode);
// The pending node a timer's parameter 2 names, if it still carries that sequence
// number (network order); null otherwise.
PT_PKT_TX_RBUF_T* ptPktTxRBufFindNode(unsigned int uiHandle, unsigned short usSeqNo);
bool ptPktTxRBufIsRingNode(const PT_PKT_TX_RBUF_T* pstrNode);
// The ring itself (callers hold g_tRBufSema). Space of n bytes at the fill position (the ring
// wraps to its start when the tail is too short), or null when the ring has no room.
unsigned char* ptPktTxStcGetAndAdvFillPtr(int n);
// After a ring node was marked free: the drain moves past every freed node from the oldest on,
// stopping at a node still pending, at the fill position, or right after pucFreed.
void ptPktTxStcCheckAndAdvDrainPtr(const unsigned char* pucFreed);
// Pending nodes in the ring and on the heap (tests and diagnostics).
int ptPktTxRBufCountPending(int* psiRing, int* psiHeap);

// ---------------------------------------------------------------------------
// Transmit task
extern int g_siPktTxSocket;
extern int g_siPktTxMCSocket;
extern unsigned short g_usPktTxMsgSeqNo;
extern sem_t g_tPktTxSema;
extern int g_siPktTxMsgQIDs[PT_MSGQ_OBJ_NUM];
extern std::atomic<bool> g_blPktTxThreadActive;
extern pthread_t g_tPktTxThreadID;
// Transmissions, retransmissions and drops since start (tests and the simulator's report).
extern std::atomic<unsigned long> g_ulPktTxSentCount;
extern std::atomic<unsigned long> g_ulPktTxReTxCount;
extern std::atomic<unsigned long> g_ulPktTxDropCount;

inline constexpr unsigned int PT_STOP_PARAM1 = 0x8282DEADu;
inline constexpr unsigned int PT_STOP_PARAM2 = 0x5454DEADu;
inline constexpr unsigned char PT_TX_OPT_MULTICAST_SOCKET = 0x01;

int ptPktTxInitialize(unsigned int uiArg);
void ptPktTxTerminate();
int ptPktTxMakeAndSendPkt(const char* pscMsg, unsigned char ucCtlFlags, unsigned char ucOptFlags);
// Destination of a packet from its address information: element 0x02 (address) is required
// (-1 without it); the port of element 0x07, else 28270 (multicast) or 54484; element 0x01
// recorded as the hardware address. 0 or -1.
int ptPktTxSetDestAddr(PT_PKT_TX_BUF_T* pstrBuf, const unsigned char* pucAddrInfo, unsigned short usInfoLen,
                       bool blMulticast);
// The first retransmission timer of a reliable packet (under the transmit lock); the packet is
// sent now unless a packet to the same destination is still pending.
void ptPktTxRegTmrAndSendPkt(PT_PKT_TX_RBUF_T* node);
unsigned short ptPktTxGetNextSeqNoInc();
// Packet type for a message from the queue (class 0 or kind 0: refused).
unsigned char ptPktTxGetHeaderMsgType(unsigned char ucMessage, unsigned int uiSubMsg, unsigned char ucSender);
unsigned char ptPktTxGetHeaderSndrType(unsigned char ucSender);
// Control and option flags the queue handler gives a message; false when refused.
bool ptPktTxSelectFlags(unsigned char ucMessage, unsigned int uiSubMsg, unsigned char ucSender,
                        unsigned char* pucCtlFlags, unsigned char* pucOptFlags);
int ptPktTxReTxTmrCB(unsigned int uiTmrID, unsigned int uiParam1, unsigned int uiParam2);
void ptPktTxRBufRemoveNodeByUITxRBuf(unsigned int uiHandle, unsigned short usSeqNo);
unsigned short ptPktTxGetSigPort();
int ptPktTxSetIPToSValue(int siValue);
int ptPktTxSetIPToSValueAll(int siValue);
int ptPktTxSendDummyMultiCastPkt(int siSocket);
int ptPktTxSendDummyLoopBackPkt(int siSocket);

// Acknowledgement of a pending packet (sequence number in network order, from the
// ACK's source address, host order): its timer goes, the next packet queued for
// that destination becomes due, and its node is removed.
int ptTmrKillReTxDrct(unsigned short usSeqNo, uint32_t ulDestIPAddr);
