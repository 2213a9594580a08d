#include "mod_main/comapi.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <climits>
#include <ctime>

uint32_t g_dwLocalIpAddr;
uint32_t g_dwLocalNetMask;
unsigned char g_oMacAddress[6];

namespace {

// The interface name as the kernel gets it: the whole given name (at most 15
// characters); empty means eth0.
void interfaceName(const char* LanCardName, char (&name)[IFNAMSIZ]) {
  size_t len = LanCardName != nullptr ? strnlen(LanCardName, IFNAMSIZ - 1) : 0;
  memcpy(name, LanCardName != nullptr ? LanCardName : "", len);
  name[len] = '\0';
  printf("LanCard Name [%s] length[%d] \r\n", name, static_cast<int>(len));
  if (len == 0) strcpy(name, "eth0");
}

int queryIfAddr(unsigned long request, const char* function, uint32_t* dwIp, const char* LanCardName) {
  char name[IFNAMSIZ];
  interfaceName(LanCardName, name);
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    printf("%s : socket Error %d\r\n", function, errno);
    return -1;
  }
  struct ifreq ifr{};
  memcpy(ifr.ifr_name, name, sizeof name);
  ifr.ifr_addr.sa_family = AF_INET;
  if (ioctl(sock, request, &ifr) < 0) {
    printf("%s : ioctl Error %d\r\n", function, errno);
    close(sock);
    return -1;
  }
  close(sock);
  if (dwIp != nullptr) {
    struct sockaddr_in sin;
    memcpy(&sin, &ifr.ifr_addr, sizeof sin);
    *dwIp = sin.sin_addr.s_addr;
  }
  return 1;
}

}  // namespace

int msleep(unsigned int msec) {
  if (msec == 0) return 0;
  struct timespec ts{0, static_cast<long>(msec % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  return 0;
}

const unsigned char* SearchIE(const unsigned char* str, unsigned char ie, unsigned short size) {
  if (str == nullptr) return nullptr;
  unsigned int i = 0;
  while (i < size) {
    bool single = (str[i] & 0x80) != 0;
    unsigned int elemLen = single ? 1 : (i + 1 < size ? 2u + str[i + 1] : 0u);
    if (str[i] == ie) return elemLen != 0 && i + elemLen <= size ? str + i : nullptr;
    if (elemLen == 0) return nullptr;
    i += elemLen;
  }
  return nullptr;
}

unsigned char* SearchIE(unsigned char* str, unsigned char ie, unsigned short size) {
  return const_cast<unsigned char*>(SearchIE(static_cast<const unsigned char*>(str), ie, size));
}

int get_my_ip_addr(uint32_t* dwIp, const char* LanCardName) {
  return queryIfAddr(SIOCGIFADDR, "get_my_ip_addr", dwIp, LanCardName);
}

int get_my_netmask_addr(uint32_t* dwIp, const char* LanCardName) {
  return queryIfAddr(SIOCGIFNETMASK, "get_my_netmask_addr", dwIp, LanCardName);
}

int get_hw_addr(const char* LanCardName) {
  char name[IFNAMSIZ];
  interfaceName(LanCardName, name);
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    printf(" get_hw_addr socket Error !! ");
    return 1;
  }
  struct ifreq ifr{};
  memcpy(ifr.ifr_name, name, sizeof name);
  if (ioctl(sock, SIOCGIFHWADDR, &ifr) < 0) {
    printf("Mac Error");
    memset(g_oMacAddress, 0, sizeof g_oMacAddress);
  } else {
    memcpy(g_oMacAddress, ifr.ifr_hwaddr.sa_data, sizeof g_oMacAddress);
  }
  close(sock);
  return 1;
}

int arp_table_getentry(uint32_t ipaddr, unsigned char* mac_addr, const char* LanCardName) {
  char name[IFNAMSIZ];
  interfaceName(LanCardName, name);
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  struct arpreq req{};
  struct sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = ipaddr;
  memcpy(&req.arp_pa, &sin, sizeof sin);
  memcpy(req.arp_dev, name, sizeof name);
  int result = ioctl(sock, SIOCGARP, &req);
  if (result == 0) {
    const auto* hw = reinterpret_cast<const unsigned char*>(req.arp_ha.sa_data);
    if (mac_addr != nullptr) memcpy(mac_addr, hw, 6);
    printf("arp_table_getentry :ioctl succeded.\r");
    printf("IP:%08x, MAC:%02x %02x %02x %02x %02x %02x\r\n", ipaddr, hw[0], hw[1], hw[2], hw[3], hw[4], hw[5]);
  } else {
    printf("arp_table_getentry : ioctl failed. !!! SIOCGARP errno:%x\r\n", errno);
  }
  close(sock);
  return result;
}

int get_my_gateway_addr(uint32_t* dwIp) {
  // The routing table of this network namespace: one line per route, addresses as the
  // hexadecimal of their network-order value.
  FILE* f = fopen("/proc/net/route", "re");
  if (f == nullptr) {
    printf("%s : socket Error %d\r\n", "get_my_gateway_addr", errno);
    return -1;
  }
  char line[256];
  bool found = false;
  uint32_t gateway = 0;
  long best = LONG_MAX;
  if (fgets(line, sizeof line, f) != nullptr) {  // the column names
    while (fgets(line, sizeof line, f) != nullptr) {
      char iface[IFNAMSIZ + 1];
      unsigned int dst, gw, flags, mask;
      int refcnt, use;
      long metric;
      if (sscanf(line, "%16s %x %x %x %d %d %ld %x", iface, &dst, &gw, &flags, &refcnt, &use, &metric, &mask) != 8)
        continue;
      // The default route with the lowest metric that is up and goes through a gateway.
      if (dst != 0 || mask != 0 || (flags & (RTF_UP | RTF_GATEWAY)) != (RTF_UP | RTF_GATEWAY)) continue;
      if (!found || metric < best) {
        found = true;
        best = metric;
        gateway = gw;
      }
    }
  }
  fclose(f);
  if (!found) {
    printf("%s : ioctl Error %d\r\n", "get_my_gateway_addr", ENETUNREACH);
    errno = ENETUNREACH;
    return -1;
  }
  if (dwIp != nullptr) *dwIp = gateway;
  return 1;
}
