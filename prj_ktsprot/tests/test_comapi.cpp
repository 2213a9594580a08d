// Interface queries against a veth pair whose name is longer than five characters
// (made by run-in-private-ns in the test's own network namespace).
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "mod_main/comapi.h"

namespace {

constexpr const char* kIf = "ktsvethlongnam0";  // 15 characters: the longest name the kernel takes

uint32_t addr(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

TEST(ComApi, AddressNetmaskAndHardwareAddressOfAWholeLongName) {
  uint32_t ip = 0, mask = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(get_my_ip_addr(&ip, kIf), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "LanCard Name [ktsvethlongnam0] length[15] \r\n");
  EXPECT_EQ(ip, addr("10.78.0.1"));
  EXPECT_EQ(get_my_netmask_addr(&mask, kIf), 1);
  EXPECT_EQ(mask, addr("255.255.255.0"));
  EXPECT_EQ(get_my_ip_addr(nullptr, kIf), 1);  // query only

  memset(g_oMacAddress, 0xEE, 6);
  EXPECT_EQ(get_hw_addr(kIf), 1);
  const unsigned char mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_EQ(memcmp(g_oMacAddress, mac, 6), 0);

  // Only the name's first five characters would name no interface at all.
  testing::internal::CaptureStdout();
  EXPECT_EQ(get_my_ip_addr(&ip, "ktsve"), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("get_my_ip_addr : ioctl Error"), std::string::npos);
}

TEST(ComApi, FailuresAndTheDefaultName) {
  uint32_t ip = 7;
  testing::internal::CaptureStdout();
  EXPECT_EQ(get_my_netmask_addr(&ip, "nosuchif0"), -1);
  EXPECT_EQ(ip, 7u);
  EXPECT_EQ(get_my_ip_addr(&ip, ""), -1);  // eth0, absent in this namespace
  memset(g_oMacAddress, 0xEE, 6);
  EXPECT_EQ(get_hw_addr("nosuchif0"), 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("get_my_netmask_addr : ioctl Error 19\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("LanCard Name [] length[0] \r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Mac Error"), std::string::npos) << out;
  const unsigned char zero[6] = {};
  EXPECT_EQ(memcmp(g_oMacAddress, zero, 6), 0);

  // A name longer than the kernel's limit is taken to 15 characters.
  testing::internal::CaptureStdout();
  EXPECT_EQ(get_my_ip_addr(&ip, "ktsvethlongnam0EXTRA"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "LanCard Name [ktsvethlongnam0] length[15] \r\n");
  EXPECT_EQ(get_my_ip_addr(&ip, "lo"), 1);
  EXPECT_EQ(ip, addr("127.0.0.1"));
}

TEST(ComApi, ArpTableEntry) {
  unsigned char mac[6] = {};
  testing::internal::CaptureStdout();
  EXPECT_EQ(arp_table_getentry(addr("10.78.0.9"), mac, kIf), 0);
  std::string out = testing::internal::GetCapturedStdout();
  const unsigned char expected[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  EXPECT_EQ(memcmp(mac, expected, 6), 0);
  EXPECT_NE(out.find("arp_table_getentry :ioctl succeded.\r"), std::string::npos) << out;
  EXPECT_NE(out.find("MAC:02 aa bb cc dd ee\r\n"), std::string::npos) << out;
  testing::internal::CaptureStdout();
  EXPECT_EQ(arp_table_getentry(addr("10.78.0.99"), mac, kIf), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("SIOCGARP errno:"), std::string::npos);
}

TEST(ComApi, Msleep) {
  EXPECT_EQ(msleep(0), 0);
  EXPECT_EQ(msleep(2), 0);
}

}  // namespace
