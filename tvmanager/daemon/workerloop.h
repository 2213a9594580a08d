// CWorkerLoop: the event loop of each tvdaemon process. Every signal stays blocked in the
// process; the ones it waits for arrive through a signalfd and are handled in ordinary code,
// so handlers may print, log and use the database. Periodic duties run on monotonic timers,
// sockets on readable descriptors.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <vector>

#include <signal.h>
#include <sys/signalfd.h>

class CWorkerLoop {
public:
    typedef std::function<void(const struct signalfd_siginfo&)> TSignalHandler;
    typedef std::function<void()> THandler;

    CWorkerLoop() = default;
    ~CWorkerLoop();
    CWorkerLoop(const CWorkerLoop&) = delete;
    CWorkerLoop& operator=(const CWorkerLoop&) = delete;

    // Blocks every signal of the process and waits for tSignals. 0, or -1 (nothing blocked).
    int Open(std::initializer_list<int> tSignals);
    void OnSignal(int nSignal, TSignalHandler fn);
    // One handler for several signals, called with the signal's number.
    void OnSignals(std::initializer_list<int> tSignals, std::function<void(int)> fn);
    // Calls fn every nSeconds, first nSeconds from now. 0, or -1.
    int AddTimer(unsigned nSeconds, THandler fn);
    // Calls fn once, nMilliseconds from now: an id for Cancel, or -1.
    int After(unsigned nMilliseconds, THandler fn);
    // Drops a pending After; an id that has fired or was cancelled is ignored.
    void Cancel(int nId);
    // Calls fn whenever nFd is readable (the loop does not own nFd). 0, or -1.
    int AddDescriptor(int nFd, THandler fn);
    int RemoveDescriptor(int nFd);

    // Runs until Stop; 0, or -1 when the wait itself fails.
    int Run();
    void Stop() { m_bRunning = false; }

private:
    void DrainSignals();

    int m_nSignalFd = -1;
    bool m_bRunning = false;
    std::map<int, TSignalHandler> m_tSignalHandlers;
    std::map<int, THandler> m_tTimers;       // timerfd -> handler (owned)
    std::map<int, THandler> m_tOnce;         // one-shot timerfd -> handler (owned)
    std::map<int, THandler> m_tDescriptors;  // caller's fd -> handler
};

// Blocks every signal of the calling process: 0, or -1.
int fncBlockAllSignals();
