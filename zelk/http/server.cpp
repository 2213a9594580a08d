// The HTTP server wrapper: the acceptor that hands a connection to Poco's HTTP handling
// once its request head has arrived, routes by exact URI, the plain and XML handlers, the
// response wrapper, and the bounded read of a request body.
#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerConnectionFactory.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Net/TCPServerDispatcher.h>
#include <Poco/ThreadPool.h>
#include <Poco/Timespan.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <ostream>
#include <sstream>
#include <vector>

#include "http_internal.h"
#include "logging.h"
#include "zelkcore.h"

namespace {

// While a refused request's client still sends, its bytes are read and dropped for at most
// this long (and this many), so that it reads our answer rather than a reset connection.
constexpr std::chrono::milliseconds LINGER_TIME{2000};
constexpr size_t LINGER_BYTES = 1024 * 1024;
// How long a stop waits for the requests in progress (their sockets shut) to end.
constexpr std::chrono::milliseconds STOP_WAIT{3000};

std::atomic<long long> g_nBodyTimeMs{REQUEST_BODY_TIME.count()};

Poco::Net::StreamSocket* SocketOf(Poco::Net::HTTPServerRequest& request)
{
    auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    return impl ? &impl->socket() : nullptr;
}

// A connection's receive time-out, set past the virtual call of Poco's inline
// Socket::setReceiveTimeout. That call reads the socket's implementation (its vtable pointer)
// in our code, and the gate's thread may drop the implementation's last reference after the
// handler dropped its own: Poco's atomic count orders the delete after our read, but inside
// Poco, where ThreadSanitizer does not see it, so the delete would be reported against the
// read. Every connection here is a plain StreamSocketImpl (the gate makes them), which does
// not override the function.
void SetReceiveTimeout(Poco::Net::StreamSocket& s, std::chrono::milliseconds time)
{
    s.impl()->Poco::Net::SocketImpl::setReceiveTimeout(Poco::Timespan(static_cast<long>(time.count()) * 1000));
}

// An answer without a body, the connection closed after it.
void SendEmpty(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status)
{
    if (response.sent())
        return;
    response.setStatusAndReason(status);
    response.setKeepAlive(false);
    response.setContentLength(0);
    response.send().flush();
}

// The answer is out; whatever the client still sends is dropped, within bounds, before the
// connection closes (a close with unread bytes would reset it under the answer).
void LingeringClose(Poco::Net::HTTPServerRequest& request)
{
    Poco::Net::StreamSocket* s = SocketOf(request);
    if (!s)
        return;
    try {
        s->shutdownSend();
        const auto until = std::chrono::steady_clock::now() + LINGER_TIME;
        char buf[8192];
        size_t n = 0;
        while (n < LINGER_BYTES) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            SetReceiveTimeout(*s, left);
            int r = s->receiveBytes(buf, sizeof buf);
            if (r <= 0)
                break;
            n += static_cast<size_t>(r);
        }
    } catch (...) {
        // a client gone or too slow: the connection closes anyway
    }
}

// At its deadline the read of a request body is ended from outside: the socket's receive side
// is shut, so a read waiting in Poco returns at once. A time-out per read alone does not bound
// it: Poco's chunk decoder reads byte by byte and skips a chunk extension of any length within
// one refill. One thread watches the deadlines of every request being read.
class CReadDeadlines {
public:
    static CReadDeadlines& Get()
    {
        static CReadDeadlines d;
        return d;
    }
    uint64_t Add(const Poco::Net::StreamSocket& s, std::chrono::steady_clock::time_point at)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const uint64_t id = m_nNext++;
        m_entries.emplace(id, TEntry{s, at, false});
        m_cv.notify_all();
        return id;
    }
    // True when the deadline had passed (the receive side was shut).
    bool Remove(uint64_t id)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_entries.find(id);
        if (it == m_entries.end())
            return false;
        const bool fired = it->second.bFired;
        m_entries.erase(it);
        return fired;
    }

