// Interface queries against a veth pair whose name is longer than five characters
// (made by run-in-private-ns in the test's own network namespace).
#include <arpa/inet.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mod_main/comapi.h"

namespace {

constexpr const char* kIf = "ktsvethlongnam0";  // 15 characters: the longest name the kernel takes

// Returns the address in network byte order, as `s_addr` holds it, so it compares directly with
// the values the functions under test write.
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

  // Filling with 0xEE first means a match proves `get_hw_addr` wrote all six bytes rather than
  // finding them already there.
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
  // The 7 is a sentinel: checking it afterwards shows that a failed netmask query leaves the
  // output untouched.
  uint32_t ip = 7;
  testing::internal::CaptureStdout();
  EXPECT_EQ(get_my_netmask_addr(&ip, "nosuchif0"), -1);
  EXPECT_EQ(ip, 7u);
  EXPECT_EQ(get_my_ip_addr(&ip, ""), -1);  // eth0, absent in this namespace
  memset(g_oMacAddress, 0xEE, 6);
  // An unknown interface still returns 1 here; the failure shows only as the "Mac Error" output
  // and the six zero bytes checked below.
  EXPECT_EQ(get_hw_addr("nosuchif0"), 1);
  std::string out = testing::internal::GetCapturedStdout();
  // On Linux, errno 19 is ENODEV, no such device.
  EXPECT_NE(out.find("get_my_netmask_addr : ioctl Error 19\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("LanCard Name [] length[0] \r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Mac Error"), std::string::npos) << out;
  const unsigned char zero[6] = {};
  EXPECT_EQ(memcmp(g_oMacAddress, zero, 6), 0);

  // A name longer than the kernel's limit is taken to 15 characters.
  testing::internal::CaptureStdout();
  EXPECT_EQ(get_my_ip_addr(&ip, "ktsvethlongnam0EXTRA"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "LanCard Name [ktsvethlongnam0] length[15] \r\n");
  // A short name that needs no cutting reaches the loopback interface and its address.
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

// Routes of this namespace's main table, made and removed through the kernel's route requests.
struct Route {
  // The three strings are dotted quads turned into addresses by `addr`; metric is the value the
  // routing table shows.
  const char* dst;
  const char* mask;
  const char* gw;
  int metric;
};
// Builds one IPv4 route entry and passes it, with SIOCADDRT or SIOCDELRT, to ioctl on a throwaway
// socket. If socket fails, ioctl gets -1 and fails too, so rc is -1.
int routeRequest(unsigned long request, const Route& r) {
  struct rtentry rt{};
  auto set = [](struct sockaddr& sa, const char* dotted) {
    struct sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = addr(dotted);
    memcpy(&sa, &sin, sizeof sin);
  };
  set(rt.rt_dst, r.dst);
  set(rt.rt_genmask, r.mask);
  set(rt.rt_gateway, r.gw);
  // Without RTF_UP the route is not usable, and RTF_GATEWAY makes `rt_gateway` count.
  rt.rt_flags = RTF_UP | RTF_GATEWAY;
  // For example, metric 100 is sent as 101 and listed as 100.
  rt.rt_metric = static_cast<short>(r.metric + 1);  // the request counts from 1
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int rc = ioctl(s, request, &rt);
  int err = errno;
  close(s);
  // close may change errno, so it is restored; callers print strerror(errno) for the ioctl's
  // failure.
  errno = err;
  return rc;
}

TEST(ComApi, GatewayIsTheDefaultRouteWithTheLowestMetric) {
  const Route routes[] = {
      {"10.99.0.0", "255.255.0.0", "10.78.0.252", 0},  // a gateway, but no default route
      {"0.0.0.0", "0.0.0.0", "10.78.0.254", 200},
      {"0.0.0.0", "0.0.0.0", "10.78.0.253", 100},
  };
  // The destructor deletes whatever is still added, even when an ASSERT ends the test early, so no
  // default route outlives it.
  struct Cleanup {
    std::vector<Route> added;
    ~Cleanup() {
      for (const Route& r : added) routeRequest(SIOCDELRT, r);
    }
  } cleanup;

  uint32_t gw = 7;
  testing::internal::CaptureStdout();
  EXPECT_EQ(get_my_gateway_addr(&gw), -1) << "no default route yet";
  // On Linux, errno 101 is ENETUNREACH.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "get_my_gateway_addr : ioctl Error 101\r\n");
  EXPECT_EQ(gw, 7u);

  struct Step {
    int add;  // index into routes, or -1 to remove the last added
    const char* want;
  } steps[] = {
      {0, nullptr},
      {1, "10.78.0.254"},
      {2, "10.78.0.253"},  // a lower metric wins, whatever the order
      {-1, "10.78.0.254"},
      {-1, nullptr},
  };
  // Trace: route 0 alone gives no default, so -1. Adding .254 (metric 200) gives .254. Adding .253
  // (metric 100) gives .253. Removing .253 gives .254 again, and removing .254 gives -1.
  for (const Step& st : steps) {
    if (st.add >= 0) {
      ASSERT_EQ(routeRequest(SIOCADDRT, routes[st.add]), 0) << strerror(errno);
      cleanup.added.push_back(routes[st.add]);
    } else {
      ASSERT_EQ(routeRequest(SIOCDELRT, cleanup.added.back()), 0) << strerror(errno);
      cleanup.added.pop_back();
    }
    // Reset each step so a gateway left by the previous step cannot pass the check.
    gw = 0;
    testing::internal::CaptureStdout();
    int rc = get_my_gateway_addr(&gw);
    std::string out = testing::internal::GetCapturedStdout();
    if (st.want == nullptr) {
      EXPECT_EQ(rc, -1) << out;
    } else {
      EXPECT_EQ(rc, 1) << out;
      EXPECT_EQ(gw, addr(st.want));
      // A successful lookup prints nothing.
      EXPECT_EQ(out, "");
      EXPECT_EQ(get_my_gateway_addr(nullptr), 1);  // query only
    }
  }
}

TEST(ComApi, Msleep) {
  // A zero delay must also return 0.
  EXPECT_EQ(msleep(0), 0);
  EXPECT_EQ(msleep(2), 0);
}

}  // namespace
