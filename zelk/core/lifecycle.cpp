// How ZELK's threads run and how the process ends: the stop request its workers watch, the
// thread table the program registers, the SIGINT thread, the pid file, exit_program,
// ExitProgram and the one-second trace heartbeat.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core_internal.h"
#include "logging.h"

namespace {

std::mutex g_StopLock;
std::condition_variable g_StopCv;
std::atomic<bool> g_bStop{false};

// The registered thread table and which rows were started.
std::mutex g_TableLock;
const TThreadRow* g_pRows = nullptr;
size_t g_nRows = 0;
const int* g_pJoinOrder = nullptr;
size_t g_nJoin = 0;
bool g_bStarted[64];

std::atomic<bool> g_bEnding{false};

const TThreadRow* FindRow(int nRow, size_t* pIndex)
{
    for (size_t i = 0; i < g_nRows; ++i) {
        if (g_pRows[i].nRow == nRow) {
            if (pIndex)
                *pIndex = i;
            return &g_pRows[i];
        }
    }
    return nullptr;
}

// The second caller of an end path waits for the first to end the process.
void ClaimEnding()
{
    if (g_bEnding.exchange(true))
        for (;;)
            pause();
}

}  // namespace

// ---------------------------------------------------------------- stop request

bool ZelkStopRequested()
{
    return g_bStop.load();
}

void ZelkRequestStop()
{
    {
        std::lock_guard<std::mutex> lock(g_StopLock);
        g_bStop = true;
    }
    g_StopCv.notify_all();
}

void ZelkResetStopForTest()
{
    std::lock_guard<std::mutex> lock(g_StopLock);
    g_bStop = false;
}

bool ZelkSleepMs(long ms)
{
    std::unique_lock<std::mutex> lock(g_StopLock);
    return !g_StopCv.wait_for(lock, std::chrono::milliseconds(ms), [] { return g_bStop.load(); });
}

// ---------------------------------------------------------------- thread table

void ZelkSetThreadTable(const TThreadRow* pRows, size_t nRows, const int* pJoinOrder, size_t nJoin)
{
    std::lock_guard<std::mutex> lock(g_TableLock);
    g_pRows = pRows;
    g_nRows = nRows < sizeof g_bStarted ? nRows : sizeof g_bStarted;
    g_pJoinOrder = pJoinOrder;
    g_nJoin = nJoin;
    memset(g_bStarted, 0, sizeof g_bStarted);
}

void ZelkStartThreads(int nFirst, int nLast)
{
    std::lock_guard<std::mutex> lock(g_TableLock);
    for (size_t i = 0; i < g_nRows; ++i) {
        const TThreadRow& row = g_pRows[i];
        if (row.nRow < nFirst || row.nRow > nLast || g_bStarted[i])
            continue;
        if (row.bKeepAliveOnly && !KeepAliveIsOn())
            continue;
        if (ZelkStopRequested())
            return;  // the process is ending: start nothing more
        if (pthread_create(row.pHandle, nullptr, row.pfnThread, nullptr) != 0) {
            LogPrintf(2, "PRINT", __func__, __LINE__, "%s", row.szCreateFail);
            LogStop(std::chrono::milliseconds(1000));
            abort();
        }
        g_bStarted[i] = true;
    }
}

bool ZelkStopThreads(std::chrono::milliseconds bound)
{
    ZelkRequestStop();
    std::lock_guard<std::mutex> lock(g_TableLock);
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    long long ns = deadline.tv_nsec + static_cast<long long>(bound.count() % 1000) * 1000000LL;
    deadline.tv_sec += bound.count() / 1000 + ns / 1000000000LL;
    deadline.tv_nsec = ns % 1000000000LL;

    bool bAllEnded = true;
    for (size_t j = 0; j < g_nJoin; ++j) {
        size_t i = 0;
        const TThreadRow* row = FindRow(g_pJoinOrder[j], &i);
        if (!row || !g_bStarted[i])
            continue;
        int rc = pthread_clockjoin_np(*row->pHandle, nullptr, CLOCK_MONOTONIC, &deadline);
        if (rc != 0) {
            // A thread still busy (a statement on a hung server) is left to the end of the process.
            if (row->szJoinFail && row->szJoinFail[0])
                LogPrintf(2, "PRINT", __func__, __LINE__, "%s", row->szJoinFail);
            bAllEnded = false;
        }
        g_bStarted[i] = false;
    }
    return bAllEnded;
}

