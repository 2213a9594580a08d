// The exit routine and the CTRL+C handler, each run in a child process whose standard output
// goes into a pipe.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FileRelay.h"
#include "relaystart.h"

namespace {

struct TChildEnd {
    std::string stOut;
    int nStatus = -1;
};

// Runs fnBody in a child with its standard output into a pipe (fully buffered, as for the
// daemon); fnParent runs in the parent once the child has written "ready\n" through nReadyFd.
TChildEnd RunChild(const std::function<void(int nReadyFd)>& fnBody, const std::function<void(pid_t)>& fnParent = {})
{
    int fdOut[2];
    int fdReady[2];
    EXPECT_EQ(pipe(fdOut), 0);
    EXPECT_EQ(pipe(fdReady), 0);
    fflush(nullptr);
    pid_t nPid = fork();
    if (nPid == 0) {
        dup2(fdOut[1], STDOUT_FILENO);
        close(fdOut[0]);
        close(fdReady[0]);
        fnBody(fdReady[1]);
        _exit(99);  // the body must end the process itself
    }
    close(fdOut[1]);
    close(fdReady[1]);
    if (fnParent) {
        char c;
        EXPECT_EQ(read(fdReady[0], &c, 1), 1);
        fnParent(nPid);
    }
    close(fdReady[0]);
    TChildEnd end;
    char sz[256];
    struct pollfd p = {fdOut[0], POLLIN, 0};
    while (poll(&p, 1, 10000) > 0) {
        ssize_t n = read(fdOut[0], sz, sizeof sz);
        if (n <= 0)
            break;
        end.stOut.append(sz, static_cast<size_t>(n));
    }
    close(fdOut[0]);
    waitpid(nPid, &end.nStatus, 0);
    return end;
}

}  // namespace

TEST(RelayExit, GoodByeLineAfterWhatWasPrintedAndStatusZero)
{
    const struct {
        const char* pszText;
        const char* pszEarlier;
        const char* pszExpected;
    } tCases[] = {
        {"fork fail", "", "Good Bye!!! [fork fail]\n"},
        {"setsid fail", "banner\n", "banner\nGood Bye!!! [setsid fail]\n"},
        {nullptr, "Error! Log queue start fail\n", "Error! Log queue start fail\nGood Bye!!! \n"},
    };
    for (const auto& c : tCases) {
        TChildEnd end = RunChild([&](int) {
            setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
            printf("%s", c.pszEarlier);
            ExitProgram(c.pszText);
        });
        EXPECT_EQ(end.stOut, c.pszExpected);
        EXPECT_TRUE(WIFEXITED(end.nStatus) && WEXITSTATUS(end.nStatus) == 0) << end.nStatus;
    }
}

TEST(RelayExit, CtrlCHandlerEndsThroughTheExitRoutine)
{
    TChildEnd end = RunChild(
        [](int nReadyFd) {
            // SIGINT stays blocked from before "ready" until sigsuspend takes it: under
            // ThreadSanitizer a SIGINT that came just before pause() was at times never
            // handled, and the child waited for ever.
            sigset_t sigint, waitMask;
            sigemptyset(&sigint);
            sigaddset(&sigint, SIGINT);
            sigprocmask(SIG_BLOCK, &sigint, &waitMask);
            sigdelset(&waitMask, SIGINT);
            struct sigaction sa;
            memset(&sa, 0, sizeof sa);
            sa.sa_handler = SignalHandler;
            sigemptyset(&sa.sa_mask);
            sigaction(SIGINT, &sa, nullptr);
            (void)!write(nReadyFd, "r", 1);
            for (;;)
                sigsuspend(&waitMask);
        },
        [](pid_t nPid) { kill(nPid, SIGINT); });
    EXPECT_EQ(end.stOut, "Catch CTRL+C signal\nGood Bye!!! [SignalHandler]\n");
    EXPECT_TRUE(WIFEXITED(end.nStatus) && WEXITSTATUS(end.nStatus) == 0) << end.nStatus;
}
