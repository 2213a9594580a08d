// The servers on their sockets, started after the process already holds more than 1024
// descriptors (as ZELK does with its channels' RTP sockets): replies over TCP, connections
// kept or closed as each accept model does, a full client table, and a bounded stop.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "test_util.h"

namespace {

int Connect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int ConnectWhenUp(int port)
{
    for (int i = 0; i < 100; ++i) {
        int fd = Connect(port);
        if (fd >= 0)
            return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

void Send(int fd, const std::string& s)
{
    ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// Reads until n bytes came, the peer closed, or the time passed. bClosed: the peer closed.
std::string Recv(int fd, size_t n, bool* pClosed = nullptr, int nMs = 2000)
{
    std::string got;
    bool closed = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        char buf[65536];
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) {
            closed = true;
            break;
        }
        got.append(buf, static_cast<size_t>(r));
    }
    if (pClosed)
        *pClosed = closed;
    return got;
}

class ServersSocketTest : public ServersTest {};

TEST_F(ServersSocketTest, ServersPastDescriptor1024)
{
    ZelkResetStopForTest();  // a run after an earlier one in the same process: the servers run again
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    rl.rlim_cur = rl.rlim_max < 8192 ? rl.rlim_max : 8192;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    ASSERT_GE(rl.rlim_cur, 4096u) << "the test needs 4096 descriptors";
    std::vector<int> held;
    struct TClose {
        std::vector<int>& fds;
        ~TClose()
        {
            for (int h : fds)
                close(h);
        }
    } closeHeld{held};
    for (int i = 0; i < 1100; ++i)
        held.push_back(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_GT(held.back(), 1024);

    Channels(2);
    Recording(1);
    const std::string policy(POLICY_ANSWER, sizeof POLICY_ANSWER - 1);
    std::vector<std::thread> servers;
    for (auto fn : {RTSocketThread, Sonmar_Thread_Monitoring, SESocketThread, ODRecordThread, AgentThread})
        servers.emplace_back(fn, nullptr);

    // Live listen: the connection stays open for the next request.
    int fd = ConnectWhenUp(PORT_REALTIME);
    ASSERT_GT(fd, 1024);
    Send(fd, ListenReq("2001", 'S') + "<policy-file-request/>");
    EXPECT_EQ(Recv(fd, 88 + 29), policy + "/SONMAR/          2001/R/S/1/");
    EXPECT_STREQ(SonmarCH[1].monclient[0].IPAddress, "127.0.0.1");
    Send(fd, ListenReq("2001", 'E'));
    EXPECT_EQ(Recv(fd, 29), "/SONMAR/          2001/R/E/1/");
    close(fd);

    // Status: 40960 bytes, then the server closes.
    fd = ConnectWhenUp(PORT_MONITORING);
    Send(fd, "/SONMAR/M/T/    ");
    bool closed = false;
    std::string status = Recv(fd, MONITORING_REPLY_SIZE + 1, &closed);
    EXPECT_TRUE(closed);
    ASSERT_EQ(status.size(), static_cast<size_t>(MONITORING_REPLY_SIZE));
    EXPECT_EQ(status.substr(0, status.find('\0')),
              "/SONMAR/M|/               /          2001/O/|/               /          2002/O/");
    close(fd);

    // Call signal: no reply; the channel changes. The server's thread writes the channel: the
    // log line of a second request, sent once the first is in, shows the first carried out.
    auto logged = [](const char* psz) {
        for (int i = 0; i < 500; ++i) {
            if (PrintLogText().find(psz) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    fd = ConnectWhenUp(PORT_SIGNAL);
    Send(fd, "/SONMAR/          2002/E/");
    ASSERT_TRUE(logged("SE RECV [/SONMAR/          2002/E/]"));
    Send(fd, "/SONMAR/          2002/X/");  // no such command: changes nothing
    ASSERT_TRUE(logged("SE RECV [/SONMAR/          2002/X/]"));
    EXPECT_STREQ(SonmarCH[2].NOW_STATUS, "6");
    EXPECT_EQ(Recv(fd, 1, nullptr, 200), "");
    close(fd);

    // On-demand and agent: one request per connection; the policy answer is exactly 88 bytes.
    for (int port : {PORT_ONDEMAND, PORT_AGENT}) {
        SCOPED_TRACE(port);
        fd = ConnectWhenUp(port);
        Send(fd, "<policy-file-request/>");
        EXPECT_EQ(Recv(fd, 1000, &closed), policy);
        EXPECT_TRUE(closed);
        close(fd);
    }

    // 1024 clients fill the live-listen server's table (each one served: the backlog is 5, so a
    // client waits for its answer before the next connects); the next connection is closed.
    std::vector<int> clients;
    for (int i = 0; i < MAX_POLL_CLIENTS; ++i) {
        int c = Connect(PORT_REALTIME);
        ASSERT_GE(c, 0);
        clients.push_back(c);
        Send(c, ListenReq("9999", 'S'));
        ASSERT_EQ(Recv(c, 29), "/SONMAR/              /R/S/2/") << i;
    }
    int extra = Connect(PORT_REALTIME);
    ASSERT_GE(extra, 0);
    Send(extra, ListenReq("9999", 'S'));
    EXPECT_EQ(Recv(extra, 29, &closed), "");
    EXPECT_TRUE(closed);
    close(extra);
    Send(clients.front(), ListenReq("9999", 'S'));
    EXPECT_EQ(Recv(clients.front(), 29), "/SONMAR/              /R/S/2/");
    for (int c : clients)
        close(c);

    // The servers end soon after a stop is asked.
    auto t0 = std::chrono::steady_clock::now();
    ZelkRequestStop();
    for (std::thread& t : servers)
        t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    EXPECT_NE(PrintLogText().find("Client table full (1024). Connection from [127.0.0.1] closed"), std::string::npos);
}

}  // namespace
