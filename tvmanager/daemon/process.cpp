#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "paths.h"
#include "tvlog.h"
#include "tvutil.h"
#include "workerloop.h"

const char g_strScheduler[] = "SCHEDULER";
const char g_strExecuter[] = "EXECUTER";
const char g_strMonitor[] = "MONITOR";
const char g_strListener[] = "LISTENER";
const char g_strServiceFst[] = "FSTSERVICE";
const char g_strServiceSnd[] = "SNDSERVICE";
const char* const g_strConfFile = PATH_TVDAEMON_CONF;
const char* const g_strFaultCode = PATH_FAULTCODE_CONF;
const char* const g_strLogFile = PATH_TVDAEMON_LOG_PREFIX;
const char* const g_strExecDirectory = PATH_BIN_DIR;
const char* const g_strPidDirectory = PATH_PID_DIR;
const char g_strDaemonFile[] = "tvdaemon";
const char g_strMainTarget[] = "TVDAEMON";

CNSharedMemory<SProcess> guShMemory(0, IPC_PRIVATE, 0600);
CNSharedMemory<SExecuterBuffer> guShExecuter(0, IPC_PRIVATE, 0600);
int gnShmID = -1;
int gnExecShmID = -1;

namespace {

template <typename T>
int CreateTable(CNSharedMemory<T>& uTable, int nCapacity, int& nID)
{
    nID = uTable.GetMemory(nCapacity);
    if (nID < 0 || uTable.AttachMemory(nID) < 0) {
        LogFile(g_strLogFile, g_strMainTarget, "GetSharedMemory Error");
        return -1;
    }
    // Marked at once: the segment then goes with the last process, even a killed one.
    uTable.RemoveMemory();
    uTable.ResetMemory();
    return 0;
}

// Parent and child both fill the slot with the same bytes, while the parent may already be
// reading it for the pid file: the name is copied whole (formatting into the slot would
// empty it for a moment).
void FillSlot(EProcess eSlot, const char* pszName, pid_t nPid)
{
    SProcess& tSlot = guShMemory[eSlot];
    char szName[sizeof tSlot.name] = {};
    snprintf(szName, sizeof szName, "%s", pszName);
    memcpy(tSlot.name, szName, sizeof szName);
    tSlot.pid = nPid;
}

pid_t s_nMainPid = 0;  // set before the first fork, so every worker knows it

int CreateWorker(EProcess eSlot, const char* pszName, int (*pfnBody)())
{
    if (s_nMainPid == 0)
        s_nMainPid = getpid();
    fflush(nullptr);  // nothing buffered may be written twice
    pid_t nPid = fork();
    if (nPid < 0)
        return -1;
    if (nPid == 0) {
        FillSlot(eSlot, pszName, getpid());
        pfnBody();
        EndProcess(0);
    }
    // The parent fills the slot as well, so it never holds pid 0 while the worker starts.
    FillSlot(eSlot, pszName, nPid);
    return 0;
}

}  // namespace

void WaitWithDefaultSignals()
{
    sigset_t tNone;
    sigemptyset(&tNone);
    sigprocmask(SIG_SETMASK, &tNone, nullptr);
    for (;;)
        pause();
}

void EndProcess(int nStatus)
{
    fflush(nullptr);
    CloseLogConnections();
    _exit(nStatus);
}

int CreateSharedTables()
{
    if (CreateTable(guShMemory, PROCESS_TABLE_SIZE, gnShmID) != 0)
        return -1;
    return CreateTable(guShExecuter, EXECUTER_TABLE_SIZE, gnExecShmID);
}

int CreateProcessScheduler()
{
    return CreateWorker(SCHEDULER, g_strScheduler, ProcessScheduler);
}

int CreateProcessExecuter()
{
    return CreateWorker(EXECUTER, g_strExecuter, ProcessExecuter);
}

int CreateProcessMonitor()
{
    return CreateWorker(MONITOR, g_strMonitor, ProcessMonitor);
}

int CreateProcessClientListener()
{
    return CreateWorker(LISTENER, g_strListener, ProcessClientListener);
}

int fncWritePid(pid_t nMainPid)
{
    std::string strLines;
    for (int i = 0; i < WORKER_COUNT; ++i) {
        const SProcess& tSlot = guShMemory[i];
        strLines += FormatString("%.*s=%d\n", static_cast<int>(sizeof tSlot.name), tSlot.name, tSlot.pid);
    }
    strLines += FormatString("%s=%d\n", g_strMainTarget, nMainPid);

    std::string strFile = std::string(g_strPidDirectory) + g_strDaemonFile + ".pid";
    std::string strTemp = strFile + ".tmp";
    bool bOk = false;
    int fd = open(strTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        bOk = write(fd, strLines.data(), strLines.size()) == static_cast<ssize_t>(strLines.size());
        bOk = close(fd) == 0 && bOk;
        bOk = bOk && rename(strTemp.c_str(), strFile.c_str()) == 0;
        if (!bOk)
            unlink(strTemp.c_str());
    }
    if (bOk)
        return 0;
    for (int i = 0; i < WORKER_COUNT; ++i) {
        const SProcess& tSlot = guShMemory[i];
        std::string strName(tSlot.name, strnlen(tSlot.name, sizeof tSlot.name));
        LogFile(g_strLogFile, strName.c_str(),
                FormatString("tvdaemon.pid file open failure. %s =%d", strName.c_str(), tSlot.pid).c_str());
    }
    LogFile(g_strLogFile, g_strMainTarget,
            FormatString("tvdaemon.pid file open failure. %s =%d", g_strMainTarget, nMainPid).c_str());
    return -1;
}

