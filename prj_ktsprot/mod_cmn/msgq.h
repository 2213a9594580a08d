// MsgQ: the seven POSIX message queues through which the module's tasks talk, the
// 4-byte message header and the five parameter layouts.
//
// Message: byte 0 sender, byte 1 message number, bytes 2-3 parameter length
// (big-endian, at most 1020), then the parameter part (host byte order):
//   type 0  raw bytes
//   type 1  uiSubMsg, sub-parameter bytes
//   type 2  uiSubMsg, uiSubParam1, uiSubParam2
//   type 3  uiSubMsg, 00 00, usSubParam1Len, sub-parameter 1, 00 00, usSubParam2Len, sub-parameter 2
//   type 4  uiSubMsg, uiSubParam1, 00 00, usSubParam2Len, sub-parameter 2
#pragma once

#include <mqueue.h>
#include <semaphore.h>

#include <atomic>

// Queue objects (siMsgQObj); a task's sender identifier is the number of the queue it reads.
enum : int {
  PT_MSGQ_OBJ_APPMAIN = 0,
  PT_MSGQ_OBJ_APPSUB1 = 1,
  PT_MSGQ_OBJ_APPSUB2 = 2,
  PT_MSGQ_OBJ_APPSUB3 = 3,
  PT_MSGQ_OBJ_PROTTX = 4,
  PT_MSGQ_OBJ_PROTRX = 5,
  PT_MSGQ_OBJ_PROTTMR = 6,
  PT_MSGQ_OBJ_NUM = 7,
};
enum : unsigned char {
  PT_MSGQ_SNDR_APPMAIN = 0,
  PT_MSGQ_SNDR_PROTTX = 4,
  PT_MSGQ_SNDR_PROTRX = 5,
  PT_MSGQ_SNDR_PROTTMR = 6,
  PT_MSGQ_SNDR_MAX = 6,
};
// Open modes (siMsgQType)
enum : int {
  PT_MSGQ_TYPE_RCV = 0,
  PT_MSGQ_TYPE_RCV_NB = 1,
  PT_MSGQ_TYPE_SND = 2,
  PT_MSGQ_TYPE_SND_NB = 3,
  PT_MSGQ_TYPE_NUM = 4,
};

inline constexpr int PT_MSGQ_MSG_SIZE = 1024;
inline constexpr int PT_MSGQ_HDR_LEN = 4;
inline constexpr int PT_MSGQ_MAX_PARAM_LEN = PT_MSGQ_MSG_SIZE - PT_MSGQ_HDR_LEN;  // 1020
inline constexpr unsigned int PT_MSGQ_DEFAULT_PRIO = 16384;
inline constexpr unsigned int PT_MSGQ_MAX_PRIO = 32768;
inline constexpr int PT_MSGQ_ID_LIMIT = PT_MSGQ_OBJ_NUM << 16;  // 0x70000

inline constexpr int ptMsgQMakeID(int siMsgQObj, int siMsgQType) { return (siMsgQObj << 16) | siMsgQType; }

struct PT_MSGQ_MNG_T {
  int siMsgQID;
  mqd_t tMsgQHandle;  // -1 while closed
};

extern PT_MSGQ_MNG_T g_astrMsgQMngInfo[PT_MSGQ_OBJ_NUM][PT_MSGQ_TYPE_NUM];
extern std::atomic<bool> g_ablRcvMsgQOpened[PT_MSGQ_OBJ_NUM];
extern std::atomic<bool> g_blMsgQInited;
extern sem_t g_tMsgQSema;

const char* ptMsgQGetName(int siMsgQObj);
long ptMsgQGetDepth(int siMsgQObj);

void ptMsgQInitialize();
void ptMsgQTerminate();
int ptMsgQOpen(int siMsgQObj, int siMsgQType, bool blRcvWithSnd);
int ptMsgQClose(int siMsgQID);
int ptMsgQSendPrio(int siMsgQID, const char* pscBuffer, unsigned int uiMsgPriority);
int ptMsgQSend(int siMsgQID, const char* pscBuffer);
// Returns the message length; a message whose header disagrees with its length is
// consumed and refused (-1, EBADMSG).
int ptMsgQReceivePrio(int siMsgQID, char* pscBuffer, unsigned short usBufSize, unsigned int* puiMsgPriority);
int ptMsgQReceive(int siMsgQID, char* pscBuffer, unsigned short usBufSize);
// Takes a waiting message through any receive mode without waiting: -1 with EAGAIN
// when the queue is empty.
int ptMsgQTryReceive(int siMsgQID, char* pscBuffer, unsigned short usBufSize);
bool ptMsgQCheckRcvMsgQOpened(int siMsgQObj);

// Header
int ptMsgQWriteHeaderSenderID(char* pscBuffer, unsigned char ucSenderID);
int ptMsgQWriteHeaderMessage(char* pscBuffer, unsigned char ucMessage);
int ptMsgQWriteHeaderParamLen(char* pscBuffer, unsigned short usParamLen);
int ptMsgQWriteHeaderAll(char* pscBuffer, unsigned char ucSenderID, unsigned char ucMessage,
                         unsigned short usParamLen);
