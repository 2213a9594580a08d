// BSD sockets for the controls: WinSock 2.2 on Windows, POSIX elsewhere. The two differ in
// names, in the receive time-out's type, in how a long datagram shows and in how a blocked
// receive is woken (Windows: an empty datagram to itself; Linux: shutting it down); either way
// the socket is closed after the reader has gone.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform.h"

namespace listencore {

namespace {

#ifdef _WIN32
using Sock = SOCKET;
constexpr Sock kNoSock = INVALID_SOCKET;
void CloseSock(Sock s) { closesocket(s); }
constexpr int kSendFlags = 0;
#else
using Sock = int;
constexpr Sock kNoSock = -1;
void CloseSock(Sock s) { close(s); }
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

sockaddr_in Endpoint(uint32_t addr, uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = addr;
    return sa;
}

Sock NewSocket(int type)
{
#ifdef _WIN32
    return socket(AF_INET, type, 0);
#else
    return socket(AF_INET, type | SOCK_CLOEXEC, 0);
#endif
}

// 1 when a receive would not block, 0 after ms, -1 on an error.
int WaitReadableSock(Sock s, unsigned ms)
{
    fd_set r;
    FD_ZERO(&r);
    FD_SET(s, &r);
    timeval tv{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000) * 1000};
    const int n = select(static_cast<int>(s) + 1, &r, nullptr, nullptr, &tv);
    return n < 0 ? -1 : (n > 0 ? 1 : 0);
}

class BsdTcp final : public TcpSocket {
public:
    explicit BsdTcp(Sock s) : m_s(s) {}
    ~BsdTcp() override { Close(); }

    bool Connect(uint32_t addr, uint16_t port) override
    {
        sockaddr_in sa = Endpoint(addr, port);
        return m_s != kNoSock && connect(m_s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    bool ConnectCancellable(uint32_t addr, uint16_t port, unsigned sliceMs, bool (*cancelled)(void*),
                            void* arg) override
    {
        if (m_s == kNoSock || !SetBlocking(false))
            return false;
        sockaddr_in sa = Endpoint(addr, port);
        bool ok = connect(m_s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        if (!ok && InProgress()) {
            while (!cancelled(arg)) {
                fd_set w, e;
                FD_ZERO(&w);
                FD_ZERO(&e);
                FD_SET(m_s, &w);
                FD_SET(m_s, &e);
                timeval tv{static_cast<long>(sliceMs / 1000), static_cast<long>(sliceMs % 1000) * 1000};
                int n = select(static_cast<int>(m_s) + 1, nullptr, &w, &e, &tv);
                if (n < 0)
                    break;
                if (n == 0)
                    continue;
                int err = 0;
                socklen_t len = sizeof err;
                ok = !FD_ISSET(m_s, &e) &&
                     getsockopt(m_s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 && err == 0;
                break;
            }
        }
        return SetBlocking(true) && ok;
    }
    int WaitReadable(unsigned ms) override { return m_s == kNoSock ? -1 : WaitReadableSock(m_s, ms); }
    long Send(const void* data, size_t len) override
    {
        if (m_s == kNoSock)
            return -1;
        return send(m_s, static_cast<const char*>(data), static_cast<int>(len), kSendFlags);
    }
    bool SetReceiveTimeout(unsigned ms) override
    {
        if (m_s == kNoSock)
            return false;
#ifdef _WIN32
        DWORD tv = ms;
#else
        timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000) * 1000};
#endif
        return setsockopt(m_s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&tv), sizeof tv) == 0;
    }
    long Receive(void* buf, size_t len) override
    {
        if (m_s == kNoSock)
            return -1;
        long n = recv(m_s, static_cast<char*>(buf), static_cast<int>(len), 0);
        return n < 0 ? -1 : n;
    }
    void Close() override
    {
        if (m_s != kNoSock)
            CloseSock(m_s);
        m_s = kNoSock;
    }

private:
    bool SetBlocking(bool on)
    {
#ifdef _WIN32
        u_long nb = on ? 0 : 1;
        return ioctlsocket(m_s, FIONBIO, &nb) == 0;
#else
        int fl = fcntl(m_s, F_GETFL);
        return fl >= 0 && fcntl(m_s, F_SETFL, on ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK)) == 0;
#endif
    }
    static bool InProgress()
    {
#ifdef _WIN32
        return WSAGetLastError() == WSAEWOULDBLOCK;
#else
        return errno == EINPROGRESS;
#endif
    }

    Sock m_s;
};

class BsdUdp final : public UdpSocket {
public:
    explicit BsdUdp(Sock s) : m_s(s) {}
    ~BsdUdp() override { Close(); }

