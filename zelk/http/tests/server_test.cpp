// The server over real sockets on loopback (the test program has a network namespace of its
// own): routing by exact URI, the answers to what is refused, bodies that are too large or
// too slow, and a server that goes on serving after each of them.
#include <gtest/gtest.h>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "http_internal.h"
#include "zelk_test_main.h"

namespace {

constexpr uint16_t kPort = 3838;

struct THttpAnswer {
    int status = 0;
    std::string body;
    std::string connection;
};

THttpAnswer Send(const std::string& method, const std::string& uri, const std::string& type, const std::string& body)
{
    Poco::Net::HTTPClientSession s("127.0.0.1", kPort);
    s.setTimeout(Poco::Timespan(10, 0));
    Poco::Net::HTTPRequest req(method, uri, Poco::Net::HTTPMessage::HTTP_1_1);
    if (!type.empty())
        req.setContentType(type);
    req.setContentLength(static_cast<std::streamsize>(body.size()));
    s.sendRequest(req) << body;
    Poco::Net::HTTPResponse resp;
    std::istream& in = s.receiveResponse(resp);
    THttpAnswer a;
    a.status = resp.getStatus();
    a.connection = resp.get("Connection", "");
    std::ostringstream out;
    Poco::StreamCopier::copyStream(in, out);
    a.body = out.str();
    return a;
}

THttpAnswer PostXml(const std::string& uri, const std::string& body, const std::string& type = "text/xml")
{
    return Send("POST", uri, type, body);
}

// Raw bytes on a connection of our own, then everything the server sends until it closes.
std::string RawExchange(Poco::Net::StreamSocket& s, const std::string& bytes)
{
    if (!bytes.empty())
        s.sendBytes(bytes.data(), static_cast<int>(bytes.size()));
    std::string got;
    char buf[4096];
    s.setReceiveTimeout(Poco::Timespan(15, 0));
    try {
        for (;;) {
            int n = s.receiveBytes(buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
    } catch (const Poco::Exception& e) {
        got += "\n[" + e.displayText() + "]";
    }
    return got;
}

// Ends a connection the server may have reset already.
void ShutdownQuietly(Poco::Net::StreamSocket& s)
{
    try {
        s.shutdown();
    } catch (const Poco::Exception&) {
    }
}

int g_nLastType = 0;

void Echo(TalveroResponse& r, XMLManager* pXml)
{
    std::vector<ATTNODE> list = pXml->getAttriList("child");
    g_nLastType = list.empty() ? 0 : atoi(list[0].attValue.c_str());
    r.getOutStream() << "<ok n=\"" << list.size() << "\"/>";
}

void Other(TalveroResponse& r, XMLManager*)
{
    r.getOutStream() << "other";
}

void Plain(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp)
{
    resp.setContentType("text/plain");
    resp.send() << "plain " << req.getMethod() << " " << req.getURI();
}

// A request still being answered when the server stops: it goes on working for a moment after
// the stop began (the test says when).
struct TSlowRequest {
    std::mutex m;
    std::condition_variable cv;
    bool bEntered = false;
    bool bStopping = false;
    std::atomic<bool> bEnded{false};
};
TSlowRequest g_Slow;

void Slow(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&)
{
    std::unique_lock<std::mutex> lock(g_Slow.m);
    g_Slow.bEntered = true;
    g_Slow.cv.notify_all();
    g_Slow.cv.wait_for(lock, std::chrono::seconds(20), [] { return g_Slow.bStopping; });
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    g_Slow.bEnded = true;
}

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_srv = std::make_unique<TalveroHTTPServer>(kPort);
        m_srv->setTest(true);
        m_srv->addHandler("/zelk", static_cast<TalveroIPCFunc>(Echo));
        m_srv->addHandler("/zelk", static_cast<TalveroIPCFunc>(Other));  // the first stays
        m_srv->addHandler("/plain", static_cast<TalveroNormalFunc>(Plain));
        m_srv->addHandler("/both", static_cast<TalveroNormalFunc>(Plain));
        m_srv->addHandler("/both", static_cast<TalveroIPCFunc>(Other));  // XML routes first
        m_srv->addHandler("/slow", static_cast<TalveroNormalFunc>(Slow));
        m_srv->start();
        ASSERT_TRUE(m_srv->isRunning());
    }
    void TearDown() override
    {
        SetRequestBodyTimeForTest(REQUEST_BODY_TIME);
        SetRequestHeadTimeForTest(REQUEST_HEAD_TIME);
        m_srv.reset();
    }
    // The server still answers an ordinary command.
    static void StillServing()
    {
        THttpAnswer a = PostXml("/zelk", "<r><child T=\"7\"/></r>");
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, "<ok n=\"1\"/>");
    }
    std::unique_ptr<TalveroHTTPServer> m_srv;
};

