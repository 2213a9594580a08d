// Alert mails and notices against real sinks on loopback, the listener's records, and the
// memory and CPU measurement over a fixture /proc. The test program has a network namespace
// of its own, so the fixed ports (80, 6443) are its alone.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "alert.h"
#include "listener.h"
#include "procutil.h"
#include "systemcheck.h"
#include "testsupport.h"
#include "tvenv.h"

namespace {

OwnNetwork g_tOwnNetwork;

// Accepts one connection on 127.0.0.1:nPort and returns everything it sent.
class CSink {
public:
    // The socket is bound and listening before the constructor returns, so a sender started
    // afterwards finds the port open; the thread then waits up to 10 seconds for one connection
    // and reads until the peer closes.
    explicit CSink(int nPort)
    {
        m_nListen = socket(AF_INET, SOCK_STREAM, 0);
        int nOn = 1;
        // SO_REUSEADDR lets successive sinks bind the same port while an earlier connection still
        // lingers in TIME_WAIT.
        setsockopt(m_nListen, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(nPort));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(m_nListen, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        listen(m_nListen, 5);
        m_tThread = std::thread([this] {
            struct pollfd p = {m_nListen, POLLIN, 0};
            // No connection within the timeout leaves the data empty, which the comparing
            // expectation then reports.
            if (poll(&p, 1, 10000) <= 0)
                return;
            int fd = accept(m_nListen, nullptr, nullptr);
            char sz[4096];
            ssize_t n;
            while ((n = read(fd, sz, sizeof sz)) > 0)
                m_strData.append(sz, static_cast<size_t>(n));
            close(fd);
        });
    }
    ~CSink() { Take(); }
    // Joins the reader first, so the data is complete once the sender has closed; a second call
    // returns the same data, and the destructor calls it so the thread is joined on every path.
    std::string Take()
    {
        if (m_tThread.joinable())
            m_tThread.join();
        if (m_nListen >= 0)
            close(m_nListen);
        m_nListen = -1;
        return m_strData;
    }

private:
    int m_nListen = -1;
    std::thread m_tThread;
    std::string m_strData;
};

// Listens on 127.0.0.1:nPort without accepting; Take returns what each queued connection
// sent, in arrival order (a notice is a connect, one write and a close).
class CQueueSink {
public:
    // Non-blocking, so Take's accept returns -1 once the backlog is drained instead of waiting;
    // the backlog of 64 holds the notices queued between two Takes.
    explicit CQueueSink(int nPort)
    {
        m_nListen = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int nOn = 1;
        setsockopt(m_nListen, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(nPort));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(m_nListen, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        listen(m_nListen, 64);
    }
    ~CQueueSink() { close(m_nListen); }
    std::vector<std::string> Take()
    {
        std::vector<std::string> tSent;
        int fd;
        // Accepted sockets do not inherit O_NONBLOCK on Linux, so read may block; the 5-second
        // poll bounds each wait, and a read of 0 marks the sender's close.
        while ((fd = accept(m_nListen, nullptr, nullptr)) >= 0) {
            std::string strData;
            char sz[4096];
            struct pollfd p = {fd, POLLIN, 0};
            while (poll(&p, 1, 5000) > 0) {
                ssize_t n = read(fd, sz, sizeof sz);
                if (n <= 0)
                    break;
                strData.append(sz, static_cast<size_t>(n));
            }
            close(fd);
            tSent.push_back(strData);
        }
        return tSent;
    }

private:
    int m_nListen = -1;
};

// Builds a string from byte values, for expected binary headers that contain zero bytes.
std::string Bytes(std::initializer_list<int> t)
{
    std::string s;
    for (int n : t)
        s += static_cast<char>(n);
    return s;
}

}  // namespace

TEST(TvAlert, MailRequestsCarryEncodedFormValues)
{
    // Unreserved characters pass unchanged; space becomes '+' and every other byte %XX in upper
    // case, UTF-8 byte by byte.
    EXPECT_EQ(FormEncode("AZaz09*-._"), "AZaz09*-._");
    EXPECT_EQ(FormEncode("a b&c=d%e+f/\xC3\xA9\n"), "a+b%26c%3Dd%25e%2Bf%2F%C3%A9%0A");

    // With path number 2 the body ends in type=mail2&pathno=2; the checks pin the request line,
    // the headers, Content-Length and that the body closes the request.
    mymail tMail = {"ops@example.org", "administrator@localhost", "Disk alert", "use = 95% & rising", 0, 0, nullptr};
    std::string strRequest = MakeMailRequest("192.0.2.10", tMail, 2);
    const std::string strBody = "from=administrator%40localhost&to=ops%40example.org&subject=Disk+alert&memo=use+%3D+95%25+"
                                "%26+rising&type=mail2&pathno=2";
    EXPECT_EQ(strRequest.rfind("POST http://192.0.2.10/work/interface/ProcSendControl.php HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(strRequest.find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
    EXPECT_NE(strRequest.find("\r\nHost: 192.0.2.10\r\n"), std::string::npos);
    EXPECT_NE(strRequest.find("\r\nContent-Length:" + std::to_string(strBody.size()) + "\r\nConnection: Keep-Alive\r\n"
                              "Cache-Control: no-cache\r\n\r\n" + strBody),
              std::string::npos);
    EXPECT_EQ(strRequest.substr(strRequest.size() - strBody.size()), strBody);
    // Path number 0 leaves pathno out of the body.
    EXPECT_EQ(MakeMailRequest("h", tMail, 0).find("pathno"), std::string::npos);
}

TEST(TvAlert, NoticesOnTheWire)
{
    // A notice is an eight-byte header followed by "title:...|content:..."; the text here is 25
    // bytes, and the last two header bytes carry that length low byte first.
    EXPECT_EQ(MakeNotice("CPU alert", "x"), Bytes({1, 0, 1, 0, 0, 0, 25, 0}) + "title:CPU alert|content:x");
    // 2000 characters of content are cut so the text is 1023 bytes, which the header gives as FF
    // 03.
    std::string strLong = MakeNotice("t", std::string(2000, 'y').c_str());
    EXPECT_EQ(strLong.size(), 8u + 1023u);
    EXPECT_EQ(strLong.substr(6, 2), Bytes({0xFF, 0x03}));

    {
        CSink uSink(NOTICE_PORT);
        // With the rate at 600, a last-sent time of now holds the notice back and returns 0; with
        // 0 it goes out and returns 1.
        m_nDuration = 600;
        EXPECT_EQ(SendNoti("Momory alert", "100% used", 0, 0), 1);
        EXPECT_EQ(uSink.Take(), MakeNotice("Momory alert", "100% used"));
    }
    // Held back within the alert rate; sent again once it has passed.
    EXPECT_EQ(SendNoti("Momory alert", "again", MonotonicSeconds(), 0), 0);
    m_nDuration = 0;
    {
        CSink uSink(NOTICE_PORT);
        EXPECT_EQ(SendNoti("Momory alert", "again", MonotonicSeconds(), 0), 1);
        EXPECT_EQ(uSink.Take(), MakeNotice("Momory alert", "again"));
    }
    // Nobody listening: -1.
    EXPECT_EQ(SendNoti("CPU alert", "x", 0, 0), -1);
    // Puts the rate back for the tests that follow.
    m_nDuration = 600;
}

TEST(TvAlert, MailPostReachesTheFormHandler)
{
    // The mail is posted to the local IP on port 80; once the sink is gone the same send returns
    // -1.
    GetEnvVariables()->strLocalIP = "127.0.0.1";
    mymail tMail = {"a@b", "administrator@localhost", "ZELK", "ZELK START", 0, 0, nullptr};
    {
        CSink uSink(80);
        EXPECT_EQ(sendMailWithHttp(&tMail, 0), 0);
        EXPECT_EQ(uSink.Take(), MakeMailRequest("127.0.0.1", tMail, 0));
    }
    EXPECT_EQ(sendMailWithHttp(&tMail, 0), -1);
}

TEST(TvListener, RequestAndReplyRecords)
{
    // Each field is two bytes, high byte first, as the encoded reply below shows, so the size
    // reads 0xFFFF.
    const unsigned char tRequest[8] = {0x00, 0x01, 0x02, 0x02, 0x20, 0x00, 0xFF, 0xFF};
    STVHeader t = DecodeHeader(tRequest);
    EXPECT_EQ(t.version, TV_VERSION);
    EXPECT_EQ(t.cmd, TV_CMD_TERMINATE);
    EXPECT_EQ(t.option, TV_TARGET_RECORDING);
    EXPECT_EQ(t.size, 0xFFFF);
    EXPECT_TRUE(fncCheckRequest(t));  // any size

    unsigned char tWire[8];
    EncodeHeader({TV_VERSION, TV_CMD_REPLY, 0, 0}, tWire);
    const unsigned char tReply[8] = {0x00, 0x01, 0x00, 0x0F, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(tWire, tReply, 8), 0);

    // Rejections print to stdout; the target message comes from the first call, the version and
    // command messages from the second, and the line of header fields from the first.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(fncCheckRequest({TV_VERSION, TV_CMD_TERMINATE, 0x0021, 0}));
    EXPECT_FALSE(fncCheckRequest({0x0200, 0x0101, TV_TARGET_RECORDING, 0}));
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(strOut.find("[LISTENER] [Invalid target]"), std::string::npos);
    EXPECT_NE(strOut.find("[LISTENER] [Invalid version]"), std::string::npos);
    EXPECT_NE(strOut.find("[LISTENER] [Invalid command]"), std::string::npos);
    EXPECT_NE(strOut.find("version = 0x0100, command = 0x0202, option = 0x0021, length = 0x0000"), std::string::npos);
}

TEST(TvSystemCheck, ThresholdsMountsAndDiskFigures)
{
    // Each pair is an input and the threshold expected from it; three digits, a sign or no digits
    // fall back to 70.
    struct {
        const char* psz;
        int n;
    } tThresholds[] = {{"100", 70}, {"50", 50}, {"-1", 70}, {"0", 0}, {"99", 99}, {" 7 ", 7}, {"", 70}, {"x", 70}};
    for (const auto& c : tThresholds)
        EXPECT_EQ(ParseThreshold(c.psz), c.n) << c.psz;

    std::string m[3];
    SplitMountPaths("/backup1|/backup2", m);
    EXPECT_EQ(m[0] + "," + m[1] + "," + m[2], "/backup1,/backup2,");
    SplitMountPaths("/b1||/b3", m);
    EXPECT_EQ(m[0] + "," + m[1] + "," + m[2], "/b1,,/b3");
    SplitMountPaths("/only", m);
    EXPECT_EQ(m[0] + "," + m[1] + "," + m[2], "/only,,");

    // df -k: used = blocks - free; use% = used / (used + available), rounded up.
    myDiskInfo d;
    FillDiskFigures(1000, 400, 300, 4096, d);
    EXPECT_EQ(d.strTBlock, "4000");
    EXPECT_EQ(d.strUBlock, "2400");
    EXPECT_EQ(d.strABlock, "1200");
    EXPECT_EQ(d.strUPercent, "67");  // 600 / 900 = 66.7
    // 1000 blocks of 1024 bytes, 500 free and 500 available: 500 of 1000 is exactly 50, nothing to
    // round up.
    FillDiskFigures(1000, 500, 500, 1024, d);
    EXPECT_EQ(d.strUPercent, "50");
    // No blocks at all makes the base 0 and the use "-".
    FillDiskFigures(0, 0, 0, 4096, d);
    EXPECT_EQ(d.strUPercent, "-");
}

TEST(TvSystemCheck, MemoryAndCpuFromProc)
{
    // Clears the CPU sample, so the first GetProcMeminfo below reports -10 whatever ran before.
    ResetSystemCheckState();
    TempDir dir;
    SetProcRoot(dir.str());
    GetEnvVariables()->strHostname = "/nonexistent";  // no database: the mail is not sent, the notice finds no service
    WriteText(dir / "loadavg", "0.50 0.40 0.30 1/100 1234\n");
    auto meminfo = [&](int nFree) {
        WriteText(dir / "meminfo", "MemTotal:        1000 kB\nMemFree:         " + std::to_string(nFree) +
                                       " kB\nMemAvailable:     500 kB\nBuffers:          100 kB\nCached:           100 kB\n"
                                       "SwapCached:         0 kB\n");
    };
    // First sample: total 1000, user plus nice 100, system 50.
    WriteText(dir / "stat", "cpu  100 0 50 850 0 0 0 0 0 0\ncpu0 1 2 3 4\n");
    meminfo(100);  // used 700 = 70.00 %: at the threshold
    init_process_info_sysdep();
    EXPECT_EQ(m_uSystemInfo.mem_kbyte_max, 1000u);

    testing::internal::CaptureStdout();
    // CPU threshold 0 and memory threshold 70: memory at exactly 70 percent stays quiet, and the
    // first CPU sample at -10 stays below 0.
    GetProcMeminfo(0, 70);
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(m_uSystemInfo.total_mem_kbyte, 700u);
    EXPECT_EQ(strOut.find("Memory ="), std::string::npos) << strOut;
    EXPECT_DOUBLE_EQ(m_uSystemInfo.total_cpu_user_percent, -10);  // the first sample never alerts
    EXPECT_EQ(strOut.find("CPU usage"), std::string::npos) << strOut;
    EXPECT_DOUBLE_EQ(m_uSystemInfo.loadavg[2], 0.30);

    meminfo(99);  // 70.1 %
    WriteText(dir / "stat", "cpu  130 10 60 900\n");  // four numbers: iowait, irq, softirq 0
    testing::internal::CaptureStdout();
    GetProcMeminfo(0, 70);
    strOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(strOut.find("[MONITOR] [total Memory = 1000 kb, Free Memory = 299 kb, Used Memory Percentage = 70.10%]"),
              std::string::npos)
        << strOut;
    // delta total 100: user 40, system 10, waiting 0
    EXPECT_NE(strOut.find("[MONITOR] [CPU usage : user = 40.00%, system = 10.00%, waiting =  0.00%]"),
              std::string::npos)
        << strOut;
    // The notice is attempted although the mail could not go out, and finds nobody on the notice
    // port.
    EXPECT_NE(strOut.find("[SENDNOTI] [socket connection error]"), std::string::npos) << strOut;

    // A meminfo without "Cached:" and a stat without numbers: reset and said so.
    WriteText(dir / "meminfo", "MemTotal: 1000 kB\nMemFree: 10 kB\nBuffers: 1 kB\n");
    WriteText(dir / "stat", "intr 1 2 3\n");
    testing::internal::CaptureStdout();
    // Both measurements fail, so neither alerts even at thresholds of 0, and their figures read 0.
    GetProcMeminfo(0, 0);
    strOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(strOut.find("cannot get real memory cache amount"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("memory usage gathering failed"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("cannot read cpu usage"), std::string::npos) << strOut;
    EXPECT_EQ(m_uSystemInfo.total_mem_kbyte, 0u);
    EXPECT_EQ(m_uSystemInfo.total_cpu_user_percent, 0);
    // Restores the real /proc for the tests that follow.
    SetProcRoot("/proc");

    // The system name record sits between the CPU figures and the uptime and stays reserved.
    static_assert(offsetof(mySystemInfo, total_cpu_wait_percent) < offsetof(mySystemInfo, uname) &&
                  offsetof(mySystemInfo, uname) < offsetof(mySystemInfo, uptime));
    // uname is never filled, so the global, zero-initialized at namespace scope, keeps empty
    // strings.
    EXPECT_EQ(m_uSystemInfo.uname.sysname[0], '\0');
    EXPECT_EQ(m_uSystemInfo.uname.nodename[0], '\0');
}

TEST(TvSystemCheck, NoticesKeepTheirOwnClockWhileNoMailGoesOut)
{
    ResetSystemCheckState();
    GetEnvVariables()->strHostname = "/nonexistent";  // database down: no alert mail can go out
    m_nDuration = 600;
    TempDir dir;
    // Queues notices without accepting them, so each Take returns only what arrived since the
    // previous one.
    CQueueSink uSink(NOTICE_PORT);
    auto check_disks = [&](int nTimes) {
        testing::internal::CaptureStdout();
        for (int i = 0; i < nTimes; ++i) {
            // Threshold -1 makes any use alert; kind 2 and DISK_RECORDING keep separate alert
            // clocks, which is why two notices are expected per window.
            CheckDisk(dir.str().c_str(), -1, 2);
            CheckDisk(dir.str().c_str(), -1, DISK_RECORDING);
        }
        std::string strOut = testing::internal::GetCapturedStdout();
        size_t nRows = 0;
        for (size_t n = 0; (n = strOut.find("[MONITOR] [disk usage percent = ", n)) != std::string::npos; ++n)
            ++nRows;
        EXPECT_EQ(nRows, 2u * static_cast<size_t>(nTimes)) << strOut;  // every check still writes its row
        return uSink.Take();
    };
    std::vector<std::string> tNotices = check_disks(3);
    // One notice per kind (backup mount 2, recording disk) within the alert rate, not one per check.
    ASSERT_EQ(tNotices.size(), 2u);
    for (const std::string& s : tNotices)
        EXPECT_NE(s.find("title:Disk alert|content:disk usage percent = "), std::string::npos) << s;
    // The backup mount's notice comes first because it is checked first in each round.
    EXPECT_NE(tNotices[0].find("[" + dir.str() + "]"), std::string::npos);

    // Once the rate has passed the next check notifies again.
    m_nDuration = 0;
    // With the rate at 0 one more round notifies for both kinds and moves their notice clocks to
    // now, so two rounds at 600 afterwards send nothing.
    EXPECT_EQ(check_disks(1).size(), 2u);
    m_nDuration = 600;
    EXPECT_EQ(check_disks(2).size(), 0u);
    // Clears the clocks so later tests start with no alert sent.
    ResetSystemCheckState();
}
