// CTalveroThread and CQueueThread: start, bounded stop, order, no loss, no stall.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QueueThread.h"
#include "TalveroThread.h"

namespace {

using namespace std::chrono_literals;

class CountingThread : public CTalveroThread {
public:
    ~CountingThread() override { StopThread(); }
    std::atomic<int> runs{0}, begins{0}, ends{0};
    std::atomic<bool> block{false};

protected:
    void OnBeginThread() override { ++begins; }
    void OnEndThread() override { ++ends; }
    void ThreadRun() override
    {
        ++runs;
        if (block)
            std::this_thread::sleep_for(300ms);  // busy in something that ignores the stop
        else
            SleepOrStop(10s);                    // waits that a stop cuts short
    }
};

TEST(TalveroThread, RunsOnceStartedAndStopsPromptly)
{
    CountingThread never;
    EXPECT_TRUE(never.StopThread(0ms));  // a stop before start is harmless
    EXPECT_EQ(never.begins, 0);
    CountingThread thread;
    ASSERT_TRUE(thread.StartThread());
    ASSERT_TRUE(thread.StartThread());  // a second start starts nothing
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (thread.runs == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(thread.runs, 1);

    auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(thread.StopThread(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);  // the 10-s wait was cut short
    EXPECT_EQ(thread.begins, 1);
    EXPECT_EQ(thread.ends, 1);
    EXPECT_FALSE(thread.IsThreadStarted());

    ASSERT_TRUE(thread.StartThread());  // a stopped thread can be started again
    EXPECT_TRUE(thread.IsThreadStarted());
    EXPECT_TRUE(thread.StopThread(5s));
    EXPECT_EQ(thread.begins, 2);
}

TEST(TalveroThread, BoundedStopReportsABusyThread)
{
    CountingThread thread;
    thread.block = true;
    ASSERT_TRUE(thread.StartThread());
    while (thread.runs == 0)
        std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(thread.StopThread(10ms));
    EXPECT_TRUE(thread.StopThread(5s));
    EXPECT_EQ(thread.ends, 1);
}

struct Item {
    int producer;
    int seq;
};

TEST(QueueThread, ManyProducersLoseNothingAndKeepOrder)
{
    const int kProducers = 4, kItems = 5000;
    std::vector<std::vector<int>> seen(kProducers);  // only the worker touches it
    CQueueThread<Item> queue;
    queue.SetQueueName("test");
    ASSERT_TRUE(queue.Start([&](Item* p) { seen[p->producer].push_back(p->seq); }));

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < kItems; ++i)
                queue.PushData(new Item{p, i});
        });
    for (auto& t : producers)
        t.join();
    ASSERT_TRUE(queue.Stop(30s));  // writes what is queued first

    for (int p = 0; p < kProducers; ++p) {
        ASSERT_EQ(seen[p].size(), static_cast<size_t>(kItems)) << "producer " << p;
        for (int i = 0; i < kItems; ++i)
            ASSERT_EQ(seen[p][i], i) << "producer " << p;
    }
}

TEST(QueueThread, AnItemPushedToAnIdleQueueIsHandledWithoutFurtherPushes)
{
    std::mutex m;
    std::condition_variable cv;
    int handled = 0;
    CQueueThread<Item> queue;
    ASSERT_TRUE(queue.Start([&](Item*) {
        std::lock_guard<std::mutex> lock(m);
        ++handled;
        cv.notify_all();
    }));
    for (int round = 1; round <= 3; ++round) {
        std::this_thread::sleep_for(20ms);  // let the worker go idle
        queue.PushData(new Item{0, round});
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return handled == round; })) << "queue stalled in round " << round;
    }
}

TEST(QueueThread, AThrowingHandlerLosesOnlyItsItem)
{
    std::vector<int> seen;
    CQueueThread<Item> queue;
    ASSERT_TRUE(queue.Start([&](Item* p) {
        if (p->seq == 3)
            throw std::runtime_error("bad line");
        seen.push_back(p->seq);
    }));
    for (int i = 0; i < 8; ++i)
        queue.PushData(new Item{0, i});
    ASSERT_TRUE(queue.Stop(10s));
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 4, 5, 6, 7}));
}

TEST(QueueThread, PushesAfterStopAreHandledAtOnce)
{
    std::vector<int> seen;
    CQueueThread<Item> queue;
    ASSERT_TRUE(queue.Start([&](Item* p) { seen.push_back(p->seq); }));
    queue.PushData(new Item{0, 1});
    ASSERT_TRUE(queue.Stop(10s));
    EXPECT_FALSE(queue.IsRunning());
    queue.PushData(new Item{0, 2});
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));

    // Started again, it queues once more.
    ASSERT_TRUE(queue.StartThread());
    EXPECT_TRUE(queue.IsRunning());
    queue.PushData(new Item{0, 3});
    ASSERT_TRUE(queue.Stop(10s));
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(QueueThread, StartNeedsAHandlerAndQueuesUntilStarted)
{
    CQueueThread<Item> queue;
    EXPECT_FALSE(queue.Start(nullptr));
    queue.PushData(new Item{0, 1});  // kept until the worker runs
    queue.PushData(new Item{0, 2});
    EXPECT_EQ(queue.GetSize(), 2u);
    std::vector<int> seen;
    ASSERT_TRUE(queue.Start([&](Item* p) { seen.push_back(p->seq); }));
    ASSERT_TRUE(queue.Stop(10s));
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(QueueThread, OverflowDropsThePassAndGoesOn)
{
    std::vector<int> seen;
    CQueueThread<Item> queue;
    queue.SetMaxQueueSize(5);
    // Queued before the worker runs, so its first pass is sure to find more than the maximum.
    for (int i = 1; i <= 10; ++i)
        queue.PushData(new Item{0, i});
    ASSERT_TRUE(queue.Start([&](Item* p) { seen.push_back(p->seq); }));
    for (int i = 0; i < 5000 && queue.GetSize() != 0; ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(queue.GetSize(), 0u);
    queue.PushData(new Item{0, 99});
    ASSERT_TRUE(queue.Stop(10s));
    EXPECT_EQ(seen, std::vector<int>{99});  // the dropped pass is gone, the worker kept running
}

}  // namespace
