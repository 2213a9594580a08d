// Runs a piece of a test in a forked child inside a fresh network namespace (root only), so
// the host's own addresses are under the test's control. The child's standard output is
// returned; "#skip" when no namespace could be made.
#pragma once

#include <cstring>
#include <functional>
#include <string>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

inline std::string RunInNetns(const char* pszAddress, const std::function<void()>& fn)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "#skip";
    fflush(nullptr);
    pid_t nPid = fork();
    if (nPid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        if (unshare(CLONE_NEWNET) != 0) {
            fputs("#skip", stdout);
            fflush(stdout);
            _exit(0);
        }
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        struct ifreq ifr = {};
        strcpy(ifr.ifr_name, "lo");
        ioctl(s, SIOCGIFFLAGS, &ifr);
        ifr.ifr_flags |= IFF_UP;
        ioctl(s, SIOCSIFFLAGS, &ifr);
        if (pszAddress) {
            struct ifreq ifa = {};
            strcpy(ifa.ifr_name, "lo:1");
            auto* sin = reinterpret_cast<struct sockaddr_in*>(&ifa.ifr_addr);
            sin->sin_family = AF_INET;
            inet_pton(AF_INET, pszAddress, &sin->sin_addr);
            ioctl(s, SIOCSIFADDR, &ifa);
        }
        close(s);
        fn();
        fflush(stdout);
        _exit(0);
    }
    close(fds[1]);
    std::string strOut;
    char szBuf[512];
    ssize_t n;
    while ((n = read(fds[0], szBuf, sizeof szBuf)) > 0)
        strOut.append(szBuf, static_cast<size_t>(n));
    close(fds[0]);
    int nStatus;
    waitpid(nPid, &nStatus, 0);
    return strOut;
}
