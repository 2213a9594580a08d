// Every sipkit test process runs in a network namespace of its own, with only a
// loopback interface, so fixed ports (5060, 5061, 6300...) never meet another
// developer's tests running at the same time. Done before main(), while the process
// still has one thread, so every later thread and child inherits it.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct NetnsGuard {
  NetnsGuard() {
    if (unshare(CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "sipkit tests: unshare(CLONE_NEWNET) failed: %s (tests need root)\n", std::strerror(errno));
      std::_Exit(2);
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) != 0 || (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr)) != 0) {
      std::fprintf(stderr, "sipkit tests: cannot bring lo up: %s\n", std::strerror(errno));
      std::_Exit(2);
    }
    close(fd);
  }
} guard;

}  // namespace