TEST_F(ServerTest, RoutesByTheExactUri)
{
    THttpAnswer a = PostXml("/zelk", "<r><child T=\"3\"/><child U=\"1\"/></r>");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "<ok n=\"2\"/>");
    EXPECT_EQ(g_nLastType, 3);
    EXPECT_EQ(a.connection, "Close");
    EXPECT_EQ(PostXml("/both", "<r/>").body, "other");
    a = Send("GET", "/plain", "", "");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "plain GET /plain");
    for (const char* uri : {"/zelk?x=1", "/zelk/", "/ZELK", "/zelk#a", "/", "/plain?"}) {
        a = PostXml(uri, "<r><child T=\"1\"/></r>");
        EXPECT_EQ(a.status, 501) << uri;
        EXPECT_EQ(a.body, "") << uri;
    }
    StillServing();
}

TEST_F(ServerTest, RefusedRequestsAreAnsweredAndTheServerGoesOn)
{
    struct {
        const char* type;
        std::string body;
        int status;
    } cases[] = {
        {"text/xml; charset=UTF-8", "<r><child T=\"1\"/></r>", 415},
        {"", "<r><child T=\"1\"/></r>", 415},
        {"text/xml", "<r><child T=\"1\"></r>", 400},
        {"text/xml", "not xml at all", 400},
        {"text/xml", std::string(REQUEST_BODY_MAX + 1, 'x'), 413},
        {"text/plain", std::string(3 * REQUEST_BODY_MAX, 'y'), 415},
    };
    for (const auto& c : cases) {
        g_nLastType = 0;
        THttpAnswer a = PostXml("/zelk", c.body, c.type);
        EXPECT_EQ(a.status, c.status) << c.type << " " << c.body.substr(0, 40);
        EXPECT_EQ(a.body, "") << c.type;
        EXPECT_EQ(g_nLastType, 0) << c.type;
        StillServing();
    }
}

TEST_F(ServerTest, AChunkedBodyIsReadUpToTheBound)
{
    // a body in chunks that never ends: refused once it passes the bound, while still coming
    Poco::Net::StreamSocket s(Poco::Net::SocketAddress("127.0.0.1", kPort));
    std::string head = "POST /zelk HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n";
    s.sendBytes(head.data(), static_cast<int>(head.size()));
    std::string chunk = "1000\r\n" + std::string(0x1000, 'z') + "\r\n";
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        try {
            while (!stop)
                s.sendBytes(chunk.data(), static_cast<int>(chunk.size()));
        } catch (...) {
            // the server closed
        }
    });
    std::string got = RawExchange(s, "");
    stop = true;
    ShutdownQuietly(s);
    sender.join();
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 413") << got;

    // a small chunked body is served
    Poco::Net::StreamSocket s2(Poco::Net::SocketAddress("127.0.0.1", kPort));
    std::string xml = "<r><child T=\"9\"/></r>";
    char len[16];
    snprintf(len, sizeof len, "%zx", xml.size());
    got = RawExchange(s2, head + len + "\r\n" + xml + "\r\n0\r\n\r\n");
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 200") << got;
    EXPECT_NE(got.find("<ok n=\"1\"/>"), std::string::npos) << got;
    EXPECT_EQ(g_nLastType, 9);
}

