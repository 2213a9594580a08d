// Notice of datagrams waiting on a UDP socket, in the shape of the window system's socket
// notifications: the owner's function is called with the event kReadEvent for each readable
// datagram (it must read one, or it is called again). On Windows (win/window_watch.cpp) a
// hidden message window gets the socket's messages and calls it on the thread that started the
// watch, as a form's message handler runs; on Linux a thread of the watch's own stands in for
// the message loop and calls it there.
#pragma once

#include <atomic>
#include <memory>

#include "platform.h"

namespace listencore {

constexpr int kReadEvent = 1;  // FD_READ

class ReadWatch {
public:
    using Handler = void (*)(void* arg, int event);
    virtual ~ReadWatch() = default;
    // False when the notifications cannot be set up.
    virtual bool Start(UdpSocket& socket, Handler handler, void* arg) = 0;
    // No call of the handler begins after it returns.
    virtual void Stop() = 0;
};

// The Linux stand-in: a thread waiting for readable data.
class ThreadReadWatch final : public ReadWatch {
public:
    ~ThreadReadWatch() override { Stop(); }
    bool Start(UdpSocket& socket, Handler handler, void* arg) override;
    void Stop() override;

private:
    static void Entry(void* self);
    UdpSocket* m_socket = nullptr;
    Handler m_handler = nullptr;
    void* m_arg = nullptr;
    std::atomic<bool> m_stop{false};
    Thread m_thread;
};

}  // namespace listencore
