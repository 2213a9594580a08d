// The socket layer, the buffered socket layer, the SMTP client and the encoding routines
// against real peers on loopback. The program has a network namespace of its own, so its
// fixed ports are its alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mailsocket.h"
#include "mailutil.h"
#include "sendmail.h"
#include "serversocket.h"
#include "testsupport.h"
#include "tvsocket.h"

namespace {

// A global built before any test runs, so every test here already works inside the program's own
// network namespace.
OwnNetwork g_tOwnNetwork;

// A loopback peer: accepts one connection on nPort, answers each line with "echo:" + line,
// and closes after the line "bye".
class CEchoPeer {
public:
    // Socket setup runs on the caller's thread, so the port listens before the constructor returns
    // and a client may connect at once; only the accept and echo loop runs on m_tThread.
    explicit CEchoPeer(int nPort)
    {
        EXPECT_GT(m_uServer.SetProperty(nPort), 0);
        int nOn = 1;
        // SO_REUSEADDR, set before BindSocket, lets the fixed port be bound again right after an
        // earlier connection on it closed.
        m_uServer.SetSocketOption(SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn);
        EXPECT_EQ(m_uServer.BindSocket(), 0);
        EXPECT_EQ(m_uServer.ListenClient(5), 0);
        m_tThread = std::thread([this] {
            struct pollfd p = {m_uServer.GetServerSocketHandle(), POLLIN, 0};
            // Waits at most 10 s for a client and then gives up, so the destructor's join never
            // hangs when nothing connects.
            if (poll(&p, 1, 10000) <= 0)
                return;
            struct sockaddr_in tClient;
            CNSocket uConn;
            uConn.AttachSocket(m_uServer.AcceptRequest(&tClient));
            m_nClientPort = ntohs(tClient.sin_port);
            std::string strPending;
            char c;
            // Reads one byte at a time and echoes each full line; the loop ends on the client's
            // close, on an error, or right after replying to bye.
            while (uConn.RecvData(&c, 1) == 1) {
                if (c != '\n') {
                    strPending += c;
                    continue;
                }
                std::string strReply = "echo:" + strPending + "\n";
                uConn.SendData(strReply.data(), static_cast<int>(strReply.size()));
                if (strPending == "bye")
                    break;
                strPending.clear();
            }
        });
    }
    ~CEchoPeer()
    {
        if (m_tThread.joinable())
            m_tThread.join();
    }
    int m_nClientPort = 0;

private:
    CServerSocket m_uServer;
    std::thread m_tThread;
};

}  // namespace