    bool Bind(uint16_t port) override
    {
        sockaddr_in sa = Endpoint(htonl(INADDR_ANY), port);
        if (m_s == kNoSock || bind(m_s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            return false;
        socklen_t len = sizeof sa;
        if (getsockname(m_s, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
            m_port = ntohs(sa.sin_port);
        return true;
    }
    uint16_t LocalPort() const override { return m_port; }
    long SendTo(const void* data, size_t len, uint32_t addr, uint16_t port) override
    {
        if (m_s == kNoSock)
            return -1;
        sockaddr_in sa = Endpoint(addr, port);
        return sendto(m_s, static_cast<const char*>(data), static_cast<int>(len), 0, reinterpret_cast<sockaddr*>(&sa),
                      sizeof sa);
    }

    long ReceiveFrom(void* buf, size_t len, uint32_t* from) override
    {
        if (m_interrupted.load())
            return -1;
        sockaddr_in sa{};
#ifdef _WIN32
        int salen = sizeof sa;
        // WinSock fails a datagram longer than the buffer with WSAEMSGSIZE
        int n = recvfrom(m_s, static_cast<char*>(buf), static_cast<int>(len), 0, reinterpret_cast<sockaddr*>(&sa),
                         &salen);
        if (n == SOCKET_ERROR || m_interrupted.load())
            return -1;
#else
        iovec iov{buf, len};
        msghdr msg{};
        msg.msg_name = &sa;
        msg.msg_namelen = sizeof sa;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ssize_t n = recvmsg(m_s, &msg, 0);
        // as on Windows: a datagram cut to the buffer is an error
        if (n < 0 || (msg.msg_flags & MSG_TRUNC) || m_interrupted.load())
            return -1;
#endif
        if (from)
            *from = sa.sin_addr.s_addr;
        return n;
    }

    int WaitReadable(unsigned ms) override
    {
        return m_s == kNoSock || m_interrupted.load() ? -1 : WaitReadableSock(m_s, ms);
    }

    uintptr_t Native() const override { return static_cast<uintptr_t>(m_s); }

    void Interrupt() override
    {
        if (m_interrupted.exchange(true) || m_s == kNoSock)
            return;
#ifdef _WIN32
        // Closing the socket would wake the reader too, but its handle may then go to a new
        // socket before the reader's next call, which would wait there for ever. An empty
        // datagram to itself wakes it instead; Close, after the reader has gone, closes it. An
        // unbound socket has no reader waiting (its receive fails at once).
        if (m_port != 0) {
            sockaddr_in self = Endpoint(htonl(INADDR_LOOPBACK), m_port);
            sendto(m_s, "", 0, 0, reinterpret_cast<sockaddr*>(&self), sizeof self);
        }
#else
        shutdown(m_s, SHUT_RDWR);
#endif
    }

    void Close() override
    {
        if (m_s != kNoSock)
            CloseSock(m_s);
        m_s = kNoSock;
    }

private:
    Sock m_s;
    uint16_t m_port = 0;
    std::atomic<bool> m_interrupted{false};
};

int LastSocketError()
{
#ifdef _WIN32
    return WSAGetLastError();
#else
    return errno;
#endif
}

class BsdNetwork final : public Network {
public:
    BsdNetwork(uint8_t major, uint8_t minor)
    {
#ifdef _WIN32
        WSADATA data;
        m_startup = WSAStartup(MAKEWORD(major, minor), &data);
#else
        (void)major;
        (void)minor;
#endif
    }
    ~BsdNetwork() override
    {
#ifdef _WIN32
        if (m_startup == 0)
            WSACleanup();
#endif
    }
    int StartupResult() const override { return m_startup; }
    int LastError() const override { return m_lastError.load(); }
    std::unique_ptr<TcpSocket> OpenTcp() override
    {
        Sock s = NewSocket(SOCK_STREAM);
        if (s == kNoSock) {
            m_lastError.store(LastSocketError());
            return nullptr;
        }
        return std::unique_ptr<TcpSocket>(new (std::nothrow) BsdTcp(s));
    }
    std::unique_ptr<UdpSocket> OpenUdp() override
    {
        Sock s = NewSocket(SOCK_DGRAM);
        if (s == kNoSock) {
            m_lastError.store(LastSocketError());
            return nullptr;
        }
        return std::unique_ptr<UdpSocket>(new (std::nothrow) BsdUdp(s));
    }

private:
    int m_startup = 0;
    std::atomic<int> m_lastError{0};
};

}  // namespace

uint32_t ParseDottedAddress(const char* text)
{
    if (!text || !*text)
        return kNoAddress;
    return inet_addr(text);
}

std::unique_ptr<Network> MakeSocketNetwork(uint8_t major, uint8_t minor)
{
    return std::unique_ptr<Network>(new (std::nothrow) BsdNetwork(major, minor));
}

}  // namespace listencore
