// Socket helpers of the servers: bounded waits that notice a stop request, writes that never
// raise SIGPIPE and give up on a client that stops reading, and the two accept models: the
// select-model loop over poll, which has no limit on descriptor numbers (ZELK holds two
// sockets per channel before the servers start, so theirs are past 1024), and the
// one-connection-at-a-time loop on CDYSOCKET.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "logging.h"
#include "servers_internal.h"
#include "zelkcore.h"

namespace {

// Every bounded wait polls in steps of this length, so a stop request is seen within about 200 ms.
// WaitReadable counts its limit in these steps: 10000 ms is at most 50 polls, and a poll cut short
// by a signal still counts as a whole step.
constexpr int POLL_STEP_MS = 200;

// Either text may be null and is then skipped. errno must still hold the failed call's code. For
// example, "SESocketThread : listen error : " ends in ": " and gets strerror(errno) appended,
// while "socket error" is printed as it stands.
void Report(const char* pszPrint, const char* pszLog, const char* pszName)
{
    if (pszPrint) {
        // A text ending in ": " is followed by the system's reason.
        size_t n = strlen(pszPrint);
        bool bReason = n >= 2 && pszPrint[n - 2] == ':' && pszPrint[n - 1] == ' ';
        printf("%s%s\n", pszPrint, bReason ? strerror(errno) : "");
        fflush(stdout);
    }
    if (pszLog)
        LogPrintf(2, "PRINT", pszName, __LINE__, "%s", pszLog);
}

struct TClient {
    int fd = -1;
    char szPeer[INET_ADDRSTRLEN] = "";
};

}  // namespace

