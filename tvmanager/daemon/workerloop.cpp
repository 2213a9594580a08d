#include "workerloop.h"

#include <cerrno>
#include <cstdint>

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

int fncBlockAllSignals()
{
    sigset_t tAll;
    sigfillset(&tAll);
    return sigprocmask(SIG_SETMASK, &tAll, nullptr) == 0 ? 0 : -1;
}

CWorkerLoop::~CWorkerLoop()
{
    if (m_nSignalFd >= 0)
        close(m_nSignalFd);
    for (const auto& [fd, fn] : m_tTimers)
        close(fd);
    for (const auto& [fd, fn] : m_tOnce)
        close(fd);
}

int CWorkerLoop::Open(std::initializer_list<int> tSignals)
{
    sigset_t tWanted;
    sigemptyset(&tWanted);
    for (int n : tSignals)
        sigaddset(&tWanted, n);
    int fd = signalfd(-1, &tWanted, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fncBlockAllSignals() != 0) {
        close(fd);
        return -1;
    }
    if (m_nSignalFd >= 0)
        close(m_nSignalFd);
    m_nSignalFd = fd;
    return 0;
}

void CWorkerLoop::OnSignal(int nSignal, TSignalHandler fn)
{
    m_tSignalHandlers[nSignal] = std::move(fn);
}

void CWorkerLoop::OnSignals(std::initializer_list<int> tSignals, std::function<void(int)> fn)
{
    for (int n : tSignals)
        m_tSignalHandlers[n] = [fn](const struct signalfd_siginfo& tInfo) { fn(static_cast<int>(tInfo.ssi_signo)); };
}

int CWorkerLoop::AddTimer(unsigned nSeconds, THandler fn)
{
    if (nSeconds == 0)
        return -1;
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0)
        return -1;
    struct itimerspec ts = {};
    ts.it_interval.tv_sec = nSeconds;
    ts.it_value.tv_sec = nSeconds;
    if (timerfd_settime(fd, 0, &ts, nullptr) != 0) {
        close(fd);
        return -1;
    }
    m_tTimers[fd] = std::move(fn);
    return 0;
}

int CWorkerLoop::After(unsigned nMilliseconds, THandler fn)
{
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0)
        return -1;
    struct itimerspec ts = {};
    ts.it_value.tv_sec = nMilliseconds / 1000;
    ts.it_value.tv_nsec = static_cast<long>(nMilliseconds % 1000) * 1000000L;
    if (nMilliseconds == 0)
        ts.it_value.tv_nsec = 1;  // a zero value would disarm the timer
    if (timerfd_settime(fd, 0, &ts, nullptr) != 0) {
        close(fd);
        return -1;
    }
    m_tOnce[fd] = std::move(fn);
    return fd;
}

void CWorkerLoop::Cancel(int nId)
{
    auto it = m_tOnce.find(nId);
    if (it == m_tOnce.end())
        return;
    close(it->first);
    m_tOnce.erase(it);
}

int CWorkerLoop::AddDescriptor(int nFd, THandler fn)
{
    if (nFd < 0)
        return -1;
    m_tDescriptors[nFd] = std::move(fn);
    return 0;
}

int CWorkerLoop::RemoveDescriptor(int nFd)
{
    return m_tDescriptors.erase(nFd) ? 0 : -1;
}

void CWorkerLoop::DrainSignals()
{
    struct signalfd_siginfo tInfo;
    while (read(m_nSignalFd, &tInfo, sizeof tInfo) == static_cast<ssize_t>(sizeof tInfo)) {
        auto it = m_tSignalHandlers.find(static_cast<int>(tInfo.ssi_signo));
        if (it != m_tSignalHandlers.end() && it->second)
            it->second(tInfo);
    }
}

int CWorkerLoop::Run()
{
    m_bRunning = true;
    while (m_bRunning) {
        std::vector<struct pollfd> tPoll;
        std::vector<int> tKinds;  // 0 signals, 1 timer, 2 descriptor, 3 one-shot timer
        if (m_nSignalFd >= 0) {
            tPoll.push_back({m_nSignalFd, POLLIN, 0});
            tKinds.push_back(0);
        }
        for (const auto& [fd, fn] : m_tTimers) {
            tPoll.push_back({fd, POLLIN, 0});
            tKinds.push_back(1);
        }
        for (const auto& [fd, fn] : m_tDescriptors) {
            tPoll.push_back({fd, POLLIN, 0});
            tKinds.push_back(2);
        }
        for (const auto& [fd, fn] : m_tOnce) {
            tPoll.push_back({fd, POLLIN, 0});
            tKinds.push_back(3);
        }
        if (tPoll.empty())
            return -1;
        int n = poll(tPoll.data(), tPoll.size(), -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        for (size_t i = 0; i < tPoll.size() && m_bRunning; ++i) {
            if (!(tPoll[i].revents & (POLLIN | POLLERR | POLLHUP)))
                continue;
            int fd = tPoll[i].fd;
            if (tKinds[i] == 0) {
                DrainSignals();
            } else if (tKinds[i] == 1) {
                uint64_t nExpired = 0;
                if (read(fd, &nExpired, sizeof nExpired) == static_cast<ssize_t>(sizeof nExpired)) {
                    auto it = m_tTimers.find(fd);
                    if (it != m_tTimers.end() && it->second)
                        it->second();
                }
            } else if (tKinds[i] == 3) {
                // Gone already when an earlier handler of this round cancelled it; its
                // descriptor number may even belong to a newer timer, which has not fired.
                auto it = m_tOnce.find(fd);
                uint64_t nExpired = 0;
                if (it == m_tOnce.end() || read(fd, &nExpired, sizeof nExpired) != static_cast<ssize_t>(sizeof nExpired))
                    continue;
                THandler fn = std::move(it->second);
                close(fd);
                m_tOnce.erase(it);
                if (fn)
                    fn();
            } else {
                auto it = m_tDescriptors.find(fd);
                if (it != m_tDescriptors.end() && it->second) {
                    THandler fn = it->second;  // the handler may remove its own entry
                    fn();
                }
            }
        }
    }
    return 0;
}
