// Unit UDP of the SonmarRMX controls: address look-ups and TCustomUDPClient, one UDP socket on
// the controls' portable sockets (listencore).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform.h"

namespace sonmarrmx {

// A dotted address as it is, else the first IPv4 address of the host name; kNoAddress when
// neither works. Addresses are in network byte order.
uint32_t ResolveAddress(const char* text);
// The computer's own host name resolved; kNoAddress on failure.
uint32_t GetLocalAddress();
std::string DottedText(uint32_t addr);

class TCustomUDPClient;

// Waits up to ms for thread to end, then joins it. A thread still running then is not killed (it
// could hold a lock or be inside a device call): the receive it waits in on reader is ended
// instead (reader's socket receives nothing more until it is opened again). False when it had
// to be ended so.
bool WaitThreadOrKill(listencore::Thread& thread, unsigned ms, TCustomUDPClient& reader);

class TCustomUDPClient {
public:
    explicit TCustomUDPClient(listencore::Network& network) : m_network(network) {}
    virtual ~TCustomUDPClient() { Close(); }
    TCustomUDPClient(const TCustomUDPClient&) = delete;
    TCustomUDPClient& operator=(const TCustomUDPClient&) = delete;

    // Close, then a new UDP socket; false (last error 1) when none can be made.
    virtual bool Open();
    virtual void Close();
    // false when the socket cannot be bound; the last error is then 10048 (WSAEADDRINUSE, the
    // usual cause) whatever the cause.
    bool Bind(uint16_t port);
    // One blocking receive of at most 1500 bytes: its length (0 for an empty datagram), or -1
    // on an error (the sender is then not set).
    long ReceiveFrom(uint8_t* buf, uint32_t* from);
    uint16_t BoundPort() const;
    // Wakes a receive blocked in another thread; the socket stays until Close.
    void Interrupt();

    int LastError() const { return m_lastError; }
    uint32_t Sender() const { return m_sender; }
    bool IsOpen() const { return m_socket != nullptr; }

protected:
    // A socket call's outcome: a failed one stores error as the last error and gives false, the
    // caller then giving up silently.
    bool Check(bool succeeded, int error);

    int m_lastError = 0;

private:
    listencore::Network& m_network;
    std::unique_ptr<listencore::UdpSocket> m_socket;
    uint32_t m_sender = listencore::kNoAddress;
};

constexpr size_t kMaxDatagram = 1500;

}  // namespace sonmarrmx
