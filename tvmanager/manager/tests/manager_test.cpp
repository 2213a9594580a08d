#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "manager.h"
#include "testsupport.h"

TEST(TvProcessListing, PsLinesOfTheDaemonOnly)
{
    struct Case {
        const char* pszLine;
        bool bMatch;
        const char* pszPid;
        const char* pszPpid;
    } tCases[] = {
        {"1 S     0    76     1  0  80   0 -  5471 do_sys ?        00:00:00 tvdaemon", true, "76", "1"},
        {"5 S     0  1077    76  0  80   0 - 10492 -      pts/0    00:00:00 tvdaemon", true, "1077", "76"},
        {"1 Z     0    80    76  0  80   0 -     0 -      ?        00:00:00 tvdaemon <defunct>", false, "", ""},
        {"0 S     0  2000  1999  0  80   0 -  1600 pipe_r pts/0    00:00:00 grep tvdaemon", false, "", ""},
        {"0 S     0  2001  1999  0  80   0 -  1600 -      pts/0    00:00:00 tvdaemon_test.s", false, "", ""},
        {"0 S     0  2002  1999  0  80   0 -  1600 -      pts/0    00:00:00 tvmanager", false, "", ""},
        {"F S   UID   PID  PPID  C PRI  NI ADDR SZ WCHAN  TTY          TIME CMD", false, "", ""},
        {"tvdaemon", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& c : tCases) {
        std::string strPid, strPpid, strName;
        EXPECT_EQ(ParseProcessLine(c.pszLine, strPid, strPpid, strName), c.bMatch) << c.pszLine;
        if (c.bMatch) {
            EXPECT_EQ(strPid, c.pszPid);
            EXPECT_EQ(strPpid, c.pszPpid);
            EXPECT_EQ(strName, "tvdaemon");
        }
    }
}

TEST(TvProcessListing, OnlyPositiveDecimalPidsAreSignalled)
{
    for (const char* p : {"1", "76", "4194304"})
        EXPECT_TRUE(IsPositivePid(p)) << p;
    for (const char* p : {"", "0", "-1", "00", "12a", " 12", "+5", "99999999999"})
        EXPECT_FALSE(IsPositivePid(p)) << p;
}

TEST(TvProcessListing, RolesComeFromThePidFileAndTheMainProcessFromItsOwnLine)
{
    TempDir dir;
    std::string strFile = dir / "tvdaemon.pid";
    WriteText(strFile, "SCHEDULER=77\n  EXECUTER= 78 \r\nno sign here\nMONITOR=79\nLISTENER=80\nTVDAEMON=76\n");

    TRoleList tRoles;
    fncGetDaemonName(tRoles, strFile.c_str());
    TRoleList tExpected = {{"77", "SCHEDULER"}, {"78", "EXECUTER"}, {"79", "MONITOR"}, {"80", "LISTENER"}, {"76", "TVDAEMON"}};
    EXPECT_EQ(tRoles, tExpected);

    // The main process is the listed pid of the TVDAEMON line, whatever its parent.
    TProcessList tList = {{"76", "12"}, {"77", "76"}, {"78", "76"}};
    EXPECT_EQ(FindMainProcess(tList, tRoles), "76");
    // Killed main process: its line names a pid no longer listed; workers adopted by pid 1.
    TProcessList tLeft = {{"77", "1"}, {"78", "1"}};
    EXPECT_EQ(FindMainProcess(tLeft, tRoles), "");

    fncGetDaemonName(tRoles, (dir / "missing.pid").c_str());
    EXPECT_TRUE(tRoles.empty());
}

namespace {

// A child that has ended but is not collected yet.
pid_t EndedChild()
{
    pid_t nPid = fork();
    if (nPid == 0)
        _exit(0);
    siginfo_t tInfo = {};
    waitid(P_PID, static_cast<id_t>(nPid), &tInfo, WEXITED | WNOWAIT);
    return nPid;
}

bool Collected(pid_t nPid)
{
    siginfo_t tInfo = {};
    return waitid(P_PID, static_cast<id_t>(nPid), &tInfo, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

}  // namespace

TEST(TvManagerSignals, ChildCollectorAndAListingWithoutPs)
{
    // SIGCHLD collects one ended child; another signal is returned and collects nothing.
    pid_t nFirst = EndedChild();
    ASSERT_GT(nFirst, 0);
    EXPECT_EQ(SignalHandler(SIGUSR1), SIGUSR1);
    EXPECT_EQ(SignalHandler(SIGTERM), SIGTERM);
    EXPECT_FALSE(Collected(nFirst));
    EXPECT_EQ(SignalHandler(SIGCHLD), 0);
    EXPECT_TRUE(Collected(nFirst));

    // A child that still runs is left alone, and the handler does not wait for it.
    pid_t nRunning = fork();
    if (nRunning == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(nRunning, 0);
    EXPECT_EQ(SignalHandler(SIGCHLD), 0);
    EXPECT_FALSE(Collected(nRunning));
    kill(nRunning, SIGKILL);
    waitpid(nRunning, nullptr, 0);

    // Without ps the listing fails, and from then on ended children are collected by themselves.
    TempDir dir;
    std::string strPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", dir.str().c_str(), 1);
    TProcessList tList;
    TRoleList tRoles;
    testing::internal::CaptureStdout();
    EXPECT_EQ(CollectDaemonInformation(tList, tRoles), -1);
    testing::internal::GetCapturedStdout();
    setenv("PATH", strPath.c_str(), 1);
    struct sigaction sa;
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &sa), 0);
    EXPECT_NE(sa.sa_handler, SIG_DFL);
    EXPECT_NE(sa.sa_handler, SIG_IGN);
    pid_t nLater = fork();
    if (nLater == 0)
        _exit(0);
    ASSERT_GT(nLater, 0);
    for (int i = 0; i < 500 && !Collected(nLater); ++i)
        usleep(10000);
    EXPECT_TRUE(Collected(nLater));
    signal(SIGCHLD, SIG_DFL);
}
