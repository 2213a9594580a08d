#include "manager.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "paths.h"
#include "tvlog.h"
#include "tvutil.h"

namespace {

const char* const g_strDaemonPath = PATH_TVDAEMON_BIN;
const char g_strDaemonFile[] = "tvdaemon";
const char* const g_strPidDirectory = PATH_PID_DIR;
const char* const g_strLogFile = PATH_TVDAEMON_LOG_PREFIX;
const char g_strKillPath[] = "/usr/bin/kill";
const char g_strKillFile[] = "kill";
const char m_strMainLog[] = "TVMANAGER";
const char g_strMainRole[] = "TVDAEMON";  // the daemon's own line in its pid file

const int kForkAttempts = 5;
const int kStopGraceMs = 5000;  // the longest wait for a main process that is still stopping


void Log(const char* pszMessage)
{
    LogFile(g_strLogFile, m_strMainLog, pszMessage);
}

void Print(const char* pszText)
{
    fputs(pszText, stdout);
    fflush(stdout);
}

void Trim(std::string& s)
{
    LeftTrimString(s);
    RightTrimString(s);
}

// Whole seconds, also when a signal handler interrupts the sleep.
void SleepSeconds(unsigned nSeconds)
{
    struct timespec tLeft = {static_cast<time_t>(nSeconds), 0};
    while (nanosleep(&tLeft, &tLeft) != 0 && errno == EINTR) {
    }
}

void CollectChild(int nSignal)
{
    int nSavedErrno = errno;
    SignalHandler(nSignal);
    errno = nSavedErrno;
}

void InstallChildCollector()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = CollectChild;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);
}

pid_t ForkFlushed()
{
    fflush(nullptr);
    return fork();
}

void WaitFor(pid_t nPid)
{
    int nStatus;
    while (waitpid(nPid, &nStatus, 0) < 0 && errno == EINTR) {
    }
}

