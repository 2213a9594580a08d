// Hands parameter messages to the transmit path as type-3 messages.
#include "mod_cmn/msgq.h"
#include "mod_prot/pktcmn.h"
#include "mod_prot/pkttx.h"

PT_PKT_TX_SEND_FN g_pfnPtPktTxMakeAndSendPkt = nullptr;

int ptPktTxSendParamFormatedMsg(const unsigned char* pucMsg, unsigned short usLen, uint32_t ulDestIPAddr,
                                unsigned short usDestPort, bool blSenderIsApp) {
  if (pucMsg == nullptr || usLen < 2 || pucMsg[0] != PT_PKT_SUBCTL_PARAM) return -1;
  bool multicast = (ulDestIPAddr & 0xF0000000u) == 0xE0000000u;
  unsigned char code = pucMsg[1];
  unsigned char message;
  unsigned int subMsg;
  switch (code) {
    case PT_PARAM_PRESENCE_REQ:
    case PT_PARAM_SESSION_START_REQ:
    case PT_PARAM_SESSION_END_REQ:
    case PT_PARAM_VALUE_SET_REQ:
    case PT_PARAM_VALUE_GET_REQ:
    case PT_PARAM_RESTART_REQ:
      message = 2;
      subMsg = multicast ? 26 : 25;
      break;
    case PT_PARAM_PRESENCE_RPL:
    case PT_PARAM_SESSION_START_RPL:
    case PT_PARAM_SESSION_END_RPL:
    case PT_PARAM_VALUE_SET_RPL:
    case PT_PARAM_VALUE_GET_RPL:
    case PT_PARAM_RESTART_RPL:
      message = 3;
      subMsg = multicast ? 34 : 33;
      break;
    default:
      return -1;
  }

  char msg[PT_MSGQ_MSG_SIZE];
  unsigned char addrInfo[PT_PKT_ADDR_INFO_LEN];
  int addrLen = ptPktCmnMakeAddrInfo(addrInfo, ulDestIPAddr, usDestPort);
  int paramLen = 12 + addrLen + usLen;
  unsigned char sender = blSenderIsApp ? PT_MSGQ_SNDR_APPMAIN : PT_MSGQ_SNDR_PROTRX;
  if (paramLen > PT_MSGQ_MAX_PARAM_LEN ||
      ptMsgQWriteHeaderAll(msg, sender, message, static_cast<unsigned short>(paramLen)) != 0 ||
      ptMsgQWriteParamType3(msg, subMsg, addrInfo, static_cast<unsigned short>(addrLen), pucMsg, usLen) != 0)
    return -1;

  PT_PKT_TX_SEND_FN pfnSend = g_pfnPtPktTxMakeAndSendPkt;
  if (pfnSend == nullptr) return -1;
  unsigned char ctl = PT_PKT_FLAG_SUBCTL;
  if (!multicast) ctl |= PT_PKT_FLAG_RELIABLE;
  return pfnSend(msg, ctl, 0) == 0 ? 0 : -1;
}