TEST_F(ServerTest, ABodyThatStallsIsRefusedInTime)
{
    SetRequestBodyTimeForTest(std::chrono::milliseconds(1500));
    Poco::Net::StreamSocket s(Poco::Net::SocketAddress("127.0.0.1", kPort));
    // 10 of 100 announced bytes, then a byte every 400 ms: each read alone is quick enough
    std::string head = "POST /zelk HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: 100\r\n\r\n<r><child ";
    const auto t0 = std::chrono::steady_clock::now();
    s.sendBytes(head.data(), static_cast<int>(head.size()));
    std::atomic<bool> stop{false};
    std::thread drip([&] {
        try {
            while (!stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
                s.sendBytes(" ", 1);
            }
        } catch (...) {
        }
    });
    std::string got = RawExchange(s, "");
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    stop = true;
    ShutdownQuietly(s);
    drip.join();
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 408") << got;
    EXPECT_GE(ms, 1400);
    EXPECT_LT(ms, 8000) << "refused near its time, not at a socket's time-out";
    StillServing();

    // a client that sends nothing more at all
    Poco::Net::StreamSocket s2(Poco::Net::SocketAddress("127.0.0.1", kPort));
    got = RawExchange(s2, head);
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 408") << got;
}

// Poco's chunk decoder skips a chunk extension within one read of the stream, however long
// it is: a client that sends one without end, fast or a byte at a time, is cut at the deadline.
TEST_F(ServerTest, AChunkExtensionWithoutEndIsCutAtTheDeadline)
{
    SetRequestBodyTimeForTest(std::chrono::milliseconds(1500));
    for (int pauseMs : {0, 300}) {
        Poco::Net::StreamSocket s(Poco::Net::SocketAddress("127.0.0.1", kPort));
        std::string head =
            "POST /zelk HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n10;ext=";
        const auto t0 = std::chrono::steady_clock::now();
        s.sendBytes(head.data(), static_cast<int>(head.size()));
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            const std::string more(pauseMs ? 1 : 1024, 'e');
            try {
                while (!stop) {
                    if (pauseMs)
                        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
                    s.sendBytes(more.data(), static_cast<int>(more.size()));
                }
            } catch (...) {
                // the server closed
            }
        });
        std::string got = RawExchange(s, "");
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        stop = true;
        ShutdownQuietly(s);
        sender.join();
        // the answer, unless the reset of a client still sending overtook it
        EXPECT_TRUE(got.substr(0, 12) == "HTTP/1.1 408" || got.rfind("\n[", 0) == 0) << pauseMs << ": " << got;
        EXPECT_GE(ms, 1400) << pauseMs;
        EXPECT_LT(ms, 8000) << pauseMs << ": cut near its deadline";
        StillServing();
    }
}

TEST(RequestHeadTest, TheHeadEndsAtItsEmptyLine)
{
    const struct {
        std::string bytes;
        size_t end;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 27},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n<body>", 27},
        {"GET / HTTP/1.1\nHost: x\n\nrest", 24},
        {"GET / HTTP/1.1\r\nHost: x\r\n", 0},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r", 0},
        {"GET / HTTP/1.1", 0},
        {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RequestHeadEnd(c.bytes.data(), c.bytes.size()), c.end) << c.bytes;
    EXPECT_EQ(RequestHeadEnd(nullptr, 10), 0u);
}

