// The Windows ReadWatch: WinSock posts a message to a hidden message window for each readable
// datagram (WSAAsyncSelect, which also makes the socket non-blocking); the window's procedure
// calls the handler. Start, Stop and every call of the handler happen on one thread, the
// container's, whose message loop delivers the messages.
#pragma once

#include <windows.h>

#include "read_watch.h"

namespace listencore {

class WindowReadWatch final : public ReadWatch {
public:
    explicit WindowReadWatch(UINT message) : m_message(message) {}
    ~WindowReadWatch() override { Stop(); }
    bool Start(UdpSocket& socket, Handler handler, void* arg) override;
    void Stop() override;
    HWND Window() const { return m_hwnd; }

private:
    static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    const UINT m_message;
    HWND m_hwnd = nullptr;
    UdpSocket* m_socket = nullptr;
    Handler m_handler = nullptr;
    void* m_arg = nullptr;
};

}  // namespace listencore
