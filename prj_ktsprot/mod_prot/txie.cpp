#include "mod_prot/txie.h"

#include "ktsprot.h"

int ptPktTxMakeAddrInfoMC(unsigned char* pucBuf) {
  return ptPktCmnMakeAddrInfo(pucBuf, PT_PKT_MC_GROUP_ADDR, PT_PKT_MC_PORT);
}

int ptPktTxGetIEFieldIndex(const unsigned char* pucData, unsigned short usLen, unsigned char ucType) {
  if (pucData == nullptr) return -1;
  int i = 0;
  while (usLen - i >= 3) {
    int elemLen = 2 + pucData[i + 1];
    if (pucData[i] == ucType) return i + elemLen <= usLen ? i : -1;
    i += elemLen;
  }
  return -1;
}

const unsigned char* ptPktTxGetIEFieldPtr(const unsigned char* pucData, unsigned short usLen, unsigned char ucType) {
  int i = ptPktTxGetIEFieldIndex(pucData, usLen, ucType);
  return i < 0 ? nullptr : pucData + i;
}
