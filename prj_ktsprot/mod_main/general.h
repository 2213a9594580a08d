// General: the IPKTS application layer below the API (Quorlix_GAIM): per-system
// state, registration, status, poll and call-ID answers, and delivery of
// application data to the callback.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ktsprot.h"

struct SYS_INFO {
  unsigned char ucSysID;
  unsigned char ucAppID;  // 224 (type 1) or 225 (type 2): CmdEvt of its application data
  unsigned short usGWBXPolling;
  char aucGWBXIPAddr[20];  // dotted
  uint32_t ulGWBXIPAddr;   // network order
  unsigned char ucSlot;
  uint32_t ulSlot;
  uint32_t blCallIDSend;
  unsigned char blRemoteMode;
  uint32_t ulCallID;  // the four bytes as received
  unsigned char blConnect;
};

inline constexpr int SYS_INFO_NUM = 255;
inline constexpr int IPKTS_HDR_LEN = 9;
inline constexpr int IPKTS_MAX_RCV_BODY = 970;

enum : unsigned char {
  IPKTS_CMD_STATUS = 0,
  IPKTS_CMD_RESTART = 1,
  IPKTS_CMD_BUNDLE = 28,
  IPKTS_CMD_POLLING = 29,
  IPKTS_CMD_SILENT = 30,
  IPKTS_CMD_CALLID_SET = 31,  // incoming call-ID set, outgoing registration
  IPKTS_CMD_APP_TYPE1 = 224,
  IPKTS_CMD_APP_TYPE2 = 225,
};

extern SYS_INFO sysInfo[SYS_INFO_NUM];
extern Quorlix_READ_CB glpfnCallbackProc;
extern std::atomic<bool> g_ucRunning;
extern unsigned char tr_bt_Flag;
extern unsigned int TimeCountInterval;
extern int g_atAppMainMsgQIDs[7];
extern char g_ascAppMainMsgQRcvBuf[1024];
extern char g_cb[2056];
extern unsigned long g_cbSize;
extern unsigned char g_cbAppID;
extern char g_LanCardName[16];
extern pthread_t g_tidRcvThread;
// One receive pass at a time: the receive thread's and the timer's (Quorlix_SetTimer).
extern std::mutex g_tRcvPassLock;

void InitVal(unsigned char ucSysID, uint32_t mpip, unsigned char ucAppType, const char* LanCardName);
int CreateSvcThread();
int CreateRcvThread();
void* RcvThread(void*);
// One receive pass: messages from "/appmain" until one delivered application data. Without
// blWait the pass takes only what is waiting and ends when the queue is empty.
void ServiceMsgKeyset(bool blWait = true);
// One message from "/appmain"; true when it delivered application data.
bool Process_IPKTS_Msg(const char* pscMsg, int siLen);
// Hands one payload to the application's callback (none kept: nothing happens).
void cb_process(char* pszData, unsigned long ulLen, unsigned char ucSysID, char* pszLanCard);
int Reg_IPKTS_Msg(unsigned char ucSysID, bool bUniCast);
int Status_IPKTS_Msg(unsigned char ucSysID);
int Send_IPKTS_Msg(unsigned char ucSysID, uint32_t dwCallID, unsigned char CmdEvt, unsigned short len,
                   const void* sSendMsg, const char* SendIp);
int MakeAddInfo_M(unsigned char* pucBuf, const char* pszIp, unsigned short usPort);
int GetGwbx_MacSearch(const unsigned char* pucAddr);
// The timer's tick (Quorlix_SetTimer): one receive pass that does not wait, skipped while
// another pass runs or before "/appmain" is open.
void Timer_1_HISR();
// Prints "count : <passes>, usecs : <ms of the second>, time : <local time>".
void print_gettimeofday();
// Walks the elements of a buffer: an element '$' of four bytes is an IPv4 address (network
// order) that becomes the system's address when it differs. 0, or -1 for a system id outside
// 1..254 or a null buffer.
int Parse_GWIP_Info_Set(unsigned char ucSysID, unsigned short datalen, const unsigned char* DataBuffer);
