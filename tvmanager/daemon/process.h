// tvdaemon's process model: the worker slots, the two shared tables, worker creation, the
// pid file and the main process's signal handling.
#pragma once

#include <cstdint>
#include <ctime>

#include <sys/types.h>

#include "sharedmemory.h"

extern const char g_strScheduler[];  // "SCHEDULER"
extern const char g_strExecuter[];   // "EXECUTER"
extern const char g_strMonitor[];    // "MONITOR"
extern const char g_strListener[];   // "LISTENER"
extern const char g_strServiceFst[];
extern const char g_strServiceSnd[];
extern const char* const g_strConfFile;
extern const char* const g_strFaultCode;
extern const char* const g_strLogFile;        // prefix of the fall-back log files
extern const char* const g_strExecDirectory;
extern const char* const g_strPidDirectory;
extern const char g_strDaemonFile[];
extern const char g_strMainTarget[];     // "TVDAEMON": the main process's log target and pid-file name

// Slots of the process table.
enum EProcess { SCHEDULER = 0, EXECUTER = 1, MONITOR = 2, LISTENER = 3, SERVICEFST = 4, SERVICESND = 5 };

inline constexpr int WORKER_COUNT = 4;
inline constexpr int PROCESS_TABLE_SIZE = 10;
inline constexpr int EXECUTER_TABLE_SIZE = 400;
inline constexpr uint32_t PROCESS_STATE_COLLECTED = 8;  // the main process has collected its exit
inline constexpr uint32_t JOB_STATE_STARTED = 4;

struct SProcess {
    char name[20];
    pid_t pid;
    time_t time;     // reserved
    uint32_t state;  // 0 alive, PROCESS_STATE_COLLECTED once collected
};

struct SExecuterBuffer {
    char name[256];   // job program inside the program folder
    pid_t pid;        // written by the job process
    char first[256];  // source folder
    char second[256]; // destination folder
    char third[256];  // condition
    char fourth[10];  // job type
    uint32_t state;   // 0 enrolled, JOB_STATE_STARTED once the job process runs
};

extern CNSharedMemory<SProcess> guShMemory;
extern CNSharedMemory<SExecuterBuffer> guShExecuter;
extern int gnShmID;
extern int gnExecShmID;

// Creates, attaches, marks for removal and clears both tables: 0, or -1 after logging.
int CreateSharedTables();

// Fork one worker into its slot: 0 in the parent, -1 when the fork fails. The child runs
// the worker body and ends.
int CreateProcessScheduler();
int CreateProcessExecuter();
int CreateProcessMonitor();
int CreateProcessClientListener();

// Writes tvdaemon.pid: one "NAME=pid" line per worker in slot order, then the main
// process's own line, replacing the file in one rename. 0, or -1 after logging.
int fncWritePid(pid_t nMainPid);

// Forks into the background: the parent ends, the child starts a new session in "/".
int fncInitializeDaemon();

// Blocks every signal of the main process; its signals are read through a signalfd.
int fncSetSignalMask();

// Installs pfnHandler for nSignal with an empty handler mask; interrupted calls restart,
// except for SIGALRM, whose alarm is meant to interrupt a blocking call. 0, or -1 when
// sigaction fails.
int SetSignal(int nSignal, void (*pfnHandler)(int));

// The main process of this daemon (the parent of its workers).
pid_t MainProcessId();
// Sends nSignal to the worker of slot eSlot while it still runs: 0, or -1 when it has ended
// (collected, ended and not yet collected, or its pid now names another process).
int SignalWorker(EProcess eSlot, int nSignal);
// The same for a pid recorded as a worker of the main process nMainPid: the signal goes only
// to a live child of that process with the daemon's name, never to a process that took over
// a reused pid.
int SignalWorkerProcess(pid_t nPid, pid_t nMainPid, int nSignal);

// Handles one signal of the main process (SIGTERM: stop the next worker; SIGCHLD: collect
// every ended worker). Runs in the main loop, never in a signal handler.
void MainSignalHandler(int nSignal);
// Non-zero while the main loop runs.
extern int m_nMainLoop;

// A worker whose loop cannot be set up keeps the default signal actions, so SIGTERM still
// ends it and the main process collects it.
[[noreturn]] void WaitWithDefaultSignals();
// Ends a worker or any other forked process of the daemon: output flushed, the process's
// log connections closed, then _exit. The exit handlers of the program image (static
// destructors, library and tool hooks) belong to the main process and do not run here.
[[noreturn]] void EndProcess(int nStatus);

// The worker bodies.
int ProcessScheduler();
int ProcessExecuter();
int ProcessMonitor();
int ProcessClientListener();

// Each worker's signals: every signal of the process blocked and the ones the worker awaits
// read through its loop's signalfd (0, or -1 when that cannot be set up), and the handler
// the loop calls with each of them. The periodic alarms of the scheduler (10 s) and the
// monitor (3 s) are timers of the loop that reach their handlers as SIGALRM.
class CWorkerLoop;
int fncSetSignalMaskForSchduler(CWorkerLoop& uLoop);  // SIGTERM, SIGUSR1
int fncSetSignalMaskForExecuter(CWorkerLoop& uLoop);  // SIGTERM, SIGCHLD, SIGUSR1
int fncSetSignalMaskForMonitor(CWorkerLoop& uLoop);   // SIGTERM, SIGUSR1, SIGCHLD
int fncSetSignalMaskForListener(CWorkerLoop& uLoop);  // SIGTERM, SIGCHLD
void SchedulerSignalHandler(int nSignal);
void ExecuterSignalHandler(int nSignal);
void MonitorSignalHandler(int nSignal);
void ListenerHandler(int nSignal);
