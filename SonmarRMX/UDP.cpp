#include "UDP.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstring>

namespace sonmarrmx {

using listencore::kNoAddress;

uint32_t ResolveAddress(const char* text)
{
    if (!text || !*text)
        return kNoAddress;
    uint32_t a = listencore::ParseDottedAddress(text);
    if (a != kNoAddress)
        return a;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &res) != 0 || !res)
        return kNoAddress;
    a = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return a;
}

uint32_t GetLocalAddress()
{
    char name[81] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return kNoAddress;
    return ResolveAddress(name);
}

std::string DottedText(uint32_t addr)
{
    const auto* b = reinterpret_cast<const uint8_t*>(&addr);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

bool WaitThreadOrKill(listencore::Thread& thread, unsigned ms, TCustomUDPClient& reader)
{
    const bool ended = thread.Wait(ms);
    if (!ended)
        reader.Interrupt();
    thread.Join();
    return ended;
}

bool TCustomUDPClient::Check(bool succeeded, int error)
{
    if (!succeeded)
        m_lastError = error;
    return succeeded;
}

bool TCustomUDPClient::Open()
{
    Close();
    m_socket = m_network.OpenUdp();
    return Check(m_socket != nullptr, 1);
}

void TCustomUDPClient::Close()
{
    if (m_socket) {
        m_socket->Close();
        m_socket.reset();
    }
}

bool TCustomUDPClient::Bind(uint16_t port)
{
    // WSAEADDRINUSE, the usual cause: the portable socket tells no cause
    return Check(m_socket && m_socket->Bind(port), 10048);
}

long TCustomUDPClient::ReceiveFrom(uint8_t* buf, uint32_t* from)
{
    if (!m_socket)
        return -1;
    uint32_t sender = kNoAddress;
    long n = m_socket->ReceiveFrom(buf, kMaxDatagram, &sender);
    if (n < 0)
        return -1;
    m_sender = sender;
    if (from)
        *from = sender;
    return n;
}

uint16_t TCustomUDPClient::BoundPort() const
{
    return m_socket ? m_socket->LocalPort() : 0;
}

void TCustomUDPClient::Interrupt()
{
    if (m_socket)
        m_socket->Interrupt();
}

}  // namespace sonmarrmx
