// The thread table: rows start in table order within a range, keep-alive rows only with the
// switch on, and the end stop waits in the join order but never longer than its bound; the
// test thread logs every 3 s until the stop. Runs in one test because the stop request is
// process-wide (taken back for the next run in the same process).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

std::mutex g_Lock;
std::vector<int> g_Started;
std::vector<int> g_Ended;
std::atomic<bool> g_Release{false};

template <int N>
void* Worker(void*)
{
    {
        std::lock_guard<std::mutex> lock(g_Lock);
        g_Started.push_back(N);
    }
    while (ZelkSleepMs(10000)) {
    }
    std::lock_guard<std::mutex> lock(g_Lock);
    g_Ended.push_back(N);
    return nullptr;
}

// Ignores the stop until released: a thread stuck in a statement.
void* Stubborn(void*)
{
    while (!g_Release)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return nullptr;
}

pthread_t h1, h2, h3, h5, h6, h7;

TEST(ZelkThreadTableTest, StartInRangesAndStopWithinTheBound)
{
    static const TThreadRow rows[] = {
        {1, "h1", &h1, Worker<1>, "c1", "j1", false},
        {2, "h2", &h2, Worker<2>, "c2", "j2", true},   // keep-alive only
        {3, "h3", &h3, Worker<3>, "c3", nullptr, false},  // not waited for
        {5, "h5", &h5, Stubborn, "c5", "Error Join Stubborn Thread!...", false},
        {6, "h6", &h6, Worker<6>, "c6", "j6", false},
        {7, "h7", &h7, Worker<7>, "c7", "j7", false},
    };
    static const int join[] = {7, 1, 4, 5, 6};  // 4 is not in the table
    // A run after an earlier one in the same process starts from no stop and no rows started.
    ZelkResetStopForTest();
    {
        std::lock_guard<std::mutex> lock(g_Lock);
        g_Started.clear();
        g_Ended.clear();
    }
    g_Release = false;
    ApplyKeepAlive("N");
    ZelkSetThreadTable(rows, 6, join, 5);

    // TestThread: "Test Print" at once, again 3 s later, and it ends with the stop.
    const size_t nPrintsBefore = CountOf(PrintLogText(), "Test Print");
    pthread_t hTest;
    ASSERT_EQ(pthread_create(&hTest, nullptr, TestThread, nullptr), 0);
    const auto tTest = std::chrono::steady_clock::now();
    while (CountOf(PrintLogText(), "Test Print") < nPrintsBefore + 2 &&
           std::chrono::steady_clock::now() - tTest < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(CountOf(PrintLogText(), "Test Print"), nPrintsBefore + 2);
    EXPECT_GE(std::chrono::steady_clock::now() - tTest, std::chrono::milliseconds(2900)) << "3 s between lines";

    ZelkStartThreads(1, 3);
    ZelkStartThreads(1, 3);  // a second start of the same rows starts nothing more
    ZelkStartThreads(5, 7);
    for (int i = 0; i < 200; ++i) {
        std::lock_guard<std::mutex> lock(g_Lock);
        if (g_Started.size() >= 4)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::lock_guard<std::mutex> lock(g_Lock);
        std::vector<int> s = g_Started;
        std::sort(s.begin(), s.end());
        EXPECT_EQ(s, (std::vector<int>{1, 3, 6, 7}));
    }

    EXPECT_FALSE(ZelkStopRequested());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(ZelkStopThreads(std::chrono::milliseconds(800)));  // the stubborn row times out
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(ZelkStopRequested());
    EXPECT_LT(waited, std::chrono::milliseconds(2000));
    EXPECT_GE(waited, std::chrono::milliseconds(700));
    {
        // Every waited-for row had ended when the stop returned, also those after the stubborn one.
        std::lock_guard<std::mutex> lock(g_Lock);
        for (int n : {1, 6, 7})
            EXPECT_NE(std::find(g_Ended.begin(), g_Ended.end(), n), g_Ended.end()) << n;
    }
    EXPECT_NE(PrintLogText().find("Error Join Stubborn Thread!..."), std::string::npos);

    // After the stop, sleeps end at once and no row starts any more.
    EXPECT_FALSE(ZelkSleepMs(10000));
    const auto tJoin = std::chrono::steady_clock::now();
    pthread_join(hTest, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - tJoin, std::chrono::seconds(2)) << "TestThread ends with the stop";
    g_Release = true;
    pthread_join(h5, nullptr);
    pthread_join(h3, nullptr);
    ZelkResetStopForTest();  // the stop is this test's alone
}

pthread_t g_RoutineThread;
std::atomic<bool> g_RoutineDone{false};

// Takes its time before it notes that it ran, so that a caller that did not wait sees nothing.
void* SlowRoutine(void*)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    g_RoutineThread = pthread_self();
    g_RoutineDone = true;
    return nullptr;
}

TEST(ZelkTestRoutinesTest, TestFuncRunsItsRoutineOnAThreadAndWaitsForIt)
{
    TestFunc(SlowRoutine);
    ASSERT_TRUE(g_RoutineDone) << "TestFunc returned before its thread ended";
    EXPECT_FALSE(pthread_equal(g_RoutineThread, pthread_self())) << "the routine ran on the caller's thread";
    TestFunc();  // RegistarThread ends at once; nothing aborts
}

}  // namespace