// Runs "ps -el" and returns its output; false when it cannot be run.
bool RunProcessList(std::string& strOutput)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    pid_t nPid = ForkFlushed();
    if (nPid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (nPid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        execlp("ps", "ps", "-el", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char szBuffer[4096];
    ssize_t n;
    while ((n = read(fds[0], szBuffer, sizeof szBuffer)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        strOutput.append(szBuffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int nStatus = 0;
    while (waitpid(nPid, &nStatus, 0) < 0 && errno == EINTR) {
    }
    return !(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 127);
}

// Runs the kill program with one signal option for one pid; -1 when no process could be made.
int RunKill(const char* pszSignal, const std::string& strPid, const char* pszExecError)
{
    if (!IsPositivePid(strPid))
        return 0;
    pid_t nPid = ForkFlushed();
    if (nPid < 0)
        return -1;
    if (nPid == 0) {
        execl(g_strKillPath, g_strKillFile, pszSignal, strPid.c_str(), static_cast<char*>(nullptr));
        fputs(pszExecError, stdout);
        fflush(stdout);
        _exit(0);
    }
    WaitFor(nPid);
    return 0;
}

}  // namespace

int SignalHandler(int nSignal)
{
    if (nSignal != SIGCHLD)
        return nSignal;
    // Never blocks: a child that has not ended is left alone.
    int nStatus;
    waitpid(-1, &nStatus, WNOHANG);
    return 0;
}

void fncGetDaemonName(TRoleList& tRoles, const char* pszFile)
{
    tRoles.clear();
    std::string strFile = pszFile ? pszFile : std::string(g_strPidDirectory) + g_strDaemonFile + ".pid";
    FILE* fp = fopen(strFile.c_str(), "r");
    if (!fp)
        return;
    char szLine[1024];
    while (fgets(szLine, sizeof szLine, fp)) {
        std::string strLine(szLine);
        LeftTrimString(strLine);
        size_t nEqual = strLine.find('=');
        if (nEqual == std::string::npos)
            continue;
        std::string strRole = strLine.substr(0, nEqual);
        std::string strPid = strLine.substr(nEqual + 1);
        Trim(strPid);
        tRoles[strPid] = strRole;
    }
    fclose(fp);
}

bool ParseProcessLine(const std::string& strLine, std::string& strPid, std::string& strPpid, std::string& strName)
{
    if (strLine.find(g_strDaemonFile) == std::string::npos)
        return false;
    // The columns PID, PPID and CMD (4, 5 and 14), joined by single spaces.
    std::vector<std::string> tFields;
    size_t i = 0;
    while (i < strLine.size()) {
        size_t nStart = strLine.find_first_not_of(" \t", i);
        if (nStart == std::string::npos)
            break;
        size_t nEnd = strLine.find_first_of(" \t", nStart);
        if (nEnd == std::string::npos)
            nEnd = strLine.size();
        tFields.push_back(strLine.substr(nStart, nEnd - nStart));
        i = nEnd;
    }
    auto field = [&](size_t n) { return n <= tFields.size() ? tFields[n - 1] : std::string(); };
    // A zombie has ended: only its parent's collection is missing. Listed, it would count as
    // a process left after a stop and be killed.
    if (field(2) == "Z")
        return false;
    std::string strText = field(4) + " " + field(5) + " " + field(14);

    LeftTrimString(strText);
    size_t nFirst = strText.find(' ');
    if (nFirst == std::string::npos)
        return false;
    size_t nSecond = strText.find(' ', nFirst + 1);
    if (nSecond == std::string::npos)
        return false;
    strPid = strText.substr(0, nFirst);
    strPpid = strText.substr(nFirst + 1, nSecond - nFirst - 1);
    strName = strText.substr(nSecond + 1);
    Trim(strPid);
    Trim(strPpid);
    Trim(strName);
    return strName == g_strDaemonFile;
}

bool IsPositivePid(const std::string& strPid)
{
    if (strPid.empty() || strPid.size() > 9)
        return false;
    for (char c : strPid) {
        if (c < '0' || c > '9')
            return false;
    }
    return std::stol(strPid) > 0;
}

std::string FindMainProcess(const TProcessList& tList, const TRoleList& tRoles)
{
    for (const auto& [strPid, strPpid] : tList) {
        auto it = tRoles.find(strPid);
        if (it != tRoles.end() && it->second == g_strMainRole)
            return strPid;
    }
    return std::string();
}

int CollectDaemonInformation(TProcessList& tList, TRoleList& tRoles)
{
    fncGetDaemonName(tRoles);
    tList.clear();
    std::string strOutput;
    if (!RunProcessList(strOutput)) {
        InstallChildCollector();
        return -1;
    }

    int nCount = 0;
    size_t nPos = 0;
    while (nPos < strOutput.size()) {
        size_t nEnd = strOutput.find('\n', nPos);
        if (nEnd == std::string::npos)
            nEnd = strOutput.size();
        std::string strLine = strOutput.substr(nPos, nEnd - nPos);
        nPos = nEnd + 1;
        std::string strPid, strPpid, strName;
        if (!ParseProcessLine(strLine, strPid, strPpid, strName))
            continue;
        tList[strPid] = strPpid;
        ++nCount;
        auto it = tRoles.find(strPid);
        printf("\n[pid] = %s, [ppid] = %s, [name] = %s", strPid.c_str(), strPpid.c_str(),
               it != tRoles.end() ? it->second.c_str() : g_strDaemonFile);
    }
    Print("\n");
    return nCount;
}

int StartDaemon()
{
    pid_t nPid = ForkFlushed();
    if (nPid < 0)
        return -1;
    if (nPid == 0) {
        execl(g_strDaemonPath, g_strDaemonFile, "talvero daemon", static_cast<char*>(nullptr));
        fputs("\nexecl error : tvdaemon", stdout);
        fflush(stdout);
        _exit(0);
    }
    // The daemon's first process ends as soon as it has forked into the background.
    WaitFor(nPid);
    return 0;
}

int StopDaemon(const std::string& strPid)
{
    if (RunKill("-TERM", strPid, "\nexecl error : stop") != 0)
        return -1;
    SetSleep(500);
    // A stop normally ends within that half second. On a loaded machine the main process
    // may still be taking its workers down one after the other: it gets a few seconds more
    // before the listing kills what is left, so its orderly end is not cut short.
    if (IsPositivePid(strPid)) {
        pid_t nPid = static_cast<pid_t>(std::stol(strPid));
        for (int nWaited = 500; nWaited < kStopGraceMs && IsProcessAlive(nPid); nWaited += 50)
            SetSleep(50);
    }
    return 0;
}

int KillDaemon(const TProcessList& tList)
{
    for (const auto& [strPid, strPpid] : tList) {
        if (!IsPositivePid(strPid))
            continue;
        int nAttempt = 0;
        while (RunKill("-9", strPid, "\nexecl error : kill") != 0) {
            if (++nAttempt >= kForkAttempts) {
                // No process for the kill program: signal it ourselves rather than wait for ever.
                kill(static_cast<pid_t>(std::stol(strPid)), SIGKILL);
                break;
            }
            SetSleep(100);
        }
    }
    return 0;
}

int ProcessStartingDaemon()
{
    TProcessList tList;
    TRoleList tRoles;
    int nCount = CollectDaemonInformation(tList, tRoles);
    if (nCount == 0) {
        if (StartDaemon() < 0) {
            Print("\nstart daemon : fork error");
            Log("start daemon : fork error");
        }
        SleepSeconds(5);
    } else {
        if (!FindMainProcess(tList, tRoles).empty()) {
            Print("\ntvdaemon is already exited\n");
            Log("tvdaemon is already exited");
            return 0;
        }
        // Workers without their main process: leftovers of a daemon that was killed.
        KillDaemon(tList);
        Print("\ntvdaemon is terminated\n");
        Log("tvdaemon is terminated");
        if (StartDaemon() < 0) {
            Print("\nstart daemon : fork error\n");
            Log("start daemon : fork error");
        }
    }
    SleepSeconds(1);
    CollectDaemonInformation(tList, tRoles);
    return 0;
}

int ProcessStoppingDaemon()
{
    TProcessList tList;
    TRoleList tRoles;
    int nCount = CollectDaemonInformation(tList, tRoles);
    if (nCount == 0) {
        Print("\ntvdaemon is not existed");
        Log("tvdaemon is not existed");
        Print("\n");
        return 0;
    }
    std::string strMain = FindMainProcess(tList, tRoles);
    if (strMain.empty()) {
        KillDaemon(tList);
        Print("\ntvdaemon is stopped forcely");
        Log("tvdaemon is stopped forcely");
        Print("\n");
        return 0;
    }
    if (StopDaemon(strMain) < 0) {
        KillDaemon(tList);
        Print("\n");
        return 0;
    }
    TProcessList tLeft;
    if (CollectDaemonInformation(tLeft, tRoles) == 0) {
        Print("\ntvdaemon is stopped");
        Log("tvdaemon is stopped");
        Print("\n");
    } else {
        KillDaemon(tLeft);
        Print("\n");
    }
    return 0;
}

int ProcessGettingDaemonStatus()
{
    TProcessList tList;
    TRoleList tRoles;
    int nCount = CollectDaemonInformation(tList, tRoles);
    return nCount < 0 ? 255 : nCount;
}