int ptMsgQReadHeaderSenderID(const char* pscBuffer, unsigned char* pucSenderID);
int ptMsgQReadHeaderMessage(const char* pscBuffer, unsigned char* pucMessage);
int ptMsgQReadHeaderParamLen(const char* pscBuffer, unsigned short* pusParamLen);
int ptMsgQReadHeaderAll(const char* pscBuffer, unsigned char* pucSenderID, unsigned char* pucMessage,
                        unsigned short* pusParamLen);
int ptMsgQGetHeaderLength();

// Parameter writers (the header is not touched; 0, or -1 when refused or it would not fit)
int ptMsgQWriteParamPart(char* pscBuffer, unsigned short usStartPnt, const void* pParam,
                         unsigned short usParamLen);  // bytes written
int ptMsgQWriteParamType0(char* pscBuffer, const void* pParam, unsigned short usParamLen);
int ptMsgQWriteParamType1(char* pscBuffer, unsigned int uiSubMsg, const void* pSubParam,
                          unsigned short usSubParamLen);
int ptMsgQWriteParamType2(char* pscBuffer, unsigned int uiSubMsg, unsigned int uiSubParam1,
                          unsigned int uiSubParam2);
int ptMsgQWriteParamType3(char* pscBuffer, unsigned int uiSubMsg, const void* pSubParam1,
                          unsigned short usSubParam1Len, const void* pSubParam2, unsigned short usSubParam2Len);
int ptMsgQWriteParamType4(char* pscBuffer, unsigned int uiSubMsg, unsigned int uiSubParam1,
                          const void* pSubParam2, unsigned short usSubParam2Len);

// Parameter readers: copies, each bounded by the destination size given with it.
// Every length field is checked against the header's parameter length; a message
// whose fields disagree is refused (-1). Result pointers may be null.
int ptMsgQReadParamSubMsg(const char* pscBuffer, unsigned int* puiSubMsg);
int ptMsgQReadParamType0(const char* pscBuffer, void* pParam, unsigned short usParamSize,
                         unsigned short* pusParamLen);
int ptMsgQReadParamType1(const char* pscBuffer, unsigned int* puiSubMsg, void* pSubParam,
                         unsigned short usSubParamSize, unsigned short* pusSubParamLen);
int ptMsgQReadParamType2(const char* pscBuffer, unsigned int* puiSubMsg, unsigned int* puiSubParam1,
                         unsigned int* puiSubParam2);
int ptMsgQReadParamType3(const char* pscBuffer, unsigned int* puiSubMsg, void* pSubParam1,
                         unsigned short usSubParam1Size, unsigned short* pusSubParam1Len, void* pSubParam2,
                         unsigned short usSubParam2Size, unsigned short* pusSubParam2Len);
int ptMsgQReadParamType4(const char* pscBuffer, unsigned int* puiSubMsg, unsigned int* puiSubParam1,
                         void* pSubParam2, unsigned short usSubParam2Size, unsigned short* pusSubParam2Len);

// Parameter accessors: pointers into the message (null for an empty sub-parameter).
int ptMsgQGetParamType0(const char* pscBuffer, const char** ppParam, unsigned short* pusParamLen);
int ptMsgQGetParamType1(const char* pscBuffer, unsigned int* puiSubMsg, const char** ppSubParam,
                        unsigned short* pusSubParamLen);
int ptMsgQGetParamType2(const char* pscBuffer, unsigned int* puiSubMsg, unsigned int* puiSubParam1,
                        unsigned int* puiSubParam2);
int ptMsgQGetParamType3(const char* pscBuffer, unsigned int* puiSubMsg, const char** ppSubParam1,
                        unsigned short* pusSubParam1Len, const char** ppSubParam2,
                        unsigned short* pusSubParam2Len);
int ptMsgQGetParamType4(const char* pscBuffer, unsigned int* puiSubMsg, unsigned int* puiSubParam1,
                        const char** ppSubParam2, unsigned short* pusSubParam2Len);

// Build in a local 1024-byte buffer and send with ptMsgQSend.
int ptMsgQSendType0Msg(int siMsgQID, unsigned char ucSenderID, unsigned char ucMessage, const void* pParam,
                       unsigned short usParamLen);
int ptMsgQSendType1Msg(int siMsgQID, unsigned char ucSenderID, unsigned char ucMessage, unsigned int uiSubMsg,
                       const void* pSubParam, unsigned short usSubParamLen);
int ptMsgQSendType2Msg(int siMsgQID, unsigned char ucSenderID, unsigned char ucMessage, unsigned int uiSubMsg,
                       unsigned int uiSubParam1, unsigned int uiSubParam2);
int ptMsgQSendType3Msg(int siMsgQID, unsigned char ucSenderID, unsigned char ucMessage, unsigned int uiSubMsg,
                       const void* pSubParam1, unsigned short usSubParam1Len, const void* pSubParam2,
                       unsigned short usSubParam2Len);
int ptMsgQSendType4Msg(int siMsgQID, unsigned char ucSenderID, unsigned char ucMessage, unsigned int uiSubMsg,
                       unsigned int uiSubParam1, const void* pSubParam2, unsigned short usSubParam2Len);
// Multicast event: type 3, message 5, sub-message 3, the group's address information.
int ptMsgQSendMPPPEvtMC(int siMsgQID, unsigned char ucSenderID, const void* pMPPPEvt, unsigned short usMPPPEvtLen);
// Room left in a queue this process has open in any mode (-1: not open).
long ptMsgQGetFreeSlots(int siMsgQObj);
