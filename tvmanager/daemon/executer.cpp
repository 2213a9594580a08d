// The executer worker: on SIGUSR1 it starts one process per job in the shared job queue,
// 100 ms apart, each running a program of the program folder with the job's four texts as
// its arguments; SIGCHLD collects the ended jobs.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <sys/wait.h>
#include <unistd.h>

#include "procutil.h"
#include "process.h"
#include "tvlog.h"
#include "tvutil.h"
#include "workerloop.h"

namespace {

const char m_strExecuter[] = "EXECUTER";
const unsigned kJobSpacingMs = 100;

void Log(const std::string& strMessage)
{
    LogFile(g_strLogFile, m_strExecuter, strMessage.c_str());
}

std::string Field(const char* pszField, size_t nSize)
{
    return std::string(pszField, strnlen(pszField, nSize));
}

// Starting a pass of jobs spans several loop rounds (one job per 100 ms) so that signals
// are still read between them; a SIGUSR1 during a pass starts the next pass after it. A stop
// never cuts a pass short: its remaining jobs are started at once (FinishPass).
class CJobStarter {
public:
    explicit CJobStarter(CWorkerLoop& uLoop) : m_uLoop(uLoop) {}

    void CheckEnrolledProcess()
    {
        if (m_bRunning) {
            m_bAgain = true;
            return;
        }
        // Every filled record, wherever it stands: an empty one ends nothing.
        m_tJobs.clear();
        for (int i = 0; i < guShExecuter.GetSize(); ++i) {
            if (guShExecuter[i].name[0] != '\0')
                m_tJobs.push_back(i);
        }
        guShExecuter.SetInputSequence(static_cast<int>(m_tJobs.size()));
        Log(FormatString("Enrolled Process count = %d//%d", guShExecuter.GetInputSequence(),
                         guShExecuter.GetOutputSequence()));
        m_nNext = 0;
        m_bRunning = true;
        StartNext();
    }

    // The executer is stopping: every job still to be started in this pass (and in a pass
    // that a SIGUSR1 asked for meanwhile) is started now, without the spacing.
    void FinishPass()
    {
        m_bFinishing = true;
        if (m_nTimer >= 0) {
            m_uLoop.Cancel(m_nTimer);
            m_nTimer = -1;
        }
        if (m_bRunning)
            StartNext();
    }

private:
    void StartNext()
    {
        m_nTimer = -1;
        while (m_nNext < m_tJobs.size()) {
            int nPos = m_tJobs[m_nNext++];
            guShExecuter.SetOutputSequence(nPos);
            if (fncExecuteProcess(nPos) && !m_bFinishing) {
                m_nTimer = m_uLoop.After(kJobSpacingMs, [this] { StartNext(); });
                if (m_nTimer >= 0)
                    return;
            }
        }
        guShExecuter.SetOutputSequence(0);
        m_bRunning = false;
        if (m_bAgain) {
            m_bAgain = false;
            CheckEnrolledProcess();
        }
    }

    // Forks the job of record nPos: true when a process was made.
    static bool fncExecuteProcess(int nPos)
    {
        SExecuterBuffer& tJob = guShExecuter[nPos];
        std::string strName = Field(tJob.name, sizeof tJob.name);
        if (!IsPlainProgramName(strName)) {
            Log(FormatString("%s : not a program name of %s; the job is not started", strName.c_str(),
                             g_strExecDirectory));
            return false;
        }
        std::string strPath = g_strExecDirectory + strName;
        std::vector<std::string> tArgs = {strName, Field(tJob.first, sizeof tJob.first),
                                          Field(tJob.second, sizeof tJob.second),
                                          Field(tJob.third, sizeof tJob.third),
                                          Field(tJob.fourth, sizeof tJob.fourth)};
        pid_t nPid = SpawnProgram(
            strPath, tArgs,
            [&tJob] {
                tJob.pid = getpid();
                tJob.state = JOB_STATE_STARTED;
            },
            [&strPath](int nError) {
                Log(FormatString("%s process exeuction failure. error = %s", strPath.c_str(), strerror(nError)));
            });
        if (nPid < 0) {
            Log("fork error");
            return false;
        }
        Log(FormatString("pid = %d", nPid));
        return true;
    }

    CWorkerLoop& m_uLoop;
    std::vector<int> m_tJobs;
    size_t m_nNext = 0;
    int m_nTimer = -1;  // the pending spacing timer
    bool m_bRunning = false;
    bool m_bAgain = false;
    bool m_bFinishing = false;
};

int m_nExecuterLoop = 1;
CJobStarter* s_upStarter = nullptr;

void CheckEnrolledProcess()
{
    if (s_upStarter)
        s_upStarter->CheckEnrolledProcess();
}

}  // namespace

int fncSetSignalMaskForExecuter(CWorkerLoop& uLoop)
{
    return uLoop.Open({SIGTERM, SIGCHLD, SIGUSR1});
}

void ExecuterSignalHandler(int nSignal)
{
    switch (nSignal) {
    case SIGTERM:
        m_nExecuterLoop = 0;
        Log("ProcessExecuter : SIGTERM");
        break;
    case SIGCHLD: {
        // Every ended job process, however many ended since the last wake-up.
        int nStatus = 0;
        pid_t nPid;
        while ((nPid = waitpid(-1, &nStatus, WNOHANG)) > 0)
            Log(FormatString("pid = %d, status = %d", nPid, nStatus));
        break;
    }
    case SIGUSR1:
        CheckEnrolledProcess();
        break;
    default:
        Log(FormatString("ProcessScheduler : %d", nSignal));
        break;
    }
}

int ProcessExecuter()
{
    CWorkerLoop uLoop;
    if (fncSetSignalMaskForExecuter(uLoop) != 0)
        WaitWithDefaultSignals();
    CJobStarter uStarter(uLoop);
    s_upStarter = &uStarter;
    uLoop.OnSignals({SIGTERM, SIGCHLD, SIGUSR1}, [&](int nSignal) {
        ExecuterSignalHandler(nSignal);
        if (!m_nExecuterLoop) {
            // The loop ends once every job of the pass under way has been started.
            uStarter.FinishPass();
            uLoop.Stop();
        }
    });
    Log("Executer started");
    uLoop.Run();
    s_upStarter = nullptr;
    printf("\nExecuter is terminated");
    fflush(stdout);
    Log("Executer is terminated");
    return 0;
}
