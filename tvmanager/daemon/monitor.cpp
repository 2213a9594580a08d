// The monitor worker: every 3 s it sees which of its checks are due and runs them: the
// watchdog of the recorder and of the FTP relay (started again from the program folder
// when their pid file names no running process), and the system check.
#include "monitor.h"

#include <csignal>
#include <cstdio>

#include <sys/wait.h>

#include "alert.h"
#include "procutil.h"
#include "process.h"
#include "systemcheck.h"
#include "tvenv.h"
#include "tvlog.h"
#include "tvutil.h"
#include "workerloop.h"

namespace {

const char m_strMonitor[] = "MONITOR";
const unsigned kAlarmSeconds = 3;
// How long a start waits for the program's first process, which ends once the program has
// put itself into the background; one that stays longer is collected later.
const int kStartWaitMs = 10000;

std::string m_strRecording;
std::string m_strCTI;
long tmRecord = 0;
bool s_bFirstRecordingCheck = true;

void Log(const std::string& strMessage)
{
    LogFile(g_strLogFile, m_strMonitor, strMessage.c_str());
}

void ExtractRecodringName()
{
    m_strRecording = GetEnvVariables()->strRecording;
}

void ExtractCTIName()
{
    m_strCTI = GetEnvVariables()->strCTI;
}

const std::string& GetRecordingName()
{
    return m_strRecording;
}

const std::string& GetCTIName()
{
    return m_strCTI;
}

int StartRecording()
{
    return StartWatched({GetRecordingName(), GetEnvVariables()->strRecordingPid}, "recording porcess does not start");
}

int StartCTI()
{
    return StartWatched({GetCTIName(), GetEnvVariables()->strCTIPid}, "ftp porcess does not start");
}

void CheckRecording()
{
    if (s_bFirstRecordingCheck) {
        s_bFirstRecordingCheck = false;
        tmRecord = MonotonicSeconds();
    }
    int nState = CheckWatched({GetRecordingName(), GetEnvVariables()->strRecordingPid});
    if (nState < 0) {
        StartRecording();
        return;
    }
    if (nState > 0)
        return;
    printf("ZELK START!!!!\n");
    fflush(stdout);
    StartRecording();
    long tNow = MonotonicSeconds();
    if (SendEMail("ZELK", "ZELK START", tmRecord, 0) != 0)
        tmRecord = tNow;
}

void CheckCTI()
{
    if (CheckWatched({GetCTIName(), GetEnvVariables()->strCTIPid}) <= 0)
        StartCTI();
}

}  // namespace

int fncMCheckTime(SMonitorTimes& t, long tNow, uint32_t nRecordingCheck, uint32_t nCTICheck, uint32_t nSystemCheck)
{
    if (t.nCurrent == 0) {
        t.nRecording = t.nCTI = t.nSystem = t.nCurrent = tNow;
        return 0;
    }
    t.nCurrent = tNow;
    int nMask = 0;
    if (tNow - t.nRecording > static_cast<long>(nRecordingCheck)) {
        nMask = RECORDING;
        t.nRecording = tNow;
    }
    if (tNow - t.nCTI > static_cast<long>(nCTICheck)) {
        nMask = CTI;
        t.nCTI = tNow;
    }
    if (tNow - t.nSystem > static_cast<long>(nSystemCheck)) {
        nMask |= SYSTEM;
        t.nSystem = tNow;
    }
    return nMask;
}

int CheckWatched(const SWatched& tWatched)
{
    std::string strLine;
    if (ReadPidLine(g_strPidDirectory + tWatched.strPidFile, strLine) <= 0)
        return -1;
    return IsProgramRunning(ParsePid(strLine), tWatched.strName) ? 1 : 0;
}

int StartWatched(const SWatched& tWatched, const char* pszFailure)
{
    std::string strPath = g_strExecDirectory + tWatched.strName;
    Log(FormatString("%s process does not exist. It will be loaded now.", tWatched.strName.c_str()));
    pid_t nPid = SpawnProgram(strPath, {tWatched.strName}, nullptr, [pszFailure](int) { Log(pszFailure); });
    if (nPid < 0)
        return -1;
    WaitChild(nPid, kStartWaitMs);
    return 0;
}

namespace {
int s_nMonitorLoop = 1;
SMonitorTimes s_tTimes;
}  // namespace

int fncSetSignalMaskForMonitor(CWorkerLoop& uLoop)
{
    return uLoop.Open({SIGTERM, SIGUSR1, SIGCHLD});
}

void MonitorSignalHandler(int nSignal)
{
    switch (nSignal) {
    case SIGALRM: {
        const SVariables& v = *GetEnvVariables();
        int nMask = fncMCheckTime(s_tTimes, MonotonicSeconds(), v.nRecordingCheck, v.nCTICheck, v.nSystemCheck);
        if (nMask == 0)
            break;
        struct tm tNow;
        GetCurrentLocalTime(&tNow);
        if (nMask & 1)
            CheckRecording();
        if (nMask & 3)
            CheckCTI();
        if (nMask & 2)
            CheckSystem(tNow);
        break;
    }
    case SIGTERM:
        Log("ProcessMonitor : SIGTERM");
        s_nMonitorLoop = 0;
        break;
    case SIGUSR1:
        break;
    case SIGCHLD:
        // A started program whose first process outlived the start's wait.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        break;
    default:
        Log(FormatString("ProcessMonitor : %d", nSignal));
        break;
    }
}

int ProcessMonitor()
{
    CWorkerLoop uLoop;
    if (fncSetSignalMaskForMonitor(uLoop) != 0)
        WaitWithDefaultSignals();
    ExtractRecodringName();
    ExtractCTIName();
    auto fnHandle = [&](int nSignal) {
        MonitorSignalHandler(nSignal);
        if (!s_nMonitorLoop)
            uLoop.Stop();
    };
    uLoop.OnSignals({SIGTERM, SIGUSR1, SIGCHLD}, fnHandle);
    uLoop.AddTimer(kAlarmSeconds, [&] { fnHandle(SIGALRM); });
    Log("Monitor started");
    uLoop.Run();
    printf("\nMonitor is terminated");
    fflush(stdout);
    Log("Monitor is terminated");
    return 0;
}
