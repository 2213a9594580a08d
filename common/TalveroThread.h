// CTalveroThread: a thread with a fixed run loop: OnBeginThread, then ThreadRun about every
// millisecond (plus whatever ThreadRun itself waits) until a stop is asked, then OnEndThread.
// A derived class must call StopThread in its own destructor, before its members go away.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class CTalveroThread {
public:
    CTalveroThread();
    virtual ~CTalveroThread();
    CTalveroThread(const CTalveroThread&) = delete;
    CTalveroThread& operator=(const CTalveroThread&) = delete;

    // Starts the thread once; true when it runs (also when it was already started).
    bool StartThread();
    // Asks the loop to end and waits at most the given time for it. True when the thread
    // has ended (or never started); false when it is still busy after the time-out.
    bool StopThread(std::chrono::milliseconds timeout = std::chrono::milliseconds::max());
    bool IsThreadStarted() const;

    int run();

protected:
    virtual void ThreadRun() = 0;
    virtual void OnBeginThread() {}
    virtual void OnEndThread() {}

    // Waits the given time or until a stop is asked; false when a stop was asked.
    bool SleepOrStop(std::chrono::milliseconds duration);

    std::atomic<bool> m_IsRun{false};
    std::thread m_hThread;

private:
    mutable std::mutex m_StateLock;
    std::mutex m_JoinLock;
    std::condition_variable m_StateCv;
    std::thread::id m_ThreadId;
    bool m_bStarted = false;
    bool m_bStopRequested = false;
    bool m_bEnded = false;
};
