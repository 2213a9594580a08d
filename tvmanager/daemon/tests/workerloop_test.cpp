#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <vector>

#include <unistd.h>

#include "workerloop.h"

namespace {

// The loop blocks every signal of the process; each test puts the mask back.
class TvWorkerLoopTest : public ::testing::Test {
protected:
    void SetUp() override { sigprocmask(SIG_SETMASK, nullptr, &m_tSaved); }
    void TearDown() override { sigprocmask(SIG_SETMASK, &m_tSaved, nullptr); }
    sigset_t m_tSaved;
};

}  // namespace

TEST_F(TvWorkerLoopTest, SignalsArriveAsOrdinaryCallsAndNoneIsLost)
{
    CWorkerLoop uLoop;
    ASSERT_EQ(uLoop.Open({SIGTERM, SIGUSR1}), 0);
    std::vector<int> tSeen;
    uLoop.OnSignal(SIGUSR1, [&](const signalfd_siginfo& i) { tSeen.push_back(static_cast<int>(i.ssi_signo)); });
    uLoop.OnSignal(SIGTERM, [&](const signalfd_siginfo& i) {
        tSeen.push_back(static_cast<int>(i.ssi_signo));
        uLoop.Stop();
    });
    // Sent before the loop runs: they wait, blocked, instead of ending the process.
    kill(getpid(), SIGUSR1);
    kill(getpid(), SIGTERM);
    kill(getpid(), SIGUSR2);  // not waited for: stays blocked and pending
    EXPECT_EQ(uLoop.Run(), 0);
    EXPECT_EQ(tSeen, (std::vector<int>{SIGUSR1, SIGTERM}));

    sigset_t tPending;
    sigpending(&tPending);
    EXPECT_TRUE(sigismember(&tPending, SIGUSR2));
    struct timespec ts = {0, 0};
    sigset_t tUsr2;
    sigemptyset(&tUsr2);
    sigaddset(&tUsr2, SIGUSR2);
    sigtimedwait(&tUsr2, nullptr, &ts);  // consume it before the mask is restored
}

TEST_F(TvWorkerLoopTest, TimersAndDescriptorsDriveTheLoop)
{
    CWorkerLoop uLoop;
    ASSERT_EQ(uLoop.Open({SIGTERM}), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int nTicks = 0;
    std::string strRead;
    EXPECT_EQ(uLoop.AddTimer(0, [] {}), -1);
    ASSERT_EQ(uLoop.AddTimer(1, [&] {
        if (++nTicks == 2)
            uLoop.Stop();
        else
            EXPECT_EQ(write(fds[1], "x", 1), 1);
    }), 0);
    ASSERT_EQ(uLoop.AddDescriptor(fds[0], [&] {
        char c;
        if (read(fds[0], &c, 1) == 1)
            strRead += c;
        uLoop.RemoveDescriptor(fds[0]);
    }), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(uLoop.Run(), 0);
    auto dt = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(nTicks, 2);
    EXPECT_EQ(strRead, "x");
    EXPECT_GE(dt, std::chrono::milliseconds(1900));
    EXPECT_LT(dt, std::chrono::seconds(4));
    close(fds[0]);
    close(fds[1]);
}
