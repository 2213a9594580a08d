// The four worker bodies. Each blocks every signal, waits for its own through a
// CWorkerLoop, logs its start and ends on SIGTERM. Their duties (backup schedule, job
// start, watchdog and system check, TCP listener) are not built yet; they attach to the
// same loop as timers, signal handlers and descriptors.
#include <cstdio>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "process.h"
#include "tvlog.h"
#include "tvutil.h"
#include "workerloop.h"

namespace {

void Log(const char* pszTarget, const char* pszMessage)
{
    LogFile(g_strLogFile, pszTarget, pszMessage);
}

void Print(const char* pszText)
{
    fputs(pszText, stdout);
    fflush(stdout);
}

// A worker whose loop cannot be set up keeps the default signal actions, so SIGTERM still
// ends it and the main process collects it.
[[noreturn]] void WaitWithDefaultSignals()
{
    sigset_t tNone;
    sigemptyset(&tNone);
    sigprocmask(SIG_SETMASK, &tNone, nullptr);
    for (;;)
        pause();
}

}  // namespace

int ProcessScheduler()
{
    CWorkerLoop uLoop;
    if (uLoop.Open({SIGTERM}) != 0)
        WaitWithDefaultSignals();
    uLoop.OnSignal(SIGTERM, [&](const signalfd_siginfo&) {
        Log(g_strScheduler, "ProcessScheduler : SIGTERM");
        uLoop.Stop();
    });
    Log(g_strScheduler, "Scheduler started");
    uLoop.Run();
    Print("\nScheduler is terminated");
    Log(g_strScheduler, "Scheduler is terminated");
    return 0;
}

int ProcessExecuter()
{
    CWorkerLoop uLoop;
    if (uLoop.Open({SIGTERM, SIGCHLD}) != 0)
        WaitWithDefaultSignals();
    uLoop.OnSignal(SIGTERM, [&](const signalfd_siginfo&) {
        uLoop.Stop();
        Log(g_strExecuter, "ProcessExecuter : SIGTERM");
    });
    uLoop.OnSignal(SIGCHLD, [](const signalfd_siginfo&) {
        // Every ended job process, however many ended since the last wake-up.
        int nStatus = 0;
        pid_t nPid;
        while ((nPid = waitpid(-1, &nStatus, WNOHANG)) > 0)
            Log(g_strExecuter, FormatString("pid = %d, status = %d", nPid, nStatus).c_str());
    });
    Log(g_strExecuter, "Executer started");
    uLoop.Run();
    Print("\nExecuter is terminated");
    Log(g_strExecuter, "Executer is terminated");
    return 0;
}

int ProcessMonitor()
{
    CWorkerLoop uLoop;
    if (uLoop.Open({SIGTERM}) != 0)
        WaitWithDefaultSignals();
    uLoop.OnSignal(SIGTERM, [&](const signalfd_siginfo&) {
        Log(g_strMonitor, "ProcessMonitor : SIGTERM");
        uLoop.Stop();
    });
    Log(g_strMonitor, "Monitor started");
    uLoop.Run();
    Print("\nMonitor is terminated");
    Log(g_strMonitor, "Monitor is terminated");
    return 0;
}

int ProcessClientListener()
{
    CWorkerLoop uLoop;
    if (uLoop.Open({SIGTERM, SIGCHLD}) != 0)
        WaitWithDefaultSignals();
    uLoop.OnSignal(SIGTERM, [&](const signalfd_siginfo&) {
        Log(g_strListener, "ProcessListener : SIGTERM");
        uLoop.Stop();
    });
    uLoop.OnSignal(SIGCHLD, [](const signalfd_siginfo&) { Log(g_strListener, "ProcessListener : SIGCHLD"); });
    Log(g_strListener, "Listener started");
    uLoop.Run();
    Print("\nListener is terminated");
    Log(g_strListener, "Listener is terminated");
    return 0;
}
