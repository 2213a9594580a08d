// Transmit-side helpers for address information: the multicast group's address
// information and the element search used on it (type byte, length byte, value).
#pragma once

// 02 04 <239.20.19.50> 07 02 <6254>; returns 10 (0 for a null buffer).
int ptPktTxMakeAddrInfoMC(unsigned char* pucBuf);
// Offset of the first element of that type whose value lies wholly within usLen
// bytes, or -1. The walk stops when fewer than 3 bytes are left from an element's start.
int ptPktTxGetIEFieldIndex(const unsigned char* pucData, unsigned short usLen, unsigned char ucType);
// The same element as a pointer into pucData, or null.
const unsigned char* ptPktTxGetIEFieldPtr(const unsigned char* pucData, unsigned short usLen, unsigned char ucType);
