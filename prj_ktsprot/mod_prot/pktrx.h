// Receive-side pieces: the receive buffer, the queues the receive task posts to,
// delivery to the application, the duplicate check and the parameter requests.
// The receive task itself (sockets, loop, validity, ACK/NAK) builds on these.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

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

// Posts packet data to "/appmain" as a type-3 message from sender 5 with an empty
// first sub-parameter; only while the application has "/appmain" open for receiving.
int ptPktRxSendToApp(unsigned char ucMessage, unsigned int uiSubMsg, const void* pData, unsigned short usLen);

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

// ---------------------------------------------------------------------------
// Parameter sub-control messages (class-5 request or reply, sub-control class 2).
bool ptPktRxProcessSubCtlParamCheckHdrMyDevID(const PT_PARAM_HDR_T* pstrHdr, bool blLoose);
int ptPktRxProcessSubCtlParamMsg(const PT_PKT_RX_BUF_T* pstrRxBuf);