private:
    struct TEntry {
        Poco::Net::StreamSocket s;
        std::chrono::steady_clock::time_point at;
        bool bFired;
    };
    CReadDeadlines() : m_thread([this] { Run(); }) {}
    ~CReadDeadlines()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_bStop = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    void Run()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        while (!m_bStop) {
            const auto now = std::chrono::steady_clock::now();
            auto next = std::chrono::steady_clock::time_point::max();
            for (auto& [id, e] : m_entries) {
                if (e.bFired)
                    continue;
                if (e.at <= now) {
                    try {
                        e.s.shutdownReceive();
                    } catch (...) {
                        // a connection already gone
                    }
                    e.bFired = true;
                } else if (e.at < next) {
                    next = e.at;
                }
            }
            if (next == std::chrono::steady_clock::time_point::max())
                m_cv.wait(lock);
            else
                m_cv.wait_until(lock, next);
        }
    }

    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_bStop = false;
    uint64_t m_nNext = 1;
    std::map<uint64_t, TEntry> m_entries;
    std::thread m_thread;  // last: started once the members above exist
};

std::atomic<long long> g_nHeadTimeMs{REQUEST_HEAD_TIME.count()};

}  // namespace

// ---------------------------------------------------------------- request heads

std::chrono::milliseconds RequestHeadTime()
{
    return std::chrono::milliseconds(g_nHeadTimeMs.load());
}

void SetRequestHeadTimeForTest(std::chrono::milliseconds time)
{
    g_nHeadTimeMs = time.count();
}

size_t RequestHeadEnd(const char* pBytes, size_t nLength)
{
    for (size_t i = 0; pBytes && i < nLength; ++i) {
        if (pBytes[i] != '\n')
            continue;
        if (i + 1 < nLength && pBytes[i + 1] == '\n')
            return i + 2;
        if (i + 2 < nLength && pBytes[i + 1] == '\r' && pBytes[i + 2] == '\n')
            return i + 3;
    }
    return 0;
}

// Poco's HTTP connections behind an acceptor of our own. A connection reaches the pool (Poco's
// dispatcher, at most _maxThread threads and _maxQueue queued) only once its whole request head
// has arrived. Until then one thread watches every waiting connection with poll, reading
// nothing (the head stays for Poco: it is only peeked, and SO_RCVLOWAT makes poll wake only
// for bytes beyond those already looked at), so clients that send their head slowly hold no
// pool thread. A head not complete within RequestHeadTime() is answered 408 and closed, one
// larger than REQUEST_HEAD_MAX 431.
class CRequestHeadGate {
public:
    // Takes the factory (a new object).
    CRequestHeadGate(TalveroHTTPServer::SendRequestHandlerFactory* pFactory, const Poco::Net::ServerSocket& socket,
                     Poco::Net::HTTPServerParams::Ptr pParams)
        : _pFactory(pFactory), _pFactoryPtr(pFactory), _socket(socket),
          _pDispatcher(new Poco::Net::TCPServerDispatcher(
              new Poco::Net::HTTPServerConnectionFactory(pParams, _pFactoryPtr), Poco::ThreadPool::defaultPool(),
              pParams))
    {
    }
    ~CRequestHeadGate()
    {
        stopAll(false);
        _pDispatcher->release();
    }
    CRequestHeadGate(const CRequestHeadGate&) = delete;
    CRequestHeadGate& operator=(const CRequestHeadGate&) = delete;

    void start()
    {
        _wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (_wake < 0)
            throw Poco::SystemException("eventfd", errno);
        const int lfd = _socket.impl()->sockfd();
        fcntl(lfd, F_SETFL, fcntl(lfd, F_GETFL) | O_NONBLOCK);
        _thread = std::thread([this] { Run(); });
    }

