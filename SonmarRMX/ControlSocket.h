// The controls' client socket to the recorder's live-listen server (the form's `CS`): opened
// with an asynchronous connect, requests sent in the order given once the connection is made,
// a socket error (refused connection, failed send) cleared and the socket closed (`CSError`).
//
// Requests made while the connection is still being set up wait and go out once connected. The
// server takes each read as one request, so a request follows the one before only after the
// server has answered that one or `pace` ms have passed. Replies nobody waits for are read and
// dropped, so the server never blocks writing to this client.
//
// Threads: the methods run on the container's thread; one worker thread per opening owns the
// connection. Waits are bounded.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "platform.h"

namespace sonmarrmx {

class ControlSocket {
public:
    ControlSocket(listencore::Network& network, unsigned paceMs);
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    void SetAddress(uint32_t addr, uint16_t port);
    uint16_t Port() const { return m_port; }
    uint32_t Address() const { return m_addr; }
    // Connecting or connected.
    bool Active();
    bool Connected();
    // Starts the connect unless active.
    void Open();
    // Ends the connection once the requests made are sent (waiting at most 1.5 s); those not
    // sent by then are dropped.
    void Close();
    // Queues a request, opening the socket when it is not active.
    void Send(const std::string& request);
    // When the socket is active: queues the request and waits up to waitMs for it to be sent and
    // for replyBytes of reply (fewer when the server closes or the time runs out). Returns whether
    // it was sent, and the reply. Nothing is sent when the socket is not active.
    bool Request(const std::string& request, size_t replyBytes, unsigned waitMs, std::string* reply);

    // Socket errors so far (each closed the socket).
    unsigned Errors() const { return m_errors.load(); }

private:
    struct Item {
        std::string request;
        size_t replyBytes = 0;    // 0: nobody waits for a reply
        unsigned waitMs = 0;
        std::atomic<int> state{0};  // 0 queued, 1 sent, 2 done (reply complete or given up), 3 dropped
        std::atomic<int> abandoned{0};
        std::string reply;
    };
    enum class State { Closed, Connecting, Connected };

    static void WorkerEntry(void* self);
    void Worker();
    void Drain(listencore::TcpSocket& s, unsigned ms, Item* item);
    // The error event of `CS` and its handler: the error is cleared (nothing raises), the socket,
    // when there is one, closed and the requests waiting dropped.
    void CSError(listencore::TcpSocket* s);
    // The connection is over (the server closed it, or Close asked): the requests waiting are dropped.
    void Closed();

    listencore::Network& m_network;
    const unsigned m_paceMs;
    uint32_t m_addr = listencore::kNoAddress;
    uint16_t m_port = 0;
    listencore::Mutex m_mu;
    State m_state = State::Closed;
    std::deque<std::shared_ptr<Item>> m_queue;
    std::atomic<bool> m_stop{false};
    std::atomic<unsigned> m_errors{0};
    std::unique_ptr<listencore::Thread> m_worker;
};

}  // namespace sonmarrmx