// Loops over partial sends until nLen reaches 0, so a zero length returns true without a call. A
// send cut by a signal is retried. A zero return or any other error, including the send time-out,
// returns false after an unknown number of bytes were sent.
bool SendAll(int fd, const void* pData, size_t nLen)
{
    const char* p = static_cast<const char*>(pData);
    while (nLen > 0) {
        ssize_t n = send(fd, p, nLen, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        nLen -= static_cast<size_t>(n);
    }
    return true;
}

// SEND_TIMEOUT_MS 5000 splits into 5 s and 0 µs. The limit applies to each send call, and a
// failure of setsockopt is ignored.
void SetClientOptions(int fd)
{
    timeval tv{SEND_TIMEOUT_MS / 1000, (SEND_TIMEOUT_MS % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Any poll event counts as readable, so a hang-up or error on fd returns true and shows up in the
// read that follows. With a negative nMaxMs, only a stop request or a poll error ends the wait.
bool WaitReadable(int fd, long nMaxMs)
{
    long waited = 0;
    while (!ZelkStopRequested()) {
        if (nMaxMs >= 0 && waited >= nMaxMs)
            return false;
        pollfd pfd{fd, POLLIN, 0};
        int r = poll(&pfd, 1, POLL_STEP_MS);
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
        waited += POLL_STEP_MS;
    }
    return false;
}

// RunSerialServer waits again on these codes and ends the server on any other. EAGAIN comes from
// the non-blocking listener when the pending connection went away before the accept.
bool AcceptErrorIsTransient(int nErr)
{
    switch (nErr) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

std::string AddressText(const sockaddr_in& a)
{
    char sz[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, sz, sizeof sz);
    return sz;
}

// Set-up runs socket, address reuse, bind, listen, non-blocking mode and then pfnOpened. A socket
// failure ends only the thread; a bind or listen failure ends the process. Each round polls the
// listener and every occupied slot together, accepts at most one connection, and gives each ready
// client one read and one call of pfnHandle.
void RunPollServer(const TPollServerDesc& desc)
{
    const char* name = desc.pszName;
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0) {
        Report(desc.pszSocketPrint, desc.pszSocketLog, name);
        return;
    }
    int one = 1;
    // When pszReusePrint is null, a reuse failure is passed over and set-up goes on; otherwise it
    // ends the thread like a socket failure.
    if (setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 && desc.pszReusePrint) {
        Report(desc.pszReusePrint, desc.pszReuseLog, name);
        close(lfd);
        return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(desc.nPort));
    if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        Report(desc.pszBindPrint, desc.pszBindLog, name);
        close(lfd);
        ExitProgram(0);
    }
    if (listen(lfd, 5) != 0) {
        Report(desc.pszListenPrint, desc.pszListenLog, name);
        close(lfd);
        ExitProgram(0);
    }
    // A connection that is gone between the wait and the accept must not block the loop.
    fcntl(lfd, F_SETFL, fcntl(lfd, F_GETFL) | O_NONBLOCK);
    if (desc.pfnOpened)
        desc.pfnOpened();

    // pfds and slotOf are rebuilt in step each round, with index 0 the listener and slot -1.
    // Reserving 1025 entries keeps push_back from reallocating.
    std::vector<TClient> clients(MAX_POLL_CLIENTS);
    std::vector<pollfd> pfds;
    std::vector<int> slotOf;  // pfds index -> client slot
    pfds.reserve(MAX_POLL_CLIENTS + 1);
    slotOf.reserve(MAX_POLL_CLIENTS + 1);
    // One byte past the largest read leaves room for the zero TRequest needs at p[n]: READ_SIGNAL
    // 255 gives 256 bytes.
    std::vector<char> buf(static_cast<size_t>(desc.nReadSize) + 1);

    auto closeClient = [&](TClient& c) {
        close(c.fd);
        c.fd = -1;
        c.szPeer[0] = '\0';
    };

    while (!ZelkStopRequested()) {
        if (desc.bSleepBeforeWait)
            usleep(1000);
        pfds.clear();
        slotOf.clear();
        pfds.push_back({lfd, POLLIN, 0});
        slotOf.push_back(-1);
        for (int i = 0; i < MAX_POLL_CLIENTS; ++i) {
            if (clients[static_cast<size_t>(i)].fd >= 0) {
                pfds.push_back({clients[static_cast<size_t>(i)].fd, POLLIN, 0});
                slotOf.push_back(i);
            }
        }
        int r = poll(pfds.data(), pfds.size(), POLL_STEP_MS);
        if (r <= 0)
            continue;  // time-out, or a signal

        // Only one connection is taken per round; the rest stay queued and keep the listener
        // readable for the next poll. A failed accept4 is passed over silently. A new client is
        // polled from the next round, since this round's list was built before the accept.
        if (pfds[0].revents & POLLIN) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            int cfd = accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
            if (cfd >= 0) {
                TClient* free = nullptr;
                for (TClient& c : clients)
                    if (c.fd < 0) {
                        free = &c;
                        break;
                    }
                if (!free) {
                    LogPrintf(1, "PRINT", name, __LINE__, "Client table full (%d). Connection from [%s] closed",
                              MAX_POLL_CLIENTS, AddressText(peer).c_str());
                    close(cfd);
                } else {
                    SetClientOptions(cfd);
                    free->fd = cfd;
                    CopyField(free->szPeer, AddressText(peer));
                }
            }
        }
        for (size_t k = 1; k < pfds.size(); ++k) {
            if (!(pfds[k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            TClient& c = clients[static_cast<size_t>(slotOf[k])];
            // One recv per round: bytes beyond nReadSize stay in the socket and are handled as a
            // request of their own in a later round. Hang-up and error events also reach here, and
            // recv then returns 0 or -1.
            ssize_t n = recv(c.fd, buf.data(), static_cast<size_t>(desc.nReadSize), 0);
            if (n <= 0) {
                closeClient(c);
                continue;
            }
            buf[static_cast<size_t>(n)] = '\0';
            TRequest req{buf.data(), static_cast<int>(n)};
            if (desc.pfnHandle(c.fd, c.szPeer, req))
                closeClient(c);
        }
    }
    for (TClient& c : clients)
        if (c.fd >= 0)
            closeClient(c);
    close(lfd);
}

void RunSerialServer(const TSerialServerDesc& s)
{
    CDYSOCKET sock;
    if (!sock.CreateServerSocket(s.nPort, 0, AF_INET, SOCK_STREAM)) {
        if (s.nOpenFailEvent)
            MakeLogDB(s.nOpenFailEvent, "", s.pszOpenFail);
        CDYSOCKET::PrintErrMessage(sock.GetErrCode());
        return;
    }
    if (s.nOpenOkEvent)
        MakeLogDB(s.nOpenOkEvent, "", s.pszOpenOk);
    // A connection that is gone between the wait and the accept must not block the server.
    fcntl(sock.Server_FD, F_SETFL, fcntl(sock.Server_FD, F_GETFL) | O_NONBLOCK);
    std::vector<char> buf(static_cast<size_t>(s.nReadSize) + 1);
    for (;;) {
        if (s.pszWaiting)
            LogPrintf(2, "PRINT", s.pszName, __LINE__, "%s", s.pszWaiting);
        if (!WaitReadable(sock.Server_FD, -1))
            break;  // a stop was requested
        // On the non-blocking listener, a connection that vanished after the wait fails here with
        // a transient code. Any other failure writes its event and log and ends the server thread.
        if (sock.Accept() < 0) {
            if (AcceptErrorIsTransient(errno))
                continue;
            if (s.nAcceptFailEvent)
                MakeLogDB(s.nAcceptFailEvent, "", s.pszAcceptFailEvent);
            LogPrintf(2, "PRINT", s.pszName, __LINE__, "%s", s.pszAcceptFailLog);
            sock.CloseSocket();
            return;
        }
        SetClientOptions(sock.Client_FD);
        if (s.pszConnectLog)
            LogPrintf(2, "PRINT", s.pszName, __LINE__, s.pszConnectLog, AddressText(sock.GetClientAddr()).c_str());
        bool bEnd = false;
        // A client that sends nothing within 10000 ms (50 steps), or whose read fails, is closed
        // without a handler call, and bEnd stays false. A single read is taken, so a request split
        // over two segments may be handled from its first part only.
        if (WaitReadable(sock.Client_FD, SERIAL_IDLE_MS)) {
            ssize_t n = sock.Read(buf.data(), s.nReadSize);
            if (n > 0) {
                buf[static_cast<size_t>(n)] = '\0';
                TRequest r{buf.data(), static_cast<int>(n)};
                if (s.pszMessageLog)
                    LogPrintf(2, "PRINT", s.pszName, __LINE__, s.pszMessageLog, r.Text().c_str());
                std::string out = s.pfnHandle(r, bEnd);
                if (!out.empty() && !SendAll(sock.Client_FD, out.data(), out.size()) && s.pszWriteFailLog)
                    LogPrintf(2, "PRINT", s.pszName, __LINE__, "%s", s.pszWriteFailLog);
            }
        }
        sock.CloseClientFD();
        if (s.pszCloseLog)
            LogPrintf(2, "PRINT", s.pszName, __LINE__, "%s", s.pszCloseLog);
        // The restart comes after the client's connection is closed and 3 seconds more.
        if (bEnd) {
            sleep(RESTART_WAIT_SEC);
            ZelkTerminate(0);  // the process manager starts ZELK again
        }
    }
    sock.CloseSocket();
}
