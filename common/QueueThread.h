// CQueueThread<T>: a FIFO of heap items drained by one worker thread that hands each item to
// a handler and then frees it. The worker sleeps on a condition variable until items arrive;
// each pass handles the items counted at its start, under the queue's lock, oldest first.
// A handler that throws loses only the item it was given. After Stop the queue handles
// pushed items at once on the caller's thread, so nothing pushed is ever stranded, until it
// is started again.
// The base CFileLog is the queue's own diagnostic log (both outputs off unless configured).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "FileLog.h"

template <typename T>
class CQueueThread : public CFileLog {
public:
    typedef std::function<void(T*)> THandler;

    CQueueThread() { SetLogFileWrite(false); }

    ~CQueueThread() override
    {
        Stop();
        WriteLog(m_stLogFileName.c_str(), "%s", "Good bye");
    }

    void SetHandlerFunc(THandler fnHandler)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_fnHandler = std::move(fnHandler);
        m_Cv.notify_all();
    }
    void SetQueueName(const std::string& stQueueName) { m_stQueueName = stQueueName; }
    void SetLogFileName(const std::string& stLogFileName) { m_stLogFileName = stLogFileName; }
    void SetLogFilePath(const std::string& stPath) { SetLogPath(stPath); }
    // Most items allowed (0: no limit). A pass that finds more drops them all and goes on.
    void SetMaxQueueSize(int nMax)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_nMaxQueueSize = nMax;
    }

    bool Start(THandler fnHandler)
    {
        if (!fnHandler)
            return false;
        SetHandlerFunc(std::move(fnHandler));
        return StartThread();
    }

    bool StartThread()
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        if (m_bStarted && !m_bExited) {
            WriteLog(m_stLogFileName.c_str(), "[%s] StartThread already started", m_stQueueName.c_str());
            return !m_bStopRequested;
        }
        if (m_bStarted) {
            // Ended after a stop: collect the old worker and start afresh.
            lock.unlock();
            {
                std::lock_guard<std::mutex> joinLock(m_JoinLock);
                if (m_hThread.joinable())
                    m_hThread.join();
            }
            lock.lock();
            if (m_bStarted && !m_bExited)
                return !m_bStopRequested;
        }
        m_bStarted = false;
        m_bExited = false;
        m_bStopRequested = false;
        try {
            std::lock_guard<std::mutex> joinLock(m_JoinLock);
            m_hThread = std::thread([this] { ThreadHandler(); });
            m_ThreadId = m_hThread.get_id();
        } catch (const std::system_error&) {
            WriteLog(m_stLogFileName.c_str(), "[%s] StartThread fail", m_stQueueName.c_str());
            return false;
        }
        m_bStarted = true;
        WriteLog(m_stLogFileName.c_str(), "[%s] StartThread success", m_stQueueName.c_str());
        return true;
    }

    // The queue owns the item from here on.
    void PushData(T* pData)
    {
        std::unique_ptr<T> pItem(pData);
        std::lock_guard<std::mutex> lock(m_Lock);
        if (m_bExited && m_fnHandler) {
            Handle(std::move(pItem));
            return;
        }
        m_List.push_back(std::move(pItem));
        m_Cv.notify_one();
    }

    // Lets the worker handle what is queued, then ends it. True when the worker has ended
    // within the time (or never ran); false when it is still busy.
    bool Stop(std::chrono::milliseconds timeout = std::chrono::milliseconds::max())
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        m_bStopRequested = true;
        m_Cv.notify_all();
        if (!m_bStarted) {
            m_bExited = true;
            return true;
        }
        if (m_ThreadId == std::this_thread::get_id())
            return false;
        auto exited = [this] { return m_bExited; };
        if (timeout == std::chrono::milliseconds::max())
            m_Cv.wait(lock, exited);
        else if (!m_Cv.wait_for(lock, timeout, exited))
            return false;
        lock.unlock();
        std::lock_guard<std::mutex> joinLock(m_JoinLock);
        if (m_hThread.joinable())
            m_hThread.join();
        return true;
    }

    bool IsRunning() const
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_bStarted && !m_bExited;
    }

    size_t GetSize() const
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_List.size();
    }

private:
    // Called with m_Lock held.
    void Handle(std::unique_ptr<T> pItem)
    {
        m_pData = pItem.get();
        try {
            m_fnHandler(pItem.get());
        } catch (...) {
            WriteLog(m_stLogFileName.c_str(), "%s", "<ERROR> Exception: Handler");
        }
        m_pData = nullptr;
    }

    void ThreadHandler()
    {
        WriteLog(m_stLogFileName.c_str(), "%s", "Thread handler start");
        std::unique_lock<std::mutex> lock(m_Lock);
        for (;;) {
            m_Cv.wait(lock, [this] { return m_bStopRequested || (!m_List.empty() && m_fnHandler); });
            if (m_List.empty() || !m_fnHandler)
                break;  // stop asked and everything handled
            int nSize = static_cast<int>(m_List.size());
            if (m_nMaxQueueSize != 0 && nSize > m_nMaxQueueSize) {
                WriteLog(m_stLogFileName.c_str(), "<ERROR> Max size over. Data clear. Now[%d] SetMax[%d]", nSize,
                         m_nMaxQueueSize);
                m_List.clear();
                continue;
            }
            WriteLog(m_stLogFileName.c_str(), "Get size[%d]", nSize);
            for (int i = 0; i < nSize && m_fnHandler && !m_List.empty(); ++i) {
                std::unique_ptr<T> pItem = std::move(m_List.front());
                m_List.pop_front();
                Handle(std::move(pItem));
            }
            WriteLog(m_stLogFileName.c_str(), "%s", "End work");
        }
        m_bExited = true;
        m_Cv.notify_all();
    }

    std::string m_stQueueName;
    std::string m_stLogFileName;
    THandler m_fnHandler;
    T* m_pData = nullptr;
    int m_nMaxQueueSize = 0;
    std::list<std::unique_ptr<T>> m_List;
    mutable std::mutex m_Lock;
    std::condition_variable m_Cv;
    std::mutex m_JoinLock;
    std::thread m_hThread;
    std::thread::id m_ThreadId;
    bool m_bStarted = false;
    bool m_bStopRequested = false;
    bool m_bExited = false;
};
