// The servers' tests run in a network namespace of their own (the servers listen on fixed
// ports, the listeners on 5800) and log below a temporary root.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "logging.h"
#include "test_util.h"

namespace {

// Before main, while the process has one thread, so every later thread inherits it.
struct NetnsGuard {
    NetnsGuard()
    {
        if (unshare(CLONE_NEWNET) != 0) {
            perror("zelk_servers_test: unshare(CLONE_NEWNET) (tests need root)");
            _exit(2);
        }
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
            perror("zelk_servers_test: lo");
            _exit(2);
        }
        ifr.ifr_flags |= IFF_UP;
        if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) {
            perror("zelk_servers_test: lo up");
            _exit(2);
        }
        close(fd);
    }
} g_netns;

std::string g_root;

class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        char szTemplate[] = "/tmp/zelk_servers_test_XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        g_root = szTemplate;
        ASSERT_EQ(LogStart(g_root, 0), LOG_START_OK);
    }
    void TearDown() override
    {
        LogStop(std::chrono::seconds(5));
        std::error_code ec;
        std::filesystem::remove_all(g_root, ec);
    }
};

[[maybe_unused]] auto* g_env = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

}  // namespace

std::string PrintLogText()
{
    // Written at once from here on: stop the queue so that what was queued reaches its file.
    LogStop(std::chrono::seconds(5));
    std::string all;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(g_root, ec)) {
        if (e.is_regular_file() && e.path().parent_path().filename() == "PRINT") {
            std::ifstream in(e.path(), std::ios::binary);
            all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    return all;
}
