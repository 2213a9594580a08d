#include "read_watch.h"

namespace listencore {

namespace {
constexpr unsigned kSliceMs = 20;
}

bool ThreadReadWatch::Start(UdpSocket& socket, Handler handler, void* arg)
{
    Stop();
    m_socket = &socket;
    m_handler = handler;
    m_arg = arg;
    m_stop.store(false);
    return m_thread.Start(&ThreadReadWatch::Entry, this);
}

void ThreadReadWatch::Stop()
{
    m_stop.store(true);
    m_thread.Join();
}

void ThreadReadWatch::Entry(void* self)
{
    auto* w = static_cast<ThreadReadWatch*>(self);
    while (!w->m_stop.load()) {
        const int r = w->m_socket->WaitReadable(kSliceMs);
        if (r < 0)
            SleepMs(kSliceMs);
        else if (r > 0 && !w->m_stop.load())
            w->m_handler(w->m_arg, kReadEvent);
    }
}

}  // namespace listencore
