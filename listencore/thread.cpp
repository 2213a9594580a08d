// Threads, locks and sleeps: Win32 on Windows, POSIX elsewhere.
#include "platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <time.h>
#endif

#include <chrono>
#include <new>

namespace listencore {

namespace {

struct Start {
    Thread::Entry entry;
    void* arg;
    std::atomic<bool>* returned;
};

void RunStart(void* p)
{
    Start s = *static_cast<Start*>(p);
    delete static_cast<Start*>(p);
    s.entry(s.arg);
    s.returned->store(true);
}

#ifdef _WIN32
DWORD WINAPI Trampoline(LPVOID p)
{
    RunStart(p);
    return 0;
}
#else
void* Trampoline(void* p)
{
    RunStart(p);
    return nullptr;
}
#endif

}  // namespace

Thread::~Thread()
{
    Join();
}

bool Thread::Start(Entry entry, void* arg)
{
    if (m_handle)
        return false;
    m_returned.store(false);
    auto* s = new (std::nothrow) listencore::Start{entry, arg, &m_returned};
    if (!s)
        return false;
#ifdef _WIN32
    HANDLE h = CreateThread(nullptr, 0, Trampoline, s, 0, nullptr);
    if (!h) {
        delete s;
        return false;
    }
    m_handle = h;
#else
    auto* t = new (std::nothrow) pthread_t;
    if (!t || pthread_create(t, nullptr, Trampoline, s) != 0) {
        delete t;
        delete s;
        return false;
    }
    m_handle = t;
#endif
    return true;
}

bool Thread::Wait(unsigned ms)
{
    if (!m_handle)
        return true;
#ifdef _WIN32
    return WaitForSingleObject(static_cast<HANDLE>(m_handle), ms) == WAIT_OBJECT_0;
#else
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!m_returned.load()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        SleepMs(1);
    }
    return true;
#endif
}

void Thread::Join()
{
    if (!m_handle)
        return;
#ifdef _WIN32
    WaitForSingleObject(static_cast<HANDLE>(m_handle), INFINITE);
    CloseHandle(static_cast<HANDLE>(m_handle));
#else
    auto* t = static_cast<pthread_t*>(m_handle);
    pthread_join(*t, nullptr);
    delete t;
#endif
    m_handle = nullptr;
}

#ifdef _WIN32
Mutex::Mutex() : m_impl(new CRITICAL_SECTION)
{
    InitializeCriticalSection(static_cast<CRITICAL_SECTION*>(m_impl));
}
Mutex::~Mutex()
{
    DeleteCriticalSection(static_cast<CRITICAL_SECTION*>(m_impl));
    delete static_cast<CRITICAL_SECTION*>(m_impl);
}
void Mutex::Lock() { EnterCriticalSection(static_cast<CRITICAL_SECTION*>(m_impl)); }
void Mutex::Unlock() { LeaveCriticalSection(static_cast<CRITICAL_SECTION*>(m_impl)); }
void SleepMs(unsigned ms) { Sleep(ms); }
#else
Mutex::Mutex() : m_impl(new pthread_mutex_t)
{
    pthread_mutex_init(static_cast<pthread_mutex_t*>(m_impl), nullptr);
}
Mutex::~Mutex()
{
    pthread_mutex_destroy(static_cast<pthread_mutex_t*>(m_impl));
    delete static_cast<pthread_mutex_t*>(m_impl);
}
void Mutex::Lock() { pthread_mutex_lock(static_cast<pthread_mutex_t*>(m_impl)); }
void Mutex::Unlock() { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m_impl)); }
void SleepMs(unsigned ms)
{
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}
#endif

}  // namespace listencore
