#include "ControlSocket.h"

#include <chrono>

namespace sonmarrmx {

using namespace listencore;

namespace {

constexpr unsigned kSliceMs = 20;
constexpr unsigned kFlushMs = 1500;

uint64_t NowMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

ControlSocket::ControlSocket(Network& network, unsigned paceMs) : m_network(network), m_paceMs(paceMs) {}

ControlSocket::~ControlSocket()
{
    Close();
}

void ControlSocket::SetAddress(uint32_t addr, uint16_t port)
{
    m_addr = addr;
    m_port = port;
}

bool ControlSocket::Active()
{
    Lock lk(m_mu);
    return m_state != State::Closed;
}

bool ControlSocket::Connected()
{
    Lock lk(m_mu);
    return m_state == State::Connected;
}

void ControlSocket::Open()
{
    {
        Lock lk(m_mu);
        if (m_state != State::Closed)
            return;
    }
    // a worker that ended by itself (error, peer closed) is joined before the next one starts
    if (m_worker)
        m_worker->Join();
    m_stop.store(false);
    {
        Lock lk(m_mu);
        m_state = State::Connecting;
    }
    m_worker = std::make_unique<Thread>();
    if (!m_worker->Start(&ControlSocket::WorkerEntry, this))
        CSError(nullptr);
}

void ControlSocket::Close()
{
    // requests already made (a stop before the page goes) are sent first, for a bounded time
    const uint64_t until = NowMs() + kFlushMs;
    for (;;) {
        {
            Lock lk(m_mu);
            if (m_queue.empty() || m_state == State::Closed)
                break;
        }
        if (NowMs() >= until)
            break;
        SleepMs(5);
    }
    m_stop.store(true);
    if (m_worker)
        m_worker->Join();
    m_worker.reset();
    Lock lk(m_mu);
    m_state = State::Closed;
    for (auto& i : m_queue)
        i->state.store(3);
    m_queue.clear();
}

void ControlSocket::Send(const std::string& request)
{
    auto item = std::make_shared<Item>();
    item->request = request;
    {
        Lock lk(m_mu);
        m_queue.push_back(item);
    }
    Open();
}

bool ControlSocket::Request(const std::string& request, size_t replyBytes, unsigned waitMs, std::string* reply)
{
    reply->clear();
    auto item = std::make_shared<Item>();
    item->request = request;
    item->replyBytes = replyBytes;
    item->waitMs = waitMs;
    {
        Lock lk(m_mu);
        if (m_state == State::Closed)
            return false;
        m_queue.push_back(item);
    }
    const uint64_t until = NowMs() + waitMs;
    while (item->state.load() < 2 && NowMs() < until)
        SleepMs(5);
    if (item->state.load() == 2) {
        *reply = item->reply;
        return true;
    }
    // given up: a request not yet sent is taken back; a reply that comes later is dropped
    item->abandoned.store(1);
    Lock lk(m_mu);
    for (auto it = m_queue.begin(); it != m_queue.end(); ++it)
        if (*it == item) {
            m_queue.erase(it);
            return false;
        }
    return item->state.load() >= 1 && item->state.load() != 3;
}

void ControlSocket::WorkerEntry(void* self)
{
    static_cast<ControlSocket*>(self)->Worker();
}

void ControlSocket::CSError(TcpSocket* s)
{
    // nothing raises: the error is only counted
    ++m_errors;
    if (s)
        s->Close();
    Closed();
}

void ControlSocket::Closed()
{
    Lock lk(m_mu);
    m_state = State::Closed;
    for (auto& i : m_queue)
        i->state.store(3);
    m_queue.clear();
}

// Reads what the server sends for up to ms (until item's reply is complete, when given).
void ControlSocket::Drain(TcpSocket& s, unsigned ms, Item* item)
{
    const uint64_t until = NowMs() + ms;
    char buf[256];
    for (;;) {
        const uint64_t now = NowMs();
        const unsigned left = now >= until ? 0 : static_cast<unsigned>(until - now);
        if (m_stop.load())
            return;
        int r = s.WaitReadable(left < kSliceMs ? left : kSliceMs);
        if (r < 0)
            return;
        if (r == 1) {
            long n = s.Receive(buf, sizeof buf);
            if (n <= 0) {
                // the server closed the connection (or it broke)
                s.Close();
                return;
            }
            if (item && !item->abandoned.load()) {
                item->reply.append(buf, static_cast<size_t>(n));
                if (item->reply.size() >= item->replyBytes)
                    return;
            } else if (!item) {
                // a reply for pacing only: one is enough
                if (ms > 0 && left > 0)
                    return;
            }
        } else if (left == 0) {
            return;
        }
    }
}

void ControlSocket::Worker()
{
    std::unique_ptr<TcpSocket> s = m_network.OpenTcp();
    auto cancelled = [](void* self) { return static_cast<ControlSocket*>(self)->m_stop.load(); };
    if (!s || !s->ConnectCancellable(m_addr, m_port, kSliceMs, cancelled, this)) {
        if (m_stop.load())
            Closed();
        else
            CSError(s.get());
        return;
    }
    {
        Lock lk(m_mu);
        m_state = State::Connected;
    }
    while (!m_stop.load()) {
        std::shared_ptr<Item> item;
        {
            Lock lk(m_mu);
            if (!m_queue.empty()) {
                item = m_queue.front();
                m_queue.pop_front();
            }
        }
        if (!item) {
            // between requests: late replies are read and dropped, a close is noticed
            int r = s->WaitReadable(kSliceMs);
            if (r == 1) {
                char buf[256];
                if (s->Receive(buf, sizeof buf) <= 0) {
                    Closed();
                    return;
                }
            } else if (r < 0) {
                CSError(s.get());
                return;
            }
            continue;
        }
        const long n = s->Send(item->request.data(), item->request.size());
        if (n != static_cast<long>(item->request.size())) {
            item->state.store(3);
            CSError(s.get());
            return;
        }
        item->state.store(1);
        if (item->replyBytes > 0)
            Drain(*s, item->waitMs, item.get());
        else
            Drain(*s, m_paceMs, nullptr);
        item->state.store(2);
        if (s->WaitReadable(0) < 0) {
            Closed();
            return;
        }
    }
    s->Close();
}

}  // namespace sonmarrmx
