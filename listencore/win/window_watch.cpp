#include "window_watch.h"

#include <winsock2.h>

#include "comserver.h"

namespace listencore {

namespace {
constexpr wchar_t kClass[] = L"TalveroSocketWindow";
}

bool WindowReadWatch::Start(UdpSocket& socket, Handler handler, void* arg)
{
    Stop();
    WNDCLASSW wc{};
    if (!GetClassInfoW(com::g_module, kClass, &wc)) {
        wc.lpfnWndProc = &WindowReadWatch::Proc;
        wc.hInstance = com::g_module;
        wc.lpszClassName = kClass;
        RegisterClassW(&wc);
    }
    m_hwnd = CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, com::g_module, nullptr);
    if (!m_hwnd)
        return false;
    SetWindowLongPtrW(m_hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    m_socket = &socket;
    m_handler = handler;
    m_arg = arg;
    if (WSAAsyncSelect(static_cast<SOCKET>(socket.Native()), m_hwnd, m_message, FD_READ) != 0) {
        Stop();
        return false;
    }
    return true;
}

void WindowReadWatch::Stop()
{
    if (!m_hwnd)
        return;
    if (m_socket)
        WSAAsyncSelect(static_cast<SOCKET>(m_socket->Native()), m_hwnd, 0, 0);
    SetWindowLongPtrW(m_hwnd, GWLP_USERDATA, 0);
    DestroyWindow(m_hwnd);
    m_hwnd = nullptr;
    m_socket = nullptr;
    // messages already posted went with the window
}

LRESULT CALLBACK WindowReadWatch::Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    auto* self = reinterpret_cast<WindowReadWatch*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self && msg == self->m_message) {
        if (WSAGETSELECTERROR(lp) == 0)
            self->m_handler(self->m_arg, WSAGETSELECTEVENT(lp));
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace listencore
