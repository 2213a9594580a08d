// A TCP echo server on Poco's TCP server. Nothing in ZELK starts it.
#include <Poco/Net/TCPServerConnectionFactory.h>

#include "TalveroHTTPServer.h"

namespace {

// Sends back what it receives until the peer ends its side, or an error.
void Echo(Poco::Net::StreamSocket& s)
{
    char buf[256];
    try {
        for (;;) {
            int n = s.receiveBytes(buf, sizeof buf);
            if (n <= 0)
                return;
            for (int sent = 0; sent < n;) {
                int k = s.sendBytes(buf + sent, n - sent);
                if (k <= 0)
                    return;
                sent += k;
            }
        }
    } catch (...) {
        // a failed connection ends; the server goes on
    }
}

}  // namespace

void TCPWork::run()
{
    Poco::Net::StreamSocket& s = socket();
    Echo(s);
    // Closed here, on the thread that received on it. Left to its last reference, the socket
    // is closed by whichever thread drops that, often Poco's acceptor, after this thread's
    // receives: Poco's atomic count orders the two, but inside Poco, where ThreadSanitizer
    // does not see it. The call goes past the virtual one of the inline Socket::close, which
    // would read the implementation here, before a delete unordered for the same reason;
    // the acceptor's sockets are plain StreamSocketImpls.
    s.impl()->Poco::Net::SocketImpl::close();
}

TalveroTCPServer::TalveroTCPServer(uint16_t port) : _port(port)
{
    _pSvs = new Poco::Net::ServerSocket;
    _pSvs->bind(Poco::Net::SocketAddress("0.0.0.0", port), true, false);
    _pSvs->listen(64);
    _pParams = new Poco::Net::TCPServerParams;
    _pParams->setMaxThreads(_maxThread);
    _pParams->setMaxQueued(_maxQueue);
    _pParams->duplicate();  // the server takes one reference
    _pSrv = new Poco::Net::TCPServer(new Poco::Net::TCPServerConnectionFactoryImpl<TCPWork>(), *_pSvs, _pParams);
}

TalveroTCPServer::~TalveroTCPServer()
{
    stop();
    delete _pSrv;
    delete _pSvs;
    _pParams->release();
}

void TalveroTCPServer::start()
{
    _pSrv->start();
}

void TalveroTCPServer::stop()
{
    _pSrv->stop();
}
