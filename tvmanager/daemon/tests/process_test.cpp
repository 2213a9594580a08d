// The main process's signal installation and the rule that a worker is signalled only while it
// is a live child of this daemon's main process, never a process that took over its pid.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process.h"

namespace {

volatile sig_atomic_t g_nCaught = 0;
void Catch(int nSignal)
{
    g_nCaught = nSignal;
}

// A process named pszName that waits with every signal at its default action. As a
// grandchild its parent is a helper child, not this process. Its pid, after it has its name.
struct SWaiter {
    pid_t nPid = -1;
    pid_t nHelper = -1;  // the grandchild's parent

    void Start(const char* pszName, bool bGrandchild)
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        auto wait_named = [&] {
            sigset_t tNone;
            sigemptyset(&tNone);
            sigprocmask(SIG_SETMASK, &tNone, nullptr);
            signal(SIGUSR1, SIG_DFL);
            signal(SIGTERM, SIG_DFL);
            prctl(PR_SET_NAME, pszName);
            pid_t nSelf = getpid();
            (void)!write(fds[1], &nSelf, sizeof nSelf);
            for (;;)
                pause();
        };
        pid_t nChild = fork();
        ASSERT_GE(nChild, 0);
        if (nChild == 0) {
            if (!bGrandchild)
                wait_named();
            if (fork() == 0)
                wait_named();
            for (;;)
                pause();
        }
        (bGrandchild ? nHelper : nPid) = nChild;
        pid_t nNamed = -1;
        ASSERT_EQ(read(fds[0], &nNamed, sizeof nNamed), static_cast<ssize_t>(sizeof nNamed));
        close(fds[0]);
        close(fds[1]);
        nPid = nNamed;
    }

    // True when the process still runs (neither ended nor killed by a signal).
    bool Alive() const
    {
        char sz[64];
        snprintf(sz, sizeof sz, "/proc/%d/stat", nPid);
        FILE* fp = fopen(sz, "r");
        if (!fp)
            return false;
        char szStat[512] = {};
        (void)!fread(szStat, 1, sizeof szStat - 1, fp);
        fclose(fp);
        const char* p = strrchr(szStat, ')');
        return p && p[1] == ' ' && p[2] != 'Z';
    }

    void Stop()
    {
        for (pid_t n : {nPid, nHelper}) {
            if (n > 0)
                kill(n, SIGKILL);
        }
        if (nHelper > 0)
            waitpid(nHelper, nullptr, 0);
        else if (nPid > 0)
            waitpid(nPid, nullptr, 0);
        nPid = nHelper = -1;
    }
};

// Waits for an own child to end: its wait status, or -1.
int Ended(pid_t nPid)
{
    for (int i = 0; i < 500; ++i) {
        int nStatus = 0;
        if (waitpid(nPid, &nStatus, WNOHANG) == nPid)
            return nStatus;
        usleep(10000);
    }
    return -1;
}

}  // namespace

TEST(TvProcessModel, SetSignalRestartsInterruptedCallsExceptForTheAlarm)
{
    const struct {
        int nSignal;
        bool bRestart;
    } tCases[] = {{SIGTERM, true}, {SIGCHLD, true}, {SIGUSR1, true}, {SIGALRM, false}};
    for (const auto& c : tCases) {
        ASSERT_EQ(SetSignal(c.nSignal, Catch), 0) << c.nSignal;
        struct sigaction sa;
        ASSERT_EQ(sigaction(c.nSignal, nullptr, &sa), 0);
        EXPECT_EQ(sa.sa_handler, Catch);
        EXPECT_EQ((sa.sa_flags & SA_RESTART) != 0, c.bRestart) << c.nSignal;
        sigset_t tEmpty;
        sigemptyset(&tEmpty);
        for (int n = 1; n < NSIG; ++n)
            EXPECT_EQ(sigismember(&sa.sa_mask, n), 0) << c.nSignal << " masks " << n;

        // A read on an empty pipe: the signal arrives after 50 ms, a byte after 400 ms. A
        // restarted read gets the byte; an interrupted one returns at the signal.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        g_nCaught = 0;
        pthread_t tReader = pthread_self();
        std::thread tPoker([&] {
            usleep(50000);
            pthread_kill(tReader, c.nSignal);
            usleep(350000);
            (void)!write(fds[1], "x", 1);
        });
        char ch;
        ssize_t n = read(fds[0], &ch, 1);
        int nError = errno;
        tPoker.join();
        EXPECT_EQ(g_nCaught, c.nSignal);
        if (c.bRestart) {
            EXPECT_EQ(n, 1) << c.nSignal;
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(nError, EINTR);
        }
        close(fds[0]);
        close(fds[1]);
        signal(c.nSignal, SIG_DFL);
    }
    EXPECT_EQ(SetSignal(SIGKILL, Catch), -1);
    EXPECT_EQ(SetSignal(0, Catch), -1);
}

