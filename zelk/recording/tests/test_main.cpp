// The engine's tests run in a network namespace of their own (the forwarding tests listen on
// the fixed port 5800) and log below a temporary root, never to the installed log folder.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "logging.h"

namespace {

// Before main, while the process has one thread, so every later thread inherits it.
struct NetnsGuard {
    NetnsGuard()
    {
        if (unshare(CLONE_NEWNET) != 0) {
            perror("zelk_recording_test: unshare(CLONE_NEWNET) (tests need root)");
            _exit(2);
        }
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
            perror("zelk_recording_test: lo");
            _exit(2);
        }
        ifr.ifr_flags |= IFF_UP;
        if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) {
            perror("zelk_recording_test: lo up");
            _exit(2);
        }
        close(fd);
    }
} g_netns;

class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        char szTemplate[] = "/tmp/zelk_recording_log_XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_root = szTemplate;
        ASSERT_EQ(LogStart(m_root, 0), LOG_START_OK);
    }
    void TearDown() override
    {
        LogStop(std::chrono::seconds(5));
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }

private:
    std::string m_root;
};

[[maybe_unused]] auto* g_env = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

}  // namespace
