// ZELK's HTTP command interface: a thin wrapper over Poco's HTTP server that routes a request
// by its exact URI to a plain handler or to an XML handler, the XML reader of a request body,
// the handler of "/zelk" with its five commands, and the thread that runs the server on TCP
// 3838. Also here: a TCP echo server and an XML document builder that ZELK does not use.
//
// Threading: every request runs on one of the server's pool threads (up to 100 at once) with
// its own XMLManager and TalveroResponse. The commands change a channel only through the
// recording engine, under that channel's mutex; they take no other lock.
#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerParams.h>
#include <Poco/SAX/SAXParser.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

class TalveroResponse;
class XMLManager;
class CRequestHeadGate;

// A plain route: the function answers the request itself.
typedef void (*TalveroNormalFunc)(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
// An XML route: the function reads the parsed body from the manager and answers through the
// response wrapper.
typedef void (*TalveroIPCFunc)(TalveroResponse& response, XMLManager* pXml);

// ---------------------------------------------------------------- the server

class TalveroHTTPServer {
public:
    explicit TalveroHTTPServer(uint16_t port);
    ~TalveroHTTPServer();
    TalveroHTTPServer(const TalveroHTTPServer&) = delete;
    TalveroHTTPServer& operator=(const TalveroHTTPServer&) = delete;

    // Adds a route; a URI that has one already keeps its first function. Routes are taken
    // by `start`: one added later counts from the next start.
    void addHandler(const std::string& uri, TalveroNormalFunc func);
    void addHandler(const std::string& uri, TalveroIPCFunc func);

    // Listens on the port on every address (backlog 64, keep-alive) and starts serving. A
    // connection holds a pool thread only once its whole request head has arrived: until then
    // one thread watches it, and a head not complete within RequestHeadTime() (10 s) is
    // answered 408, one over REQUEST_HEAD_MAX bytes 431; one request per connection.
    // While not in test mode it then keeps the calling thread, until ZELK is asked to stop;
    // it stops the server before it returns then. Poco exceptions (the port cannot be
    // bound) reach the caller.
    void start();
    // Stops serving (requests in progress are cut) and closes the listening socket.
    void stop();

    void setMaxQueue(int n) { _maxQueue = n; }
    int getMaxQueue() const { return _maxQueue; }
    // Also makes room for the new count in Poco's default thread pool.
    void setMaxThread(int n);
    int getMaxThread() const { return _maxThread; }
    void setTest(bool b) { _test = b; }
    bool isTest() const { return _test; }
    bool isRunning() const { return _runningFlag; }

    typedef std::map<std::string, TalveroNormalFunc> TLinkMap;
    typedef std::map<std::string, TalveroIPCFunc> TIpcMap;

    // Picks the handler of a request by its URI exactly as received (a query string
    // included): XML routes first, then plain ones, else none (Poco then answers 501).
    class SendRequestHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
    public:
        SendRequestHandlerFactory(const TLinkMap& linkMap, const TIpcMap& ipcMap);
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;
        // Tells the connections of the factory that the server stops (with bAbortCurrent they
        // shut their sockets).
        void notifyServerStopped(bool bAbortCurrent);

    private:
        // Copies taken at start: the pool threads read them while addHandler may run.
        const TLinkMap _linkMap;
        const TIpcMap _ipcMap;
    };

private:
    void init();

    // Poco's HTTP connections behind our acceptor, which hands a connection to the pool only
    // once its request head has arrived (server.cpp).
    CRequestHeadGate* _pSrv = nullptr;
    Poco::Net::ServerSocket _svs;  // never bound
    uint16_t _port;
    int _maxQueue = 100;
    int _maxThread = 100;
    std::string _add;
    Poco::Net::ServerSocket* _pSvs = nullptr;
    Poco::Net::HTTPServerParams* _pParam = nullptr;  // one reference held while the object lives
    std::atomic<bool> _runningFlag{false};
    TLinkMap _linkMap;
    TIpcMap _ipcMap;
    std::atomic<bool> _test{false};
};

class TalveroNormalHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit TalveroNormalHandler(TalveroNormalFunc func) : _func(func) {}
    ~TalveroNormalHandler() override = default;
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    TalveroNormalFunc _func;
};

// An XML request: content type exactly "text/xml", the body read (at most
// REQUEST_BODY_MAX bytes, within REQUEST_BODY_SECONDS) and parsed, then the function.
// Every request gets an answer: what the function did not send is sent empty (200), a
// refused one with its status (415 content type, 413 too large, 408 too slow, 400 not XML).
class TalveroIPCHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit TalveroIPCHandler(TalveroIPCFunc func) : _func(func) {}
    ~TalveroIPCHandler() override = default;
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    TalveroIPCFunc _func;
};