int fncInitializeDaemon()
{
    fflush(nullptr);
    pid_t nPid = fork();
    if (nPid < 0)
        return -1;
    if (nPid > 0)
        _exit(0);
    setsid();
    if (chdir("/") != 0) {
        // "/" always exists; nothing depends on the working directory
    }
    umask(0);
    return 0;
}

int fncSetSignalMask()
{
    return fncBlockAllSignals();
}

int SetSignal(int nSignal, void (*pfnHandler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = pfnHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = nSignal == SIGALRM ? 0 : SA_RESTART;
    return sigaction(nSignal, &sa, nullptr) == 0 ? 0 : -1;
}

namespace {
// The system calls themselves: some glibc 2.36 headers declare the wrappers without C linkage,
// so a C++ caller of <sys/pidfd.h> would not link against them.
int OpenPidFd(pid_t nPid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, nPid, 0));
}

int SendSignalToPidFd(int nPidFd, int nSignal)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, nPidFd, nSignal, nullptr, 0));
}
}  // namespace

pid_t MainProcessId()
{
    // Before the first worker exists this process is the main process.
    return s_nMainPid != 0 ? s_nMainPid : getpid();
}

int SignalWorkerProcess(pid_t nPid, pid_t nMainPid, int nSignal)
{
    if (nPid <= 0 || nMainPid <= 0)
        return -1;
    // The process is held first and checked afterwards: the signal then reaches the process
    // that passed the check or none at all, even if the pid is reused in between.
    int nPidFd = OpenPidFd(nPid);
    if (nPidFd < 0)
        return -1;
    std::string strComm;
    char cState = 0;
    int nParent = 0;
    bool bWorker = ReadProcessStat(nPid, strComm, cState, &nParent) && cState != 'Z' && cState != 'X' &&
                   cState != 'x' && nParent == nMainPid && strComm == g_strDaemonFile;
    bool bSent = bWorker && SendSignalToPidFd(nPidFd, nSignal) == 0;
    close(nPidFd);
    return bSent ? 0 : -1;
}

int SignalWorker(EProcess eSlot, int nSignal)
{
    const SProcess& tSlot = guShMemory[eSlot];
    if (tSlot.state == PROCESS_STATE_COLLECTED)
        return -1;
    return SignalWorkerProcess(tSlot.pid, MainProcessId(), nSignal);
}

// ------------------------------------------------------------------ main process signals

int m_nMainLoop = 1;

namespace {

int s_nProcessCount = WORKER_COUNT;  // workers still alive
int s_nDeathFlag = 0;                // a worker ended while no stop was in progress
int s_nStopFlag = 0;                 // a stop cascade is in progress
pid_t s_nLastPid = 0;                // the last collected pid

// Signals the first worker still alive; only one per call.
void StopNextWorker()
{
    for (int i = 0; i < WORKER_COUNT; ++i) {
        const SProcess& tSlot = guShMemory[i];
        if (tSlot.pid <= 0 || tSlot.pid == s_nLastPid || tSlot.state == PROCESS_STATE_COLLECTED)
            continue;
        kill(tSlot.pid, SIGTERM);
        return;
    }
}

}  // namespace

void MainSignalHandler(int nSignal)
{
    if (nSignal == SIGTERM) {
        if (s_nProcessCount > WORKER_COUNT - 1 || s_nDeathFlag)
            s_nStopFlag = 1;
        StopNextWorker();
    } else if (nSignal == SIGCHLD) {
        bool bCollected = false;
        for (;;) {
            int nStatus = 0;
            pid_t nPid = waitpid(-1, &nStatus, WNOHANG);
            if (nPid <= 0)
                break;
            bCollected = true;
            s_nLastPid = nPid;
            --s_nProcessCount;
            LogFile(g_strLogFile, g_strMainTarget,
                    FormatString("[%d Process] is terminated. status = %X, %d processes reamin", nPid, nStatus,
                                 s_nProcessCount)
                        .c_str());
            for (int i = 0; i < WORKER_COUNT; ++i) {
                if (guShMemory[i].pid == nPid)
                    guShMemory[i].state = PROCESS_STATE_COLLECTED;
            }
            if (!s_nStopFlag)
                s_nDeathFlag = 1;
        }
        // One stop step per wake-up: the next worker still alive.
        if (bCollected && s_nStopFlag)
            MainSignalHandler(SIGTERM);
    }
    if (s_nProcessCount < 1)
        m_nMainLoop = 0;
}
