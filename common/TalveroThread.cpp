#include "TalveroThread.h"

#include <system_error>

CTalveroThread::CTalveroThread() = default;

CTalveroThread::~CTalveroThread()
{
    StopThread();
    std::lock_guard<std::mutex> lock(m_JoinLock);
    if (m_hThread.joinable())
        m_hThread.detach();  // only when the thread itself destroys its object
}

bool CTalveroThread::StartThread()
{
    std::unique_lock<std::mutex> lock(m_StateLock);
    if (m_bStarted && !m_bEnded)
        return !m_bStopRequested;  // running (false: still ending after a stop)
    if (m_bStarted) {
        // Ended after a stop: collect it and start afresh.
        lock.unlock();
        {
            std::lock_guard<std::mutex> joinLock(m_JoinLock);
            if (m_hThread.joinable())
                m_hThread.join();
        }
        lock.lock();
        if (m_bStarted && !m_bEnded)
            return !m_bStopRequested;
    }
    m_bStarted = false;
    m_bEnded = false;
    m_bStopRequested = false;
    try {
        std::lock_guard<std::mutex> joinLock(m_JoinLock);
        m_hThread = std::thread([this] { run(); });
        m_ThreadId = m_hThread.get_id();
    } catch (const std::system_error&) {
        return false;
    }
    m_bStarted = true;
    return true;
}

int CTalveroThread::run()
{
    {
        std::lock_guard<std::mutex> lock(m_StateLock);
        m_IsRun = !m_bStopRequested;
    }
    OnBeginThread();
    while (m_IsRun) {
        if (!SleepOrStop(std::chrono::milliseconds(1)))
            break;
        ThreadRun();
    }
    OnEndThread();
    {
        std::lock_guard<std::mutex> lock(m_StateLock);
        m_bEnded = true;
    }
    m_StateCv.notify_all();
    return 0;
}

bool CTalveroThread::SleepOrStop(std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> lock(m_StateLock);
    return !m_StateCv.wait_for(lock, duration, [this] { return m_bStopRequested; });
}

bool CTalveroThread::StopThread(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_StateLock);
    m_bStopRequested = true;
    m_IsRun = false;
    m_StateCv.notify_all();
    if (!m_bStarted)
        return true;
    if (m_ThreadId == std::this_thread::get_id())
        return false;  // the thread itself cannot wait for its own end
    auto ended = [this] { return m_bEnded; };
    if (timeout == std::chrono::milliseconds::max())
        m_StateCv.wait(lock, ended);
    else if (!m_StateCv.wait_for(lock, timeout, ended))
        return false;
    lock.unlock();
    std::lock_guard<std::mutex> joinLock(m_JoinLock);
    if (m_hThread.joinable())
        m_hThread.join();
    return true;
}

bool CTalveroThread::IsThreadStarted() const
{
    std::lock_guard<std::mutex> lock(m_StateLock);
    return m_bStarted && !m_bEnded;
}