TEST(TvProcessModel, OnlyALiveChildOfTheMainProcessIsSignalled)
{
    // Each waiter dies of SIGUSR1 if it gets it (default action).
    const struct {
        const char* pszCase;
        const char* pszName;
        bool bGrandchild;
        bool bOwnMain;  // the main pid given is this process
        bool bSignalled;
    } tCases[] = {
        {"worker", "tvdaemon", false, true, true},
        {"pid reused by a process of another parent", "tvdaemon", true, true, false},
        {"pid reused by another program", "sleeper", false, true, false},
        {"child of another main process", "tvdaemon", false, false, false},
    };
    for (const auto& c : tCases) {
        SWaiter w;
        w.Start(c.pszName, c.bGrandchild);
        ASSERT_TRUE(w.Alive()) << c.pszCase;
        pid_t nMain = c.bOwnMain ? getpid() : (w.nHelper > 0 ? w.nHelper : 1);
        EXPECT_EQ(SignalWorkerProcess(w.nPid, nMain, SIGUSR1), c.bSignalled ? 0 : -1) << c.pszCase;
        if (c.bSignalled) {
            int nStatus = Ended(w.nPid);
            EXPECT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGUSR1) << c.pszCase << " " << nStatus;
            w.nPid = -1;
        } else {
            usleep(100000);
            EXPECT_TRUE(w.Alive()) << c.pszCase;
        }
        w.Stop();
    }

    // An ended worker, collected or not, and pids that name nothing.
    pid_t nEnded = fork();
    if (nEnded == 0) {
        prctl(PR_SET_NAME, "tvdaemon");
        _exit(0);
    }
    ASSERT_GT(nEnded, 0);
    siginfo_t tInfo = {};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(nEnded), &tInfo, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(SignalWorkerProcess(nEnded, getpid(), SIGUSR1), -1);
    waitpid(nEnded, nullptr, 0);
    EXPECT_EQ(SignalWorkerProcess(nEnded, getpid(), SIGUSR1), -1);
    EXPECT_EQ(SignalWorkerProcess(0, getpid(), SIGUSR1), -1);
    EXPECT_EQ(SignalWorkerProcess(-1, getpid(), SIGUSR1), -1);
}

TEST(TvProcessModel, ACollectedSlotIsNeverSignalled)
{
    static const int s_nTables = CreateSharedTables();
    ASSERT_EQ(s_nTables, 0);
    ASSERT_EQ(MainProcessId(), getpid());  // no worker created: this is the main process
    for (uint32_t nState : {PROCESS_STATE_COLLECTED, 0u}) {
        SWaiter w;
        w.Start("tvdaemon", false);
        guShMemory[EXECUTER].pid = w.nPid;
        guShMemory[EXECUTER].state = nState;
        bool bLive = nState != PROCESS_STATE_COLLECTED;
        EXPECT_EQ(SignalWorker(EXECUTER, SIGUSR1), bLive ? 0 : -1) << nState;
        if (bLive) {
            int nStatus = Ended(w.nPid);
            EXPECT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGUSR1) << nStatus;
            w.nPid = -1;
        } else {
            usleep(100000);
            EXPECT_TRUE(w.Alive());
        }
        w.Stop();
    }
    guShMemory[EXECUTER] = SProcess{};
}