// The request and response of one exchange (not owned).
class TalveroResponse {
public:
    TalveroResponse(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
        : _request(&request), _response(&response)
    {
    }
    // Sends the response header (status and headers as Poco defaults them, no content type)
    // and returns the body stream. A response is sent once: a second call throws
    // Poco::IllegalStateException.
    std::ostream& getOutStream();
    // Sends a file with the media type "xml".
    void sendFile(const std::string& path);
    Poco::Net::HTTPServerRequest& request() { return *_request; }
    Poco::Net::HTTPServerResponse& response() { return *_response; }

private:
    Poco::Net::HTTPServerRequest* _request;
    Poco::Net::HTTPServerResponse* _response;
};

// ---------------------------------------------------------------- XML

// One XML attribute.
struct ATTNODE {
    std::string attName;
    std::string attValue;
};

enum XMLParserType { DOM = 0, SAX = 1 };

class TalveroXML;

// The reader of one request body. Failures are thrown as a text (std::string)
// "<function>: throw exception. Msg[...]" after a trace line and the log line
// "Throw exception".
class XMLManager {
public:
    XMLManager();
    ~XMLManager();
    XMLManager(const XMLManager&) = delete;
    XMLManager& operator=(const XMLManager&) = delete;

    // Reads the whole stream, logs "XML RECV[...]" and parses it (no external entities).
    bool getXMLStream(std::istream& istr);
    // The attributes of every element with that tag name, in document order.
    std::vector<ATTNODE> getAttriList(const std::string& elementName);
    // A new empty document builder.
    std::unique_ptr<TalveroXML> makeXML();
    void setXMLParserType(XMLParserType type) { _parserType = type; }
    XMLParserType getXMLParserType() const { return _parserType; }

private:
    Poco::XML::DOMParser _dParser;
    Poco::XML::SAXParser _sParser;
    std::string _path;
    std::fstream* _pFs = nullptr;
    Poco::AutoPtr<Poco::XML::Document> _pDoc;
    std::istream* _pIstr = nullptr;
    XMLParserType _parserType = DOM;
};

// A DOM document with a root element, built element by element (not used by ZELK).
class TalveroXML {
public:
    TalveroXML();
    explicit TalveroXML(const std::string& rootName);
    // An element appended to the document.
    void createElement(const std::string& name);
    // An element holding a text node, appended to the root element (to the document while
    // there is no root element).
    void createElement(const std::string& name, const std::string& text);
    // An element with three attributes, appended to the document.
    void createElement(const std::string& name, const std::string& att1, const std::string& val1,
                       const std::string& att2, const std::string& val2, const std::string& att3,
                       const std::string& val3);
    // The document, pretty-printed with "\n" line ends, on standard output.
    void printXML();
    Poco::XML::Document* document() { return _pDoc.get(); }

private:
    Poco::AutoPtr<Poco::XML::Document> _pDoc;
    Poco::XML::Element* _pRoot = nullptr;  // owned by the document
};

// ---------------------------------------------------------------- "/zelk"

// The handler of "/zelk": walks the attributes of the "child" elements in order; an
// INTERFACE_TYPE runs the command its first character names ("1" to "5") with the
// EXTENSION and TRUNK_NO seen before it (values carry over between elements).
void talveroZELKFunc(TalveroResponse& response, XMLManager* pXml);

// The commands. Each sends the response header first (CCS_GetURL once it has looked for
// the channel) and writes one reply element; CCS_GetURL sends nothing for an empty
// extension.
void CCS_GetURL(TalveroResponse& response, const std::string& extension);
void CCS_Start(TalveroResponse& response, const std::string& extension, const std::string& trunk);
void CCS_Stop(TalveroResponse& response, const std::string& extension, const std::string& trunk);
void CCS_Pause(TalveroResponse& response, const std::string& extension, const std::string& trunk);
void CCS_Resume(TalveroResponse& response, const std::string& extension, const std::string& trunk);

// The port of ZELK's HTTP command server.
inline constexpr uint16_t HTTP_COMMAND_PORT = 3838;

// Thread row 1: the server on HTTP_COMMAND_PORT with the route "/zelk", until ZELK stops.
// A port that cannot be bound ends the process (ExitProgram).
void* PocoServerThread(void* arg);

// ---------------------------------------------------------------- unused TCP echo server

// One connection of TalveroTCPServer: sends back what it receives, 256 bytes at a time,
// until the peer closes or an error.
class TCPWork : public Poco::Net::TCPServerConnection {
public:
    explicit TCPWork(const Poco::Net::StreamSocket& s) : Poco::Net::TCPServerConnection(s) {}
    void run() override;
};

// A Poco TCP server of TCPWork connections (at most 4 threads and 4 queued) on a port.
class TalveroTCPServer {
public:
    explicit TalveroTCPServer(uint16_t port);
    ~TalveroTCPServer();
    TalveroTCPServer(const TalveroTCPServer&) = delete;
    TalveroTCPServer& operator=(const TalveroTCPServer&) = delete;
    void start();
    void stop();
    void setMaxThread(int n) { _maxThread = n; }
    int getMaxThread() const { return _maxThread; }
    void setMaxQueue(int n) { _maxQueue = n; }
    int getMaxQueue() const { return _maxQueue; }

private:
    Poco::Net::ServerSocket* _pSvs = nullptr;
    Poco::Net::TCPServerParams* _pParams = nullptr;  // one reference held while the object lives
    Poco::Net::TCPServer* _pSrv = nullptr;
    uint16_t _port;
    int _maxThread = 4;
    int _maxQueue = 4;
};