// Clients that send their head a byte at a time, more of them than the server has threads and
// queue places, hold none of them: an ordinary request is answered at once, and each slow one
// is answered 408 at its deadline.
TEST_F(ServerTest, SlowHeadsHoldNoThreadAndEndAtTheirDeadline)
{
    SetRequestHeadTimeForTest(std::chrono::milliseconds(4000));
    constexpr int kSlow = 220;  // over 100 threads and 100 queued
    std::vector<std::unique_ptr<Poco::Net::StreamSocket>> slow;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kSlow; ++i) {
        slow.push_back(std::make_unique<Poco::Net::StreamSocket>(Poco::Net::SocketAddress("127.0.0.1", kPort)));
        slow.back()->sendBytes("P", 1);
    }
    struct TDrip {
        std::atomic<bool> stop{false};
        std::thread t;
        ~TDrip()
        {
            stop = true;
            if (t.joinable())
                t.join();
        }
    } drip;
    drip.t = std::thread([&] {
        const std::string rest = "OST /zelk HTTP/1.1\r\nHost: slow\r\nX-Pad: " + std::string(40, 'p');
        for (size_t k = 0; k < rest.size() && !drip.stop; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            for (auto& s : slow) {
                try {
                    s->sendBytes(&rest[k], 1);
                } catch (...) {
                    // refused already
                }
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto tAsk = std::chrono::steady_clock::now();
    try {
        THttpAnswer a = PostXml("/zelk", "<r><child T=\"7\"/></r>");
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, "<ok n=\"1\"/>");
    } catch (const Poco::Exception& e) {
        ADD_FAILURE() << "the ordinary request among the slow ones: " << e.displayText();
    }
    // Answered at once (a thread-bound server refuses it, or answers only once a slow one ends).
    EXPECT_LT(std::chrono::steady_clock::now() - tAsk, std::chrono::milliseconds(3000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3900)) << "asked while all were slow";

    int n408 = 0, nReset = 0;
    for (auto& s : slow) {
        std::string got = RawExchange(*s, "");
        if (got.rfind("HTTP/1.1 408", 0) == 0)
            ++n408;
        else if (got.rfind("\n[", 0) == 0)
            ++nReset;  // a byte sent after the close overtook the answer
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(n408 + nReset, kSlow);
    EXPECT_GT(n408, 0);
    EXPECT_GE(ms, 3900);
    EXPECT_LT(ms, 20000);
    drip.stop = true;
    drip.t.join();
    StillServing();
}

TEST_F(ServerTest, AHeadThatArrivesInPiecesWithinItsTimeIsServed)
{
    SetRequestHeadTimeForTest(std::chrono::milliseconds(3000));
    Poco::Net::StreamSocket s(Poco::Net::SocketAddress("127.0.0.1", kPort));
    const std::string xml = "<r><child T=\"4\"/></r>";
    const std::string req = "POST /zelk HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: " +
                            std::to_string(xml.size()) + "\r\n\r\n" + xml;
    for (size_t at = 0; at < req.size(); at += 20) {
        const std::string piece = req.substr(at, 20);
        s.sendBytes(piece.data(), static_cast<int>(piece.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    const std::string got = RawExchange(s, "");
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 200") << got;
    EXPECT_NE(got.find("<ok n=\"1\"/>"), std::string::npos) << got;
    EXPECT_EQ(g_nLastType, 4);

    // A head over the bound is refused without waiting for its end.
    Poco::Net::StreamSocket big(Poco::Net::SocketAddress("127.0.0.1", kPort));
    const std::string huge = "POST /zelk HTTP/1.1\r\nX-Long: " + std::string(REQUEST_HEAD_MAX, 'h');
    const std::string answer = RawExchange(big, huge);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 431") << answer.substr(0, 80);
    StillServing();
}

TEST_F(ServerTest, StopFreesThePortAndEndsOpenConnections)
{
    Poco::Net::StreamSocket idle(Poco::Net::SocketAddress("127.0.0.1", kPort));
    std::string part = "POST /zelk HTTP/1.1\r\nHost: x\r\n";
    idle.sendBytes(part.data(), static_cast<int>(part.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto t0 = std::chrono::steady_clock::now();
    m_srv->stop();
    EXPECT_FALSE(m_srv->isRunning());
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(), 3000);
    EXPECT_THROW(PostXml("/zelk", "<r/>"), Poco::Exception);
    // the same port again at once
    m_srv->start();
    StillServing();
}

// A stop returns only once the requests in progress have ended, so nothing of the server runs
// on when ZELK ends after it (an ending process takes Poco's buffers from under such a request).
TEST_F(ServerTest, StopReturnsOnceTheRequestsInProgressHaveEnded)
{
    std::thread client([] {
        try {
            Send("GET", "/slow", "", "");
        } catch (const Poco::Exception&) {
            // the stop shut the connection
        }
    });
    {
        std::unique_lock<std::mutex> lock(g_Slow.m);
        EXPECT_TRUE(g_Slow.cv.wait_for(lock, std::chrono::seconds(20), [] { return g_Slow.bEntered; }));
        g_Slow.bStopping = true;
        g_Slow.cv.notify_all();
    }
    m_srv->stop();
    EXPECT_TRUE(g_Slow.bEnded) << "the stop returned while a request was being answered";
    client.join();
}

TEST(ServerPortTest, APortInUseIsReportedToTheCaller)
{
    Poco::Net::ServerSocket taken(Poco::Net::SocketAddress("0.0.0.0", kPort + 1), 8);
    TalveroHTTPServer srv(kPort + 1);
    srv.setTest(true);
    EXPECT_THROW(srv.start(), Poco::Exception);
    EXPECT_FALSE(srv.isRunning());
}

// ---------------------------------------------------------------- the body reader alone

// A stream that hands out its text a few bytes per refill, waiting before each.
class DripBuf : public std::streambuf {
public:
    DripBuf(std::string text, size_t step, std::chrono::milliseconds wait) : m_text(std::move(text)), m_step(step), m_wait(wait) {}

protected:
    int_type underflow() override
    {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        if (m_pos >= m_text.size())
            return traits_type::eof();
        std::this_thread::sleep_for(m_wait);
        size_t n = std::min(m_step, m_text.size() - m_pos);
        m_cur.assign(m_text, m_pos, n);
        m_pos += n;
        setg(m_cur.data(), m_cur.data(), m_cur.data() + n);
        return traits_type::to_int_type(*gptr());
    }

private:
    std::string m_text, m_cur;
    size_t m_step, m_pos = 0;
    std::chrono::milliseconds m_wait;
};

TEST(RequestBodyTest, ReadsWithinItsBoundsOfSizeAndTime)
{
    using std::chrono::milliseconds;
    struct {
        const char* name;
        size_t size, step;
        long long length;  // announced; -1 none
        bool chunked;
        int waitMs;
        EBodyRead want;
        size_t got;
    } cases[] = {
        {"announced and sent", 1000, 100, 1000, false, 0, EBodyRead::Ok, 1000},
        {"exactly the bound", 64 * 1024, 8192, 64 * 1024, false, 0, EBodyRead::Ok, 64 * 1024},
        {"announced over the bound", 10, 10, 64 * 1024 + 1, false, 0, EBodyRead::TooLarge, 0},
        {"chunks past the bound", 200 * 1024, 4096, -1, true, 0, EBodyRead::TooLarge, 0},
        {"chunks within the bound", 5000, 1000, -1, true, 0, EBodyRead::Ok, 5000},
        {"neither length nor chunks: no body", 500, 100, -1, false, 0, EBodyRead::Ok, 0},
        {"closed before the announced length", 50, 10, 100, false, 0, EBodyRead::Failed, 50},
        {"a drip slower than the time", 1000, 1, 1000, false, 20, EBodyRead::TooSlow, 0},
    };
    for (const auto& c : cases) {
        DripBuf buf(std::string(c.size, 'a'), c.step, milliseconds(c.waitMs));
        std::istream in(&buf);
        TBodySource src;
        src.pStream = &in;
        src.nContentLength = c.length;
        src.bChunked = c.chunked;
        std::vector<long long> timeouts;
        src.fnSetReceiveTimeout = [&](milliseconds left) { timeouts.push_back(left.count()); };
        std::string body;
        const auto t0 = std::chrono::steady_clock::now();
        // the drip against a short time; the others with room for a loaded machine
        const milliseconds time(c.waitMs ? 600 : 30000);
        EXPECT_EQ(ReadRequestBody(src, body, 64 * 1024, time), c.want) << c.name;
        const auto ms = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t0).count();
        if (c.want != EBodyRead::TooLarge && c.want != EBodyRead::TooSlow) {
            EXPECT_EQ(body.size(), c.got) << c.name;
        }
        EXPECT_LE(body.size(), 64u * 1024 + 8192) << c.name << ": never far past the bound";
        if (c.want == EBodyRead::TooSlow) {
            EXPECT_GE(ms, 580) << c.name;
            EXPECT_LT(ms, 3000) << c.name;
        }
        for (long long t : timeouts)
            EXPECT_LE(t, time.count()) << c.name << ": no read may wait past the time left";
    }
}

}  // namespace
