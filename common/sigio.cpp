// Signal-driven input: a descriptor whose readiness is signalled by a real-time signal
// (F_SETSIG), the SIGIO handler that reports an overflow of the real-time signal queue, and a
// SIGINT handler that closes one descriptor and ends the process. The handlers write with
// write(2) only: a handler that took the log's lock could wait for ever on the thread it
// interrupted.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "utils.h"

int sockfd = -1;

namespace {

std::atomic<unsigned long> g_nSigioOverflow{0};

void WriteOut(const char* pszText, size_t nLen)
{
    while (nLen > 0) {
        ssize_t n = write(STDOUT_FILENO, pszText, nLen);
        if (n <= 0)
            return;
        pszText += n;
        nLen -= static_cast<size_t>(n);
    }
}

}  // namespace

void do_sigio(int)
{
    static const char kText[] = "SIGIO : RTS signal queue overflow\n";
    g_nSigioOverflow.fetch_add(1);
    WriteOut(kText, sizeof kText - 1);
}

unsigned long SigioOverflowCount()
{
    return g_nSigioOverflow.load();
}

void init_signal_handler()
{
    struct sigaction sa {};
    sa.sa_handler = do_sigio;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGIO, &sa, nullptr) != 0) {
        perror("sigaction SIGIO ");
        exit(1);
    }
}

int setup_sigio(int fd, int nSig, pid_t pid)
{
    return CatchAll(__func__, [&] {
        const int nFlags = fcntl(fd, F_GETFL);
        if (nFlags < 0 || fcntl(fd, F_SETFL, nFlags | O_NONBLOCK | O_ASYNC) < 0) {
            perror("fcntl NONBLOCK ");
            return -1;
        }
        if (fcntl(fd, F_SETSIG, nSig) < 0) {
            perror("fcntl SETSIG ");
            return -1;
        }
        if (fcntl(fd, F_SETOWN, pid) < 0) {
            perror("fcntl SETOWN ");
            return -1;
        }
        return 0;
    });
}

void sig_int(int)
{
    static const char kText[] = "Bye!!\n";
    WriteOut(kText, sizeof kText - 1);
    if (sockfd >= 0)
        close(sockfd);
    _exit(0);
}