    // Stops accepting (the listening socket is closed), closes the connections still waiting
    // for their head and stops the dispatcher; with abortCurrent the requests in progress are
    // ended too.
    void stopAll(bool abortCurrent)
    {
        if (_thread.joinable()) {
            _bStop = true;
            const uint64_t one = 1;
            if (write(_wake, &one, sizeof one) < 0) {
                // the thread also ends at its next wake-up
            }
            _thread.join();
        }
        if (_wake >= 0) {
            close(_wake);
            _wake = -1;
        }
        try {
            _socket.close();
        } catch (...) {
        }
        if (!_bDispatcherStopped) {
            _bDispatcherStopped = true;
            _pDispatcher->stop();
            _pFactory->notifyServerStopped(abortCurrent);
            // Nothing of this server runs on once it is stopped: a process that ends next
            // would otherwise take Poco's buffers from under a request still being answered.
            const auto until = std::chrono::steady_clock::now() + STOP_WAIT;
            while (_pDispatcher->currentThreads() > 0) {
                if (std::chrono::steady_clock::now() >= until) {
                    if (const int n = _pDispatcher->currentConnections())
                        LogPrintf(1, "PRINT", "TalveroHTTPServer", __LINE__, "%d request(s) still in progress at the stop", n);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }

private:
    struct TWaiting {
        Poco::Net::StreamSocket s;
        int fd;
        std::chrono::steady_clock::time_point until;
        size_t nSeen = 0;      // bytes of the head looked at so far
        int nIdleWakes = 0;    // wake-ups without a new byte
    };
    typedef std::list<TWaiting>::iterator TIter;

    static std::string Peer(int fd)
    {
        sockaddr_in a{};
        socklen_t n = sizeof a;
        char sz[INET_ADDRSTRLEN] = "";
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            inet_ntop(AF_INET, &a.sin_addr, sz, sizeof sz);
        return sz;
    }

    void Accept()
    {
        const int lfd = _socket.impl()->sockfd();
        for (int i = 0; i < 64; ++i) {
            const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // No descriptor for it now: try again a little later rather than spin.
                    _pauseAcceptUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
                    LogPrintf(1, "PRINT", "TalveroHTTPServer", __LINE__, "accept fail [%s]", strerror(errno));
                }
                return;
            }
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (_waiting.size() >= REQUEST_HEAD_WAITING_MAX) {
                LogPrintf(1, "PRINT", "TalveroHTTPServer", __LINE__,
                          "%zu connections wait for their request head: the oldest is closed. From[%s]",
                          _waiting.size(), Peer(_waiting.front().fd).c_str());
                _waiting.pop_front();
            }
            _waiting.push_back({Poco::Net::StreamSocket(new Poco::Net::StreamSocketImpl(fd)), fd,
                                std::chrono::steady_clock::now() + RequestHeadTime()});
        }
    }

    // Answers the connection without reading its request (what it sent is dropped first, so
    // the close does not reset the answer away) and closes it.
    static void Refuse(TWaiting& w, const char* pszStatus)
    {
        char buf[4096];
        for (int i = 0; i < 8 && recv(w.fd, buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
        }
        std::string stAnswer = std::string("HTTP/1.1 ") + pszStatus + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        if (send(w.fd, stAnswer.data(), stAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
            // a client gone or not reading: it is closed anyway
        }
        shutdown(w.fd, SHUT_WR);
    }

    // Looks at what a waiting connection has sent: false when it is done with here (handed
    // to the pool, refused or closed).
    bool Examine(TWaiting& w, short revents)
    {
        static thread_local char buf[REQUEST_HEAD_MAX + 1];
        const ssize_t n = recv(w.fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        if (n == 0)
            return false;  // closed before a byte of its request
        const size_t nLen = static_cast<size_t>(n);
        const bool bPeerDone = (revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        if (RequestHeadEnd(buf, nLen) != 0 || bPeerDone) {
            // Whole (or all there will be: Poco answers a cut one): to the pool.
            const int lowat = 1;
            setsockopt(w.fd, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat);
            _pDispatcher->enqueue(w.s);
            return false;
        }
        if (nLen > REQUEST_HEAD_MAX) {
            LogPrintf(1, "PRINT", "TalveroHTTPServer", __LINE__, "Request head over %zu bytes refused. From[%s]",
                      REQUEST_HEAD_MAX, Peer(w.fd).c_str());
            Refuse(w, "431 Request Header Fields Too Large");
            return false;
        }
        if (nLen == w.nSeen && ++w.nIdleWakes > 16) {
            // Woken again and again without a byte (a system that ignores SO_RCVLOWAT):
            // Poco's own time-outs take over.
            _pDispatcher->enqueue(w.s);
            return false;
        }
        w.nSeen = nLen;
        // Wake only when a byte beyond these arrives.
        const int lowat = static_cast<int>(nLen + 1);
        setsockopt(w.fd, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat);
        return true;
    }

    void Run()
    {
        std::vector<pollfd> pfds;
        std::vector<TIter> polled;
        while (!_bStop) {
            const auto now = std::chrono::steady_clock::now();
            pfds.clear();
            polled.clear();
            pfds.push_back({_wake, POLLIN, 0});
            const bool bAccept = now >= _pauseAcceptUntil;
            pfds.push_back({bAccept ? _socket.impl()->sockfd() : -1, POLLIN, 0});
            auto next = bAccept ? std::chrono::steady_clock::time_point::max() : _pauseAcceptUntil;
            for (TIter it = _waiting.begin(); it != _waiting.end(); ++it) {
                pfds.push_back({it->fd, static_cast<short>(POLLIN | POLLRDHUP), 0});
                polled.push_back(it);
                next = std::min(next, it->until);
            }
            int timeout = -1;
            if (next != std::chrono::steady_clock::time_point::max()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
                timeout = left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 60000));
            }
            const int r = poll(pfds.data(), pfds.size(), timeout);
            if (_bStop)
                break;
            if (r < 0 && errno != EINTR) {
                LogPrintf(0, "PRINT", "TalveroHTTPServer", __LINE__, "poll fail [%s]", strerror(errno));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            if (r > 0) {
                for (size_t i = 0; i < polled.size(); ++i) {
                    const short ev = pfds[i + 2].revents;
                    if (ev != 0 && !Examine(*polled[i], ev))
                        _waiting.erase(polled[i]);
                }
                if (pfds[1].revents & POLLIN)
                    Accept();
            }
            const auto after = std::chrono::steady_clock::now();
            for (TIter it = _waiting.begin(); it != _waiting.end();) {
                if (it->until > after) {
                    ++it;
                    continue;
                }
                LogPrintf(1, "PRINT", "TalveroHTTPServer", __LINE__,
                          "Request head not complete in %lld ms, refused. From[%s]",
                          static_cast<long long>(RequestHeadTime().count()), Peer(it->fd).c_str());
                Refuse(*it, "408 Request Timeout");
                it = _waiting.erase(it);
            }
        }
        _waiting.clear();
    }

    TalveroHTTPServer::SendRequestHandlerFactory* _pFactory;   // owned through _pFactoryPtr
    Poco::Net::HTTPRequestHandlerFactory::Ptr _pFactoryPtr;
    Poco::Net::ServerSocket _socket;
    Poco::Net::TCPServerDispatcher* _pDispatcher;
    std::list<TWaiting> _waiting;  // gate thread only; oldest first
    std::chrono::steady_clock::time_point _pauseAcceptUntil{};
    std::atomic<bool> _bStop{false};
    bool _bDispatcherStopped = false;
    int _wake = -1;
    std::thread _thread;
};

// ---------------------------------------------------------------- body

std::chrono::milliseconds RequestBodyTime()
{
    return std::chrono::milliseconds(g_nBodyTimeMs.load());
}

void SetRequestBodyTimeForTest(std::chrono::milliseconds time)
{
    g_nBodyTimeMs = time.count();
}

EBodyRead ReadRequestBody(const TBodySource& src, std::string& stBody, size_t nMax, std::chrono::milliseconds time)
{
    stBody.clear();
    if (src.nContentLength > static_cast<long long>(nMax))
        return EBodyRead::TooLarge;
    if (src.nContentLength < 0 && !src.bChunked)
        return EBodyRead::Ok;
    if (src.nContentLength == 0 || !src.pStream)
        return EBodyRead::Ok;
    std::streambuf* sb = src.pStream->rdbuf();
    const auto until = std::chrono::steady_clock::now() + time;
    char buf[8192];
    try {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return EBodyRead::TooSlow;
            if (src.fnSetReceiveTimeout)
                src.fnSetReceiveTimeout(left);
            // The time is looked at before every refill of the stream (one receive, or a few
            // for a chunk's header); the deadline's watcher ends a receive that waits past it.
            if (sb->sgetc() == std::char_traits<char>::eof())
                break;
            std::streamsize avail = sb->in_avail();
            if (avail <= 0)
                avail = 1;
            if (avail > static_cast<std::streamsize>(sizeof buf))
                avail = sizeof buf;
            std::streamsize got = sb->sgetn(buf, avail);
            if (got <= 0)
                break;
            stBody.append(buf, static_cast<size_t>(got));
            if (stBody.size() > nMax)
                return EBodyRead::TooLarge;
        }
    } catch (const Poco::TimeoutException&) {
        return EBodyRead::TooSlow;
    } catch (const Poco::Exception&) {
        return EBodyRead::Failed;
    } catch (const std::exception&) {
        return EBodyRead::Failed;
    }
    if (src.nContentLength >= 0 && static_cast<long long>(stBody.size()) != src.nContentLength)
        return EBodyRead::Failed;  // the client closed early
    return EBodyRead::Ok;
}

// ---------------------------------------------------------------- server

TalveroHTTPServer::TalveroHTTPServer(uint16_t port) : _port(port)
{
    init();
}

TalveroHTTPServer::~TalveroHTTPServer()
{
    try {
        stop();
    } catch (...) {
    }
    if (_pParam)
        _pParam->release();
}

void TalveroHTTPServer::init()
{
    _test = false;
    _maxQueue = 100;
    _maxThread = 100;
    Poco::ThreadPool::defaultPool().addCapacity(100);
    _pParam = new Poco::Net::HTTPServerParams;
    _pParam->setMaxQueued(_maxQueue);
    _pParam->setMaxThreads(_maxThread);
    _pParam->setKeepAlive(false);  // one request per connection
}

void TalveroHTTPServer::setMaxThread(int n)
{
    _maxThread = n;
    Poco::ThreadPool::defaultPool().addCapacity(n);
}

void TalveroHTTPServer::addHandler(const std::string& uri, TalveroNormalFunc func)
{
    _linkMap.emplace(uri, func);
}

void TalveroHTTPServer::addHandler(const std::string& uri, TalveroIPCFunc func)
{
    _ipcMap.emplace(uri, func);
}

void TalveroHTTPServer::start()
{
    if (_pSrv)
        stop();
    _pSvs = new Poco::Net::ServerSocket;
    try {
        // no SO_REUSEPORT: a second server on the port fails rather than sharing it
        _pSvs->bind(Poco::Net::SocketAddress("0.0.0.0", _port), true, false);
        _pSvs->listen(64);
        _pSvs->setKeepAlive(true);
    } catch (...) {
        delete _pSvs;
        _pSvs = nullptr;
        throw;
    }
    _pSrv = new CRequestHeadGate(new SendRequestHandlerFactory(_linkMap, _ipcMap), *_pSvs,
                                 Poco::Net::HTTPServerParams::Ptr(_pParam, true));
    try {
        _pSrv->start();
    } catch (...) {
        delete _pSrv;
        _pSrv = nullptr;
        delete _pSvs;
        _pSvs = nullptr;
        throw;
    }
    _runningFlag = true;
    while (!_test && ZelkSleepMs(600 * 1000)) {
    }
    if (!_test)
        stop();  // ZELK is ending
}

void TalveroHTTPServer::stop()
{
    if (_pSrv)
        _pSrv->stopAll(true);
    _runningFlag = false;
    delete _pSrv;
    _pSrv = nullptr;
    delete _pSvs;
    _pSvs = nullptr;
}

TalveroHTTPServer::SendRequestHandlerFactory::SendRequestHandlerFactory(const TLinkMap& linkMap, const TIpcMap& ipcMap)
    : _linkMap(linkMap), _ipcMap(ipcMap)
{
}

void TalveroHTTPServer::SendRequestHandlerFactory::notifyServerStopped(bool bAbortCurrent)
{
    const bool bAbort = bAbortCurrent;
    serverStopped(this, bAbort);
}

Poco::Net::HTTPRequestHandler*
TalveroHTTPServer::SendRequestHandlerFactory::createRequestHandler(const Poco::Net::HTTPServerRequest& request)
{
    const std::string& uri = request.getURI();
    auto ipc = _ipcMap.find(uri);
    if (ipc != _ipcMap.end())
        return new TalveroIPCHandler(ipc->second);
    auto link = _linkMap.find(uri);
    if (link != _linkMap.end())
        return new TalveroNormalHandler(link->second);
    return nullptr;
}

// ---------------------------------------------------------------- handlers

void TalveroNormalHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    if (_func)
        _func(request, response);
}

void TalveroIPCHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    using Poco::Net::HTTPResponse;
    // A body may be left unread: the connection is not used for another request.
    response.setKeepAlive(false);
    if (request.getContentType() != "text/xml") {
        SendEmpty(response, HTTPResponse::HTTP_UNSUPPORTED_MEDIA_TYPE);
        LingeringClose(request);
        return;
    }

    std::string stBody;
    TBodySource src;
    src.pStream = &request.stream();
    src.nContentLength = request.hasContentLength() ? static_cast<long long>(request.getContentLength64()) : -1;
    src.bChunked = request.getChunkedTransferEncoding();
    if (Poco::Net::StreamSocket* s = SocketOf(request))
        src.fnSetReceiveTimeout = [s](std::chrono::milliseconds left) { SetReceiveTimeout(*s, left); };
    const std::chrono::milliseconds time = RequestBodyTime();
    EBodyRead eRead;
    if (Poco::Net::StreamSocket* s = SocketOf(request)) {
        const uint64_t id = CReadDeadlines::Get().Add(*s, std::chrono::steady_clock::now() + time);
        eRead = ReadRequestBody(src, stBody, REQUEST_BODY_MAX, time);
        // Cut at the deadline, a body can look ended (Poco's chunk decoder takes the cut for its end).
        if (CReadDeadlines::Get().Remove(id))
            eRead = EBodyRead::TooSlow;
    } else {
        eRead = ReadRequestBody(src, stBody, REQUEST_BODY_MAX, time);
    }
    switch (eRead) {
    case EBodyRead::Ok:
        break;
    case EBodyRead::TooLarge:
        LogPrintf(1, "PRINT", __func__, __LINE__, "Request body over %zu bytes refused. From[%s]", REQUEST_BODY_MAX,
                  request.clientAddress().toString().c_str());
        SendEmpty(response, HTTPResponse::HTTP_REQUESTENTITYTOOLARGE);
        LingeringClose(request);
        return;
    case EBodyRead::TooSlow:
        LogPrintf(1, "PRINT", __func__, __LINE__, "Request body not complete in %lld ms, refused. From[%s]",
                  static_cast<long long>(time.count()), request.clientAddress().toString().c_str());
        SendEmpty(response, HTTPResponse::HTTP_REQUEST_TIMEOUT);
        LingeringClose(request);
        return;
    case EBodyRead::Failed:
        return;  // the client is gone
    }

    bool bFailed = false;
    try {
        XMLManager xml;
        std::istringstream in(stBody);
        xml.getXMLStream(in);
        TalveroResponse resp(request, response);
        _func(resp, &xml);
    } catch (const Poco::Exception& e) {
        LogTrace("TRACE", "%s: catch exception. Msg[%s]", __func__, e.displayText().c_str());
        LogPrintf(0, "PRINT", __func__, __LINE__, "catch exception. Msg[%s]", e.displayText().c_str());
        bFailed = true;
    } catch (const std::string& text) {
        LogTrace("TRACE", "%s: catch exception(char*). Msg[%s]", __func__, text.c_str());
        LogPrintf(0, "PRINT", __func__, __LINE__, "catch exception. Msg[%s]", text.c_str());
        bFailed = true;
    } catch (...) {
        LogTrace("TRACE", "%s: catch exception(...)", __func__);
        LogPrintf(0, "PRINT", __func__, __LINE__, "catch exception(...)");
        bFailed = true;
    }
    try {
        SendEmpty(response, bFailed ? HTTPResponse::HTTP_BAD_REQUEST : HTTPResponse::HTTP_OK);
    } catch (...) {
        // the client is gone
    }
}

// ---------------------------------------------------------------- response

std::ostream& TalveroResponse::getOutStream()
{
    if (_response->sent())
        throw Poco::IllegalStateException("the response was sent already");
    return _response->send();
}

void TalveroResponse::sendFile(const std::string& path)
{
    _response->sendFile(path, "xml");
}