TEST(TvSocket, ConnectedSocketAgainstALoopbackServer)
{
    CEchoPeer uPeer(7001);
    CNSocket uSocket;
    EXPECT_EQ(uSocket.SetProperty("127.0.0.1", 7001), 0);
    EXPECT_EQ(uSocket.SetProperty("127.0.0.1", 7001), -1);  // already held
    ASSERT_EQ(uSocket.ConnectServer(5), 0);

    unsigned char tAddr[16];
    int nPort = 0;
    // 8 bytes are too small for the 16-byte sockaddr_in, which gives -2; with 16 the address and
    // port come back.
    EXPECT_EQ(uSocket.GetServerInfo(tAddr, 8, nPort), -2);
    EXPECT_EQ(uSocket.GetServerInfo(tAddr, sizeof tAddr, nPort), 0);
    EXPECT_EQ(nPort, 7001);
    struct sockaddr_in tIn;
    memcpy(&tIn, tAddr, sizeof tIn);
    EXPECT_EQ(tIn.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

    EXPECT_EQ(uSocket.SendData("hello\nbye\n", 10), 10);
    char szReply[64] = {};
    // echo:hello with its newline is 11 bytes and echo:bye with its newline 9, giving 20; the
    // zeroed array keeps its last byte as terminator.
    EXPECT_EQ(uSocket.RecvData(szReply, sizeof szReply - 1), 20);  // to the peer's close
    EXPECT_STREQ(szReply, "echo:hello\necho:bye\n");

    // After DetachSocket the object holds no handle, and GetServerInfo then returns -1 and sets
    // the port to 0.
    EXPECT_EQ(uSocket.DetachSocket(), 0);
    EXPECT_EQ(uSocket.GetSocketHandle(), -1);
    EXPECT_EQ(uSocket.GetServerInfo(tAddr, sizeof tAddr, nPort), -1);
    EXPECT_EQ(nPort, 0);

    // Nobody listening; an address that is none.
    CNSocket uRefused;
    ASSERT_EQ(uRefused.SetProperty("127.0.0.1", 7002), 0);
    EXPECT_EQ(uRefused.ConnectServer(2), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    CNSocket uBad;
    EXPECT_EQ(uBad.SetProperty("not an address", 7001), -1);
    EXPECT_EQ(uBad.GetSocketHandle(), -1);
}

TEST(TvSocket, ListeningSocketOnlyOnce)
{
    CServerSocket uServer;
    // SetProperty creates the socket and returns its handle; a second call on the same object
    // returns -1 and keeps the first handle.
    int fd = uServer.SetProperty(7003);
    ASSERT_GT(fd, 0);
    EXPECT_EQ(uServer.SetProperty(7003), -1);
    EXPECT_EQ(uServer.GetServerSocketHandle(), fd);
    EXPECT_EQ(uServer.BindSocket(), 0);
    CServerSocket uSecond;
    ASSERT_GT(uSecond.SetProperty(7003), 0);
    EXPECT_NE(uSecond.BindSocket(), 0);  // the port is taken
    // ChangeServerSocket moves uSecond to another port with a new handle, after which binding
    // works.
    EXPECT_GT(uSecond.ChangeServerSocket(7004), 0);
    EXPECT_EQ(uSecond.BindSocket(), 0);
    uServer.CloseServerSocket();
    EXPECT_EQ(uServer.GetServerSocketHandle(), -1);
}

TEST(TvMailSocket, BufferedLinesBytesAndPrints)
{
    CEchoPeer uPeer(7010);
    // socket_create connects at once and returns nullptr on failure; the handle it returns knows
    // both ends.
    Socket_T S = socket_create("127.0.0.1", 7010, SOCKET_TCP, 5);
    ASSERT_NE(S, nullptr);
    EXPECT_EQ(socket_get_type(S), SOCKET_TCP);
    EXPECT_EQ(socket_get_remote_port(S), 7010);
    EXPECT_STREQ(socket_get_remote_host(S), "127.0.0.1");
    EXPECT_STREQ(socket_get_local_host(S), "127.0.0.1");
    EXPECT_GT(socket_get_local_port(S), 0);
    EXPECT_TRUE(socket_is_ready(S));

    EXPECT_EQ(socket_print(S, "line %d\n", 1), 7);
    char szLine[64];
    ASSERT_NE(socket_readln(S, szLine, sizeof szLine), nullptr);
    EXPECT_STREQ(szLine, "echo:line 1\n");
    // A size of 1 leaves room only for the terminator.
    EXPECT_EQ(socket_readln(S, szLine, 1), nullptr);  // no room: nothing read

    std::string strLong(3000, 'x');  // longer than the 1024-byte buffer
    // 3000 x and a newline make 3001 bytes; the echo adds echo: for 3006, read byte by byte across
    // several refills of the buffer, and the loop stops at 3006 so it never waits for a byte that
    // will not come.
    EXPECT_EQ(socket_print(S, "%s\n", strLong.c_str()), 3001);
    std::string strGot;
    for (int c; strGot.size() < 3006 && (c = socket_read_byte(S)) >= 0;)
        strGot += static_cast<char>(c);
    EXPECT_EQ(strGot, "echo:" + strLong + "\n");

    // Util_chomp cuts the text at its first CR or LF; the subject case below shows the rest after
    // a CRLF dropped as well.
    Util_chomp(szLine);
    EXPECT_STREQ(szLine, "echo:line 1");
    EXPECT_EQ(socket_write(S, const_cast<char*>("bye\n"), 4), 4);
    char szBye[32] = {};
    // echo:bye with its newline is 9 bytes.
    EXPECT_EQ(socket_read(S, szBye, sizeof szBye - 1), 9);  // to the peer's close
    EXPECT_STREQ(szBye, "echo:bye\n");
    // socket_free releases the socket and sets the caller's handle to nullptr.
    socket_free(&S);
    EXPECT_EQ(S, nullptr);

    EXPECT_EQ(socket_create("127.0.0.1", 7011, SOCKET_TCP, 2), nullptr);  // refused
    EXPECT_EQ(socket_create("no.such.host.invalid", 7011, SOCKET_TCP, 2), nullptr);
}

TEST(TvMailSocket, UdpRetriesAndRefusals)
{
    // A UDP peer that never answers: four sends, then EHOSTUNREACH.
    int nPeer = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(7020);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(nPeer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    Socket_T S = socket_create("127.0.0.1", 7020, SOCKET_UDP, 1);
    ASSERT_NE(S, nullptr);
    testing::internal::CaptureStdout();
    auto t0 = std::chrono::steady_clock::now();
    // The peer is bound, so nothing refuses the datagrams; socket_write sends four times and
    // prints a resend message before each of the last three.
    EXPECT_EQ(socket_write(S, const_cast<char*>("ping"), 4), -1);
    auto dt = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(errno, EHOSTUNREACH);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "udp_write: Resending request\nudp_write: Resending request\nudp_write: Resending request\n");
    // With the 1 s time-out given to socket_create the four waits add to 0.25 + 0.33 + 0.5 + 1,
    // about 2.08 s, so 1.9 s leaves room for timer slack.
    EXPECT_GE(dt, std::chrono::milliseconds(1900));  // 1/4 + 1/3 + 1/2 + 1 of the time-out
    int nDatagrams = 0;
    char sz[16];
    // MSG_DONTWAIT drains what is queued without blocking; each 4-byte datagram is one of the
    // sends.
    while (recv(nPeer, sz, sizeof sz, MSG_DONTWAIT) == 4)
        ++nDatagrams;
    EXPECT_EQ(nDatagrams, 4);
    EXPECT_TRUE(socket_is_ready(S));  // the peer exists: no refusal
    socket_free(&S);
    close(nPeer);

    Socket_T R = socket_create("127.0.0.1", 7021, SOCKET_UDP, 1);  // nobody there
    ASSERT_NE(R, nullptr);
    // With no socket on port 7021 the result differs from the bound peer above: socket_is_ready
    // reports false.
    EXPECT_FALSE(socket_is_ready(R));
    socket_free(&R);
}

TEST(TvMailUtil, Base64AndTexts)
{
    struct {
        const char* pszPlain;
        const char* pszCoded;
    } tCases[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""}, {"any carnal pleas", "YW55IGNhcm5hbCBwbGVhcw=="}};
    for (const auto& c : tCases) {
        // A length of 0 makes encode_base64 take the length of the text itself; the result is heap
        // memory the caller frees, and an empty text codes to an empty text while nullptr gives
        // nullptr.
        char* p = encode_base64(0, reinterpret_cast<const unsigned char*>(c.pszPlain));
        EXPECT_STREQ(p, c.pszCoded);
        free(p);
        unsigned char tOut[64] = {};
        // decode_base64 returns the number of bytes written; the zeroed tOut supplies the
        // terminator that STREQ needs.
        EXPECT_EQ(decode_base64(tOut, sizeof tOut, c.pszCoded), static_cast<int>(strlen(c.pszPlain)));
        EXPECT_STREQ(reinterpret_cast<char*>(tOut), c.pszPlain);
    }
    const unsigned char tBinary[] = {0, 0xFF, 0x10};
    // With an explicit length the zero byte inside the input is coded too.
    char* p = encode_base64(3, tBinary);
    EXPECT_STREQ(p, "AP8Q");
    free(p);
    EXPECT_EQ(encode_base64(0, nullptr), nullptr);
    unsigned char tOut[16] = {};
    EXPECT_EQ(decode_base64(tOut, sizeof tOut, "Y W\r\nJ*j"), 3);  // characters outside the alphabet dropped
    EXPECT_EQ(memcmp(tOut, "abc", 3), 0);
    EXPECT_EQ(decode_base64(tOut, sizeof tOut, "YQ=x"), 1);  // '=' in the third place ends the group

    char szText[] = "subject\r\nrest";
    Util_chomp(szText);
    EXPECT_STREQ(szText, "subject");

    char szDate[64];
    time_t t = 1700000000;
    ASSERT_NE(Util_getRFC822Date(&t, szDate, sizeof szDate), nullptr);
    struct tm tParsed = {};
    // The date must parse as weekday, day, month name, year and time, with the zone left over as a
    // sign and four digits; strptime counts tm_year from 1900.
    const char* pRest = strptime(szDate, "%a, %d %b %Y %H:%M:%S ", &tParsed);
    ASSERT_NE(pRest, nullptr) << szDate;
    EXPECT_EQ(tParsed.tm_year, 123) << szDate;
    EXPECT_TRUE(strlen(pRest) == 5 && (pRest[0] == '+' || pRest[0] == '-')) << szDate;
    // A 5-byte buffer cannot hold the date, so the call returns nullptr.
    EXPECT_EQ(Util_getRFC822Date(&t, szDate, 5), nullptr);

    char* s = xstrdup("copy");
    EXPECT_STREQ(s, "copy");
    // xresize keeps the contents when growing and, given nullptr, allocates anew.
    s = static_cast<char*>(xresize(s, 100));
    EXPECT_STREQ(s, "copy");
    free(s);
    void* q = xresize(nullptr, 10);
    EXPECT_NE(q, nullptr);
    free(q);
}

// A text whose length is not a multiple of 4 decodes its short last group as if filled with
// 'A': never past the room the caller gave.
TEST(TvMailUtil, Base64DecodeStopsAtTheDestination)
{
    struct {
        const char* pszCoded;
        size_t nRoom;
        const char* pszWritten;
        size_t nWritten;
    } tCases[] = {
        {"YQ", 1, "a", 1},           // "YQAA" would be a, 0, 0
        {"Y", 0, "", 0},             // nothing fits
        {"YWJjZA", 4, "abcd", 4},    // the second group would add d, 0, 0
        {"YWJjZA", 6, "abcd\0\0", 6},
        {"YWJj", 2, "ab", 2},        // a whole group cut as well
        {"YWJjZGU", 5, "abcde", 5},
    };
    for (const auto& c : tCases) {
        unsigned char tOut[16];
        // 0xEE marks untouched bytes, so any write at or past nRoom shows up in the loop below.
        memset(tOut, 0xEE, sizeof tOut);
        EXPECT_EQ(decode_base64(tOut, c.nRoom, c.pszCoded), static_cast<int>(c.nWritten)) << c.pszCoded;
        EXPECT_EQ(memcmp(tOut, c.pszWritten, c.nWritten), 0) << c.pszCoded;
        for (size_t i = c.nRoom; i < sizeof tOut; ++i)
            EXPECT_EQ(tOut[i], 0xEE) << c.pszCoded << " byte " << i;
    }
}

TEST(TvSendmail, OneMailToARealSmtpServer)
{
    TempDir dir;
    std::string strOut = dir / "mails";
    // The sink is a script beside the tests, started with the port and the file that received mail
    // goes to; its own output goes to sink.log.
    std::string strSink = std::string(TV_TEST_SOURCE_DIR) + "/smtp_sink.py";
    Peer uSink = Peer::spawn({"/usr/bin/python3", "-W", "ignore", strSink, "7025", strOut}, dir / "sink.log");
    ASSERT_TRUE(uSink.running());
    // Tries to connect every 0.1 s for up to 10 s until the sink listens.
    for (int i = 0; i < 100; ++i) {  // until it listens
        Socket_T S = socket_create("127.0.0.1", 7025, SOCKET_TCP, 1);
        if (S) {
            socket_free(&S);
            break;
        }
        usleep(100000);
    }
    mymailserver tServer = {};
    snprintf(tServer.host, sizeof tServer.host, "127.0.0.1");
    tServer.port = 7025;
    SetServerInfo(&tServer);
    // The subject carries a CRLF followed by a header line, and the body has a line holding only a
    // dot and one starting with two dots.
    mymail tMail = {"ops@example.org", "tvdaemon", "Disk alert\r\nBcc: x@y", "line one\n.\n..two", 0, 0, nullptr};
    testing::internal::CaptureStdout();
    sendmail(&tMail);
    std::string strLog = testing::internal::GetCapturedStdout();
    EXPECT_EQ(strLog.find("Sendmail error"), std::string::npos) << strLog;
    // Waits up to 10 s for the sink's file to fill.
    for (int i = 0; i < 100 && ReadText(strOut).empty(); ++i)
        usleep(100000);
    std::string strMail = ReadText(strOut);
    char szHost[256] = {};
    gethostname(szHost, sizeof szHost - 1);
    // rfind at position 0 tests for a prefix: the envelope sender is the sender name with @ and
    // this host's name, then the recipient.
    EXPECT_EQ(strMail.rfind(std::string("tvdaemon@") + szHost + "|ops@example.org|", 0), 0u) << strMail;
    EXPECT_NE(strMail.find("\nTo: ops@example.org\n"), std::string::npos) << strMail;
    EXPECT_NE(strMail.find("\nSubject: Disk alert\n"), std::string::npos) << strMail;  // no header smuggled in
    EXPECT_EQ(strMail.find("Bcc"), std::string::npos) << strMail;
    EXPECT_NE(strMail.find("\nX-Mailer: tvdaemon 1.0\n"), std::string::npos) << strMail;
    // The body arrives whole: lone dots were doubled on the wire and undone by the server.
    EXPECT_NE(strMail.find("\n\nline one\n.\n..two\n"), std::string::npos) << strMail;

    // A server that is not there: logged, nothing else.
    tServer.port = 7026;
    // SetServerInfo keeps a pointer to tServer, as the expected 7026 message below shows, which is
    // why it is reset to nullptr before tServer goes out of scope.
    testing::internal::CaptureStdout();
    sendmail(&tMail);
    strLog = testing::internal::GetCapturedStdout();
    EXPECT_NE(strLog.find("Cannot open a connection to the mailserver '127.0.0.1:7026'"), std::string::npos) << strLog;
    SetServerInfo(nullptr);
}
