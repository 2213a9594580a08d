// comapi: small network utilities of the application side: sleeping, searching
// an information element, and the local interface's address, netmask and
// hardware address (read once by the first link opened).
#pragma once

#include <cstdint>

extern uint32_t g_dwLocalIpAddr;   // network order, 0 until first read
extern uint32_t g_dwLocalNetMask;  // network order
extern unsigned char g_oMacAddress[6];

int msleep(unsigned int msec);  // msec below 1000

// First element of the first size bytes whose tag is ie: a tag with the top bit set
// stands alone, any other is followed by a length byte and that many value bytes.
// An element whose value would run past size is not returned.
unsigned char* SearchIE(unsigned char* str, unsigned char ie, unsigned short size);
const unsigned char* SearchIE(const unsigned char* str, unsigned char ie, unsigned short size);

// The interface name is used whole (at most 15 characters; empty means "eth0").
int get_my_ip_addr(uint32_t* dwIp, const char* LanCardName);       // 1 or -1
int get_my_netmask_addr(uint32_t* dwIp, const char* LanCardName);  // 1 or -1
int get_hw_addr(const char* LanCardName);                          // fills g_oMacAddress; always 1
// ipaddr in network order; copies six bytes to mac_addr; the request's result.
int arp_table_getentry(uint32_t ipaddr, unsigned char* mac_addr, const char* LanCardName);
// The default gateway (network order) from the routing table: of the default routes that are
// up and go through a gateway, the one with the lowest metric, whatever its interface. 1, or
// -1 when the table cannot be read or holds no such route. A null dwIp only looks.
int get_my_gateway_addr(uint32_t* dwIp);
