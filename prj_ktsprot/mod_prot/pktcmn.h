// PktCmn: state and routines shared by the receive and transmit paths: the MAC's
// working variables and lock, the MAC key, the peer's protocol version, and the
// parameter (device-management) messages with this device's session state.
// The public half (checksum, MAC, packet seal and check, element format) is in
// ktsprot.h.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>

#include "ktsprot.h"

// The shared secret of both link ends.
struct PT_MAC_KEY_T {
  unsigned short usA, usB, usC, usD;  // MAA constants
  uint32_t ulKeyPPPP;                  // fixed key word of class-3 packets
  uint32_t ulKeyMPMP;                  // fixed key word of class-4 packets
  uint32_t ulKeyAckNak;                // fixed key word of short-MAC ACK/NAK packets
  unsigned short usJSeed, usKSeed;     // seeds of the J/K combination
};
extern const PT_MAC_KEY_T g_strDefaultMACKey;
// The file ptPktCmnInitialize reads (PT_MAC_KEY_FILE; tests point it elsewhere).
extern const char* g_pszMACKeyFile;
extern PT_MAC_KEY_T g_strMACKey;  // guarded by g_tMACSema once initialised

extern sem_t g_tMACSema;
extern std::atomic<bool> g_blPktCmnInited;
extern std::atomic<unsigned char> g_ucGWBXProtVersion;

// MAC working variables (under g_tMACSema)
extern unsigned short g_usX, g_usY, g_usV, g_usW, g_usS, g_usT, g_usX0, g_usY0, g_usV0, g_usU, g_usL, g_usPat,
    g_usZ;
extern unsigned short g_usA, g_usB, g_usC, g_usD;

// MAA arithmetic on 16-bit words
void ptPktCmnMul16(unsigned short usA, unsigned short usB);  // sets g_usU, g_usL
unsigned short ptPktCmnMul1(unsigned short usA, unsigned short usB);
unsigned short ptPktCmnMul2(unsigned short usA, unsigned short usB);
unsigned short ptPktCmnMul2A(unsigned short usA, unsigned short usB);
void ptPktCmnByt(unsigned short* pusX, unsigned short* pusY, unsigned short* pusPat);
void ptPktCmnPrelude(unsigned short usJ, unsigned short usK);
void ptPktCmnMainLoop(unsigned short usM);
void ptPktCmnABCD();
void ptPktCmnCoda();
void ptPktCmnBuildJK(const unsigned char* pucPkt, uint32_t ulKeyAddr, unsigned short* pusJ, unsigned short* pusK);

// Two hexadecimal characters to a byte (anything else counts as 0).
unsigned char ptPktCmnGetByteValueFromByteHexString(const char* pszHex);

// ---------------------------------------------------------------------------
// Parameter messages: this device's identity and session.
extern unsigned char g_aucParamLocalMacAddr[6];
extern unsigned short g_usParamSessionID;
extern unsigned short g_usParamDstDevType;
extern unsigned char g_aucParamDstMACAddr[6];
extern uint32_t g_ulParamDstIPAddr;  // host order
extern unsigned short g_usParamSessionSeqNum;
extern bool g_blParamTAReqNotifyMode;

inline constexpr unsigned short PT_PARAM_SESSION_SEQ_MAX = 65520;

void ptPktCmnResetParam();

// Builders return the message length (PT_PARAM_GENERAL_MSG_LEN; 0 for a null buffer).
int ptPktCmnMakeParamGeneralMsg(unsigned char* pucBuf, bool blRequest, unsigned char ucCode,
                                unsigned short usSessionID, unsigned short usDstDevType,
                                const unsigned char* pucDstMACAddr, uint32_t ulDstIPAddr, bool blFlag);
int ptPktCmnMakeParamPresenceMsg(unsigned char* pucBuf, bool blFlag, bool blRequest);
int ptPktCmnMakeParamSessionStartMsg(unsigned char* pucBuf, bool blFlag, bool blRequest);
int ptPktCmnMakeParamSessionEndMsg(unsigned char* pucBuf, bool blFlag, bool blRequest);
int ptPktCmnMakeParamRestartMsg(unsigned char* pucBuf, bool blFlag, bool blRequest);
int ptPktCmnMakeParamCommonValueSetMsg(unsigned char* pucBuf, bool blFlag, bool blRequest);
int ptPktCmnMakeParamCommonValueGetMsg(unsigned char* pucBuf, bool blFlag, bool blRequest);

// This device manages no values: nothing is applied (-1; 0 for a null message) and
// nothing is appended (0).
int ptPktCmnWriteParamFromMsgData(const unsigned char* pucData, unsigned short usLen);
int ptPktCmnReadParamIntoMsgBuf(unsigned char* pucBuf, unsigned short usBufSize);

unsigned short ptPktCmnGetParamSessionID();
void ptPktCmnSetParamSessionID(unsigned short usSessionID);
void ptPktCmnGetParamDstInfo(unsigned short* pusDevType, unsigned char* pucMACAddr, uint32_t* pulIPAddr);
void ptPktCmnSetParamDstInfo(unsigned short usDevType, const unsigned char* pucMACAddr, uint32_t ulIPAddr);
void ptPktCmnInstallParamNewSessionID();
void ptPktCmnSetParamTAReqNotifyMode(bool blOn);
