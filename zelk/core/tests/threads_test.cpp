// The thread table: rows start in table order within a range, keep-alive rows only with the
// switch on, and the end stop waits in the join order but never longer than its bound.
// Runs in one test because the stop request is process-wide; it is taken back at the end so that
// a repeated run starts again.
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
    g_Started.clear();
    g_Ended.clear();
    g_Release = false;
    ApplyKeepAlive("N");
    ZelkSetThreadTable(rows, 6, join, 5);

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
    g_Release = true;
    pthread_join(h5, nullptr);
    pthread_join(h3, nullptr);
    ZelkClearStopForTest();
}

}  // namespace
