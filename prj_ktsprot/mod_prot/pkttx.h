// Transmit-side entry points that the inner layers use.
#pragma once

#include <cstdint>

// Builds and sends one packet from a type-3 message (the transmit task's
// ptPktTxMakeAndSendPkt). Null until the transmit task is started: a send then
// fails (-1) and the message is dropped.
using PT_PKT_TX_SEND_FN = int (*)(const char* pscMsg, unsigned char ucCtlFlags, unsigned char ucOptFlags);
extern PT_PKT_TX_SEND_FN g_pfnPtPktTxMakeAndSendPkt;

// Sends a parameter message (data byte 0 must be 2) to an address and port, both
// host order; sender 0 when blSenderIsApp, else 5. 0 or -1.
int ptPktTxSendParamFormatedMsg(const unsigned char* pucMsg, unsigned short usLen, uint32_t ulDestIPAddr,
                                unsigned short usDestPort, bool blSenderIsApp);