// ---------------------------------------------------------------- ending the process

void ZelkTerminate(int nStatus)
{
    LogStop(STOP_BOUND);
    fflush(stdout);
    fflush(stderr);
    _exit(nStatus);
}

void ZelkRethrow(const char* func)
{
    LogTrace("TRACE", "%s: catch(...)", func);
    throw std::runtime_error(std::string(func) + ": Exception");
}

void exit_program(int sig)
{
    (void)sig;
    ClaimEnding();
    LogTrace("TRACE", "%s", __func__);
    MakeLogDB(9999, "", "APP EXIT");
    LogPrintf(2, "PRINT", __func__, __LINE__, "BYE...");
    // The SQL and event-log workers write what is queued before they end.
    ZelkStopThreads(STOP_BOUND);
    DrainRingsAfterWorkers();
    ZelkTerminate(0);
}

void ExitProgram(int nWaitSec)
{
    ClaimEnding();
    LogTrace("TRACE", "%s", __func__);
    if (nWaitSec < 0 || nWaitSec > 60)
        nWaitSec = 60;
    for (int i = 0; i < nWaitSec; ++i)
        sleep(1);
    ZelkTerminate(1);
}

void* TraceLogCheckThread(void*)
{
    LogPrintf(2, "PRINT", __func__, __LINE__, "Start");
    while (ZelkSleepMs(1000))
        LogTrace("TRACE_THREAD", "%s", __func__);
    return nullptr;
}

void* RegistarThread(void*)
{
    return nullptr;
}

void* TestThread(void*)
{
    do
        LogPrintf(2, "PRINT", __func__, __LINE__, "Test Print");
    while (ZelkSleepMs(3000));
    return nullptr;
}

void TestFunc(void* (*pfnRoutine)(void*))
{
    pthread_t regthread;
    if (pthread_create(&regthread, nullptr, pfnRoutine ? pfnRoutine : RegistarThread, nullptr) != 0) {
        LogPrintf(2, "PRINT", __func__, __LINE__, "Error Creating RE-REGISTAR Check Thread!...");
        LogStop(std::chrono::milliseconds(1000));
        abort();
    }
    if (pthread_join(regthread, nullptr) != 0) {
        LogPrintf(2, "PRINT", __func__, __LINE__, "Error Join RegistarThread Thread!...");
        LogStop(std::chrono::milliseconds(1000));
        abort();
    }
}

// ---------------------------------------------------------------- pid file and SIGINT

bool WritePidFile(const char* pszPath)
{
    // Written beside the file and renamed over it, so the watchdog never reads a partial file.
    std::string stTemp = std::string(pszPath) + ".tmp";
    int fd = open(stTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    char szPid[32];
    int n = snprintf(szPid, sizeof szPid, "%d", static_cast<int>(getpid()));
    bool ok = write(fd, szPid, n) == n && fchmod(fd, 0644) == 0;
    ok = (close(fd) == 0) && ok;
    if (!ok || rename(stTemp.c_str(), pszPath) != 0) {
        unlink(stTemp.c_str());
        return false;
    }
    return true;
}

static void* SigintThread(void*)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0 && sig == SIGINT)
            exit_program(sig);
    }
    return nullptr;
}

bool InstallSigintThread()
{
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    // Started with SIGINT blocked (the process manager blocks every signal): it stays blocked.
    if (sigismember(&old, SIGINT))
        return false;
    signal(SIGINT, SIG_DFL);  // an ignored SIGINT inherited from a shell would be dropped
    pthread_t tid;
    if (pthread_create(&tid, nullptr, SigintThread, nullptr) != 0) {
        LogPrintf(2, "PRINT", __func__, __LINE__, "Error Creating SIGINT Thread!...");
        abort();
    }
    pthread_detach(tid);
    return true;
}
