// FileRelay: forks into the background, writes its pid file and runs the connection and
// worker threads until it is killed.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "FileRelay.h"
#include "paths.h"
#include "relayconfig.h"
#include "relaydb.h"
#include "relaylog.h"
#include "relaystart.h"
#include "worker.h"

namespace {

// Puts the title between two lines of 72 '=' signs; the format must take the build date and then
// the build time as its two %s, and callers end it with a newline so the second rule starts on its
// own line.
std::string Banner(const char* pszTitleFormat)
{
    char szTitle[256];
    snprintf(szTitle, sizeof szTitle, pszTitleFormat, __DATE__, __TIME__);
    const std::string stLine(72, '=');
    return "\n\n" + stLine + "\n" + szTitle + stLine;
}

// Writes the decimal pid, with no line end, over the pid file; a failure is only logged and
// start-up goes on.
void WritePidFile()
{
    char szPid[32];
    snprintf(szPid, sizeof szPid, "%d", static_cast<int>(getpid()));
    LogPrintf(LOG_KIND_PRINT, "PID = [%s]", szPid);
    FILE* fp = fopen(PATH_FILERELAY_PID, "wb");
    if (!fp) {
        LogPrintf(LOG_KIND_PRINT, "Error! PID file write fail. File[%s] Msg[%s]", PATH_FILERELAY_PID, strerror(errno));
        return;
    }
    fputs(szPid, fp);
    fclose(fp);
}

// Names the statement queue and keeps its own log quiet; it reads GConfig.szLogFolder, so it must
// run after Sonmar_SetLogConfig. Start's result decides whether the process goes on.
bool StartDBExecQueue()
{
    GDBExecQueue.SetQueueName("DBExecQueue");
    GDBExecQueue.SetLogFilePath(GConfig.szLogFolder);
    GDBExecQueue.SetLogFileName("DBExecQueue");
    GDBExecQueue.SetLogConsolePrint(false);
    GDBExecQueue.SetLogFileWrite(false);
    return GDBExecQueue.Start(Sonmar_Handler_Exec);
}

// A thread that cannot be created aborts the process.
void StartThread(ThreadVariable& tThread, void (*pfnThread)(), const char* pszName)
{
    try {
        tThread.hHandle = std::thread(pfnThread);
    } catch (const std::system_error&) {
        LogPrintf(LOG_KIND_PRINT, "Error! pthread_create() -> [%s]", pszName);
        abort();
    }
}

void JoinThread(ThreadVariable& tThread, const char* pszName)
{
    try {
        tThread.hHandle.join();
    } catch (const std::system_error&) {
        LogPrintf(LOG_KIND_PRINT, "Error! pthread_join() -> [%s]", pszName);
        abort();
    }
}

// The order matters: the log queue starts first so every later LogPrintf goes through GLog, and
// the statement queue starts before the threads that push onto it. The joins block for as long as
// both threads run.
int Sonmar_Start()
{
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Sonmar_LoadIniFile();
    if (!Sonmar_SetLogConfig()) {
        printf("Error! Log queue start fail\n");
        ExitProgram(nullptr);
    }
    // The forked child is not a process group leader, so setsid can make it one, detached from the
    // parent's terminal.
    if (setsid() < 0)
        ExitProgram("setsid fail");

    LogPrintf(LOG_KIND_PRINT, "%s", Banner("========= CHILD PROCESS START DATE[%s] TIME[%s] =========\n").c_str());
    WritePidFile();

    if (!StartDBExecQueue()) {
        printf("Error! DB exec queue start fail\n");
        ExitProgram(nullptr);
    }

    StartThread(GThreadList.DBConnection, Sonmar_Thread_DBConnection, "Sonmar_Thread_DBConnection");
    StartThread(GThreadList.FileRelay, Sonmar_Thread_FileRelay, "Sonmar_Thread_FileRelay");
    LogPrintf(LOG_KIND_PRINT, "All thread start.");

    JoinThread(GThreadList.DBConnection, "Sonmar_Thread_DBConnection");
    JoinThread(GThreadList.FileRelay, "Sonmar_Thread_FileRelay");
    LogPrintf(LOG_KIND_PRINT, "All thread end.");
    return 0;
}

}  // namespace

int main()
{
    printf("%s\n", Banner("===== PROCESS START (DAEMON MODE) DATE[%s] TIME[%s] =====\n").c_str());
    fflush(stdout);

    // The parent leaves through ExitProgram with status 0; only the child returns into
    // Sonmar_Start.
    pid_t pid = fork();
    if (pid < 0)
        ExitProgram("fork fail");
    if (pid > 0)
        ExitProgram("fork parent");
    return Sonmar_Start();
}
