#include "mod_prot/pktrx.h"

int g_siPktRxMsgQIDs[PT_MSGQ_OBJ_NUM] = {-1, -1, -1, -1, -1, -1, -1};

int ptPktRxSendToApp(unsigned char ucMessage, unsigned int uiSubMsg, const void* pData, unsigned short usLen) {
  if (!ptMsgQCheckRcvMsgQOpened(PT_MSGQ_OBJ_APPMAIN)) return -1;
  return ptMsgQSendType3Msg(g_siPktRxMsgQIDs[PT_MSGQ_OBJ_APPMAIN], PT_MSGQ_SNDR_PROTRX, ucMessage, uiSubMsg, nullptr, 0,
                            pData, usLen);
}
