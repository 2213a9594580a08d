// Parameter (device-management) messages: element format, header, builders and
// this device's session state.
#include <cstring>

#include "mod_cmn/ptmain.h"
#include "mod_prot/pktcmn.h"

unsigned char g_aucParamLocalMacAddr[6];
unsigned short g_usParamSessionID;
unsigned short g_usParamDstDevType;
unsigned char g_aucParamDstMACAddr[6];
uint32_t g_ulParamDstIPAddr;
unsigned short g_usParamSessionSeqNum = 1;
bool g_blParamTAReqNotifyMode;

namespace {

void putBE16(unsigned char* p, unsigned short v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
void putBE32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
unsigned short getBE16(const unsigned char* p) { return static_cast<unsigned short>((p[0] << 8) | p[1]); }
uint32_t getBE32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
// The raw big-endian bytes as a native number (the "not converted" reading).
unsigned short rawU16(const unsigned char* p) {
  unsigned short v;
  memcpy(&v, p, 2);
  return v;
}
uint32_t rawU32(const unsigned char* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

int setU16TLV(unsigned char* p, unsigned char type, unsigned short v) {
  unsigned char value[2];
  putBE16(value, v);
  return ptPktCmnSetParamTLV(p, type, 2, value);
}
int setU32TLV(unsigned char* p, unsigned char type, uint32_t v) {
  unsigned char value[4];
  putBE32(value, v);
  return ptPktCmnSetParamTLV(p, type, 4, value);
}

int makeNamed(unsigned char* pucBuf, bool blRequest, unsigned char ucReqCode, unsigned char ucRplCode,
              unsigned short usSessionID, bool blFlag) {
  return ptPktCmnMakeParamGeneralMsg(pucBuf, blRequest, blRequest ? ucReqCode : ucRplCode, usSessionID,
                                     g_usParamDstDevType, g_aucParamDstMACAddr, g_ulParamDstIPAddr, blFlag);
}

}  // namespace

// ---------------------------------------------------------------------------
// Elements and header

int ptPktCmnSetParamTLV(unsigned char* pucPlace, unsigned char ucType, unsigned char ucLen, const void* pValue) {
  if (pucPlace == nullptr || (pValue == nullptr && ucLen > 0)) return 0;
  pucPlace[0] = ucType;
  pucPlace[1] = ucLen;
  if (ucLen > 0) memcpy(pucPlace + 2, pValue, ucLen);
  return ucLen + 2;
}

int ptPktCmnGetParamTLV(const unsigned char* pucPlace, unsigned short usAvail, unsigned char* pucType,
                        unsigned char* pucLen, const unsigned char** ppucValue) {
  if (pucPlace == nullptr || usAvail < 2 || usAvail < 2 + pucPlace[1]) return 0;
  if (pucType != nullptr) *pucType = pucPlace[0];
  if (pucLen != nullptr) *pucLen = pucPlace[1];
  if (ppucValue != nullptr) *ppucValue = pucPlace + 2;
  return pucPlace[1] + 2;
}

int ptPktCmnFindAndGetParamTLV(const unsigned char* pucData, unsigned short usLen, unsigned char ucType,
                               unsigned char* pucLen, const unsigned char** ppucValue) {
  if (pucData == nullptr) return -1;
  int offset = 0;
  while (offset < usLen) {
    unsigned char type, len;
    const unsigned char* value;
    int size = ptPktCmnGetParamTLV(pucData + offset, static_cast<unsigned short>(usLen - offset), &type, &len, &value);
    if (size == 0) return -1;
    if (type == ucType) {
      if (pucLen != nullptr) *pucLen = len;
      if (ppucValue != nullptr) *ppucValue = value;
      return offset;
    }
    offset += size;
  }
  return -1;
}

int ptPktCmnSetParamHeader(unsigned char* pucPlace, const PT_PARAM_HDR_T* pstrHdr) {
  if (pucPlace == nullptr || pstrHdr == nullptr) return 0;
  int n = 0;
  n += setU16TLV(pucPlace + n, PT_PARAM_IE_SESSION_ID, pstrHdr->usSessionID);
  n += setU16TLV(pucPlace + n, PT_PARAM_IE_DST_DEV_TYPE, pstrHdr->usDstDevType);
  n += ptPktCmnSetParamTLV(pucPlace + n, PT_PARAM_IE_DST_MAC, 6, pstrHdr->aucDstMACAddr);
  n += setU32TLV(pucPlace + n, PT_PARAM_IE_DST_IP, pstrHdr->ulDstIPAddr);
  n += setU16TLV(pucPlace + n, PT_PARAM_IE_SRC_DEV_TYPE, pstrHdr->usSrcDevType);
  n += ptPktCmnSetParamTLV(pucPlace + n, PT_PARAM_IE_SRC_MAC, 6, pstrHdr->aucSrcMACAddr);
  n += setU32TLV(pucPlace + n, PT_PARAM_IE_SRC_IP, pstrHdr->ulSrcIPAddr);
  return n;
}

int ptPktCmnGetParamHeader(const unsigned char* pucData, unsigned short usLen, PT_PARAM_HDR_T* pstrHdr,
                           bool blToHost) {
  if (pucData == nullptr || pstrHdr == nullptr) return 0;
  memset(pstrHdr, 0, sizeof *pstrHdr);
  int offset = 0;
  for (int count = 0; count < 7; ++count) {
    unsigned char type, len;
    const unsigned char* v;
    int size = ptPktCmnGetParamTLV(pucData + offset, static_cast<unsigned short>(usLen - offset), &type, &len, &v);
    if (size == 0 || type < PT_PARAM_IE_SESSION_ID || type > PT_PARAM_IE_SRC_IP) break;
    offset += size;
    // A value of the wrong size is passed over rather than read short or long.
    switch (type) {
      case PT_PARAM_IE_SESSION_ID:
        if (len == 2) pstrHdr->usSessionID = blToHost ? getBE16(v) : rawU16(v);
        break;
      case PT_PARAM_IE_DST_DEV_TYPE:
        if (len == 2) pstrHdr->usDstDevType = blToHost ? getBE16(v) : rawU16(v);
        break;
      case PT_PARAM_IE_DST_MAC:
        if (len == 6) memcpy(pstrHdr->aucDstMACAddr, v, 6);
        break;
      case PT_PARAM_IE_DST_IP:
        if (len == 4) pstrHdr->ulDstIPAddr = blToHost ? getBE32(v) : rawU32(v);
        break;
      case PT_PARAM_IE_SRC_DEV_TYPE:
        if (len == 2) pstrHdr->usSrcDevType = blToHost ? getBE16(v) : rawU16(v);
        break;
      case PT_PARAM_IE_SRC_MAC:
        if (len == 6) memcpy(pstrHdr->aucSrcMACAddr, v, 6);
        break;
      case PT_PARAM_IE_SRC_IP:
        if (len == 4) pstrHdr->ulSrcIPAddr = blToHost ? getBE32(v) : rawU32(v);
        break;
    }
  }
  return offset;
}

// ---------------------------------------------------------------------------
// Builders

int ptPktCmnMakeParamGeneralMsg(unsigned char* pucBuf, bool blRequest, unsigned char ucCode,
                                unsigned short usSessionID, unsigned short usDstDevType,
                                const unsigned char* pucDstMACAddr, uint32_t ulDstIPAddr, bool blFlag) {
  if (pucBuf == nullptr) return 0;
  PT_PARAM_HDR_T hdr{};
  hdr.usSessionID = usSessionID;
  hdr.usDstDevType = usDstDevType;
  if (pucDstMACAddr != nullptr) memcpy(hdr.aucDstMACAddr, pucDstMACAddr, 6);
  hdr.ulDstIPAddr = ulDstIPAddr;
  hdr.usSrcDevType = PT_PARAM_MY_DEV_TYPE;
  memcpy(hdr.aucSrcMACAddr, g_aucParamLocalMacAddr, 6);
  hdr.ulSrcIPAddr = g_ulPtLocalIPAddr;

  pucBuf[0] = PT_PKT_SUBCTL_PARAM;
  pucBuf[1] = ucCode;
  int n = 2 + ptPktCmnSetParamHeader(pucBuf + 2, &hdr);
  unsigned char value = blFlag ? 0 : 1;
  n += ptPktCmnSetParamTLV(pucBuf + n, blRequest ? PT_PARAM_IE_REQ_UNICAST : PT_PARAM_IE_RESULT, 1, &value);
  return n;
}

int ptPktCmnMakeParamPresenceMsg(unsigned char* pucBuf, bool blFlag, bool blRequest) {
  return makeNamed(pucBuf, blRequest, PT_PARAM_PRESENCE_REQ, PT_PARAM_PRESENCE_RPL, 0, blFlag);
}
int ptPktCmnMakeParamSessionStartMsg(unsigned char* pucBuf, bool blFlag, bool blRequest) {
  return makeNamed(pucBuf, blRequest, PT_PARAM_SESSION_START_REQ, PT_PARAM_SESSION_START_RPL, g_usParamSessionID,
                   blFlag);
}
int ptPktCmnMakeParamSessionEndMsg(unsigned char* pucBuf, bool blFlag, bool blRequest) {
  return makeNamed(pucBuf, blRequest, PT_PARAM_SESSION_END_REQ, PT_PARAM_SESSION_END_RPL, g_usParamSessionID,
                   blFlag);
}
int ptPktCmnMakeParamRestartMsg(unsigned char* pucBuf, bool blFlag, bool blRequest) {
  return makeNamed(pucBuf, blRequest, PT_PARAM_RESTART_REQ, PT_PARAM_RESTART_RPL, g_usParamSessionID, blFlag);
}
int ptPktCmnMakeParamCommonValueSetMsg(unsigned char* pucBuf, bool blFlag, bool blRequest) {
  return makeNamed(pucBuf, blRequest, PT_PARAM_VALUE_SET_REQ, PT_PARAM_VALUE_SET_RPL, g_usParamSessionID, blFlag);
}
int ptPktCmnMakeParamCommonValueGetMsg(unsigned char* pucBuf, bool blFlag, bool blRequest) {
  return makeNamed(pucBuf, blRequest, PT_PARAM_VALUE_GET_REQ, PT_PARAM_VALUE_GET_RPL, g_usParamSessionID, blFlag);
}

// ---------------------------------------------------------------------------
// Values: this device has none to write or report.

int ptPktCmnWriteParamFromMsgData(const unsigned char* pucData, unsigned short usLen) {
  if (pucData == nullptr) return 0;
  (void)usLen;
  return -1;
}

int ptPktCmnReadParamIntoMsgBuf(unsigned char* pucBuf, unsigned short usBufSize) {
  (void)pucBuf;
  (void)usBufSize;
  return 0;
}

// ---------------------------------------------------------------------------
// Session state

void ptPktCmnResetParam() {
  memcpy(g_aucParamLocalMacAddr, g_aucPtLocalMacAddr, 6);
  g_usParamSessionID = 0;
  g_usParamDstDevType = 0;
  memset(g_aucParamDstMACAddr, 0, 6);
  g_ulParamDstIPAddr = 0;
  g_usParamSessionSeqNum = 1;
  g_blParamTAReqNotifyMode = false;
}

unsigned short ptPktCmnGetParamSessionID() { return g_usParamSessionID; }

void ptPktCmnSetParamSessionID(unsigned short usSessionID) { g_usParamSessionID = usSessionID; }

void ptPktCmnGetParamDstInfo(unsigned short* pusDevType, unsigned char* pucMACAddr, uint32_t* pulIPAddr) {
  if (pusDevType != nullptr) *pusDevType = g_usParamDstDevType;
  if (pucMACAddr != nullptr) memcpy(pucMACAddr, g_aucParamDstMACAddr, 6);
  if (pulIPAddr != nullptr) *pulIPAddr = g_ulParamDstIPAddr;
}

void ptPktCmnSetParamDstInfo(unsigned short usDevType, const unsigned char* pucMACAddr, uint32_t ulIPAddr) {
  g_usParamDstDevType = usDevType;
  if (pucMACAddr != nullptr)
    memcpy(g_aucParamDstMACAddr, pucMACAddr, 6);
  else
    memset(g_aucParamDstMACAddr, 0, 6);
  g_ulParamDstIPAddr = ulIPAddr;
}

void ptPktCmnInstallParamNewSessionID() {
  g_usParamSessionSeqNum =
      g_usParamSessionSeqNum >= PT_PARAM_SESSION_SEQ_MAX ? 1 : static_cast<unsigned short>(g_usParamSessionSeqNum + 1);
  g_usParamSessionID = g_usParamSessionSeqNum;
}

void ptPktCmnSetParamTAReqNotifyMode(bool blOn) { g_blParamTAReqNotifyMode = blOn; }
