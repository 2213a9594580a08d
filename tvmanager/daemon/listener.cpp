// The listener worker. Each connection is served in the worker's loop with a deadline: a
// complete request is answered and closed, then the recorder is stopped; a peer that sends
// less and goes quiet or away is dropped, so it can neither hold the port nor a stop.
#include "listener.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "procutil.h"
#include "process.h"
#include "serversocket.h"
#include "tvenv.h"
#include "tvlog.h"
#include "tvsocket.h"
#include "tvutil.h"
#include "workerloop.h"

namespace {

const char m_strListener[] = "LISTENER";
const unsigned kTermWaitMs = 2000;
const unsigned kRecheckMs = 100;  // between looks at an incomplete request

int m_nListenerFlag = 0;

void Log(const std::string& strMessage)
{
    LogFile(m_strListener, m_strListener, strMessage.c_str());
}

void ProcessClientInformation(const struct sockaddr_in& tClient)
{
    const auto* b = reinterpret_cast<const unsigned char*>(&tClient.sin_addr.s_addr);
    Log(FormatString("Client = %d.%d.%d.%d:%05d", b[0], b[1], b[2], b[3], ntohs(tClient.sin_port)));
}

// The recorder named by its pid file, or 0 when the file names no running recorder.
pid_t RunningRecorder(std::string& strLine)
{
    const SVariables& v = *GetEnvVariables();
    if (ReadPidLine(g_strPidDirectory + v.strRecordingPid, strLine) <= 0)
        return 0;
    pid_t nPid = ParsePid(strLine);
    return IsProgramRunning(nPid, v.strRecording) ? nPid : 0;
}

class CListener {
public:
    explicit CListener(CWorkerLoop& uLoop) : m_uLoop(uLoop) {}

    // Socket, option and bind: false, after logging the step that failed and why.
    bool Open()
    {
        const char* pszStep = "socket";
        bool bOk = m_uServer.SetProperty(LISTENER_PORT, AF_INET, SOCK_STREAM, IPPROTO_TCP) > 0;
        if (bOk) {
            pszStep = "setsockopt";
            int nOn = 1;
            bOk = m_uServer.SetSocketOption(SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn) == 0;
        }
        if (bOk) {
            pszStep = "bind";
            bOk = m_uServer.BindSocket() == 0;
        }
        if (!bOk)
            LogFile(g_strLogFile, m_strListener,
                    FormatString("Listener socket error : %s %d, %s", pszStep, LISTENER_PORT, strerror(errno)).c_str());
        return bOk;
    }

    void Start()
    {
        m_uServer.ListenClient(5);
        m_uLoop.AddDescriptor(m_uServer.GetServerSocketHandle(), [this] { Accept(); });
    }

    void Close() { m_uServer.CloseServerSocket(); }

private:
    void Accept()
    {
        struct sockaddr_in tClient = {};
        int fd = m_uServer.AcceptRequest(&tClient);
        if (fd < 0)
            return;
        ProcessClientInformation(tClient);
        m_uClient.AttachSocket(fd);
        int nOn = 1;
        m_uClient.SetSocketOption(SOL_SOCKET, SO_KEEPALIVE, &nOn, sizeof nOn);
        // One connection at a time: the port waits until this one is done.
        m_uLoop.RemoveDescriptor(m_uServer.GetServerSocketHandle());
        m_uLoop.AddDescriptor(fd, [this] { TClientRequest(); });
        m_nDeadline = m_uLoop.After(LISTENER_REQUEST_DEADLINE_MS, [this] {
            m_nDeadline = -1;
            Log("request time-out: the connection is closed");
            EndConnection();
        });
    }

    void EndConnection()
    {
        if (m_nDeadline >= 0)
            m_uLoop.Cancel(m_nDeadline);
        m_nDeadline = -1;
        if (m_nRecheck >= 0)
            m_uLoop.Cancel(m_nRecheck);
        m_nRecheck = -1;
        m_uLoop.RemoveDescriptor(m_uClient.GetSocketHandle());
        m_uClient.DetachSocket();
        m_uLoop.AddDescriptor(m_uServer.GetServerSocketHandle(), [this] { Accept(); });
    }

    void TClientRequest()
    {
        int nResult = fncCheckSocketData();
        if (nResult == 0) {
            // Part of a request: the bytes stay in the socket until all 8 are there, so it stays
            // readable; look again after a pause instead of spinning until the rest arrives.
            int hSocket = m_uClient.GetSocketHandle();
            m_nRecheck = m_uLoop.After(kRecheckMs, [this, hSocket] {
                m_nRecheck = -1;
                m_uLoop.AddDescriptor(hSocket, [this] { TClientRequest(); });
            });
            if (m_nRecheck >= 0)
                m_uLoop.RemoveDescriptor(hSocket);
            return;
        }
        if (nResult < 0) {
            printf("\nClientRequest : Signal is raised");
            fflush(stdout);
            EndConnection();
            return;
        }
        STVHeader tReply = {TV_VERSION, TV_CMD_REPLY, 0, 0};
        unsigned char tWire[8];
        EncodeHeader(tReply, tWire);
        m_uClient.SendData(tWire, sizeof tWire);
        EndConnection();
        fnTerminateRecording();
    }

    // 0 while the request is incomplete, 8 for a valid one, -1 for an invalid one, a closed
    // peer or a socket error.
    int fncCheckSocketData()
    {
        int hSocket = m_uClient.GetSocketHandle();
        int nWaiting = 0;
        if (ioctl(hSocket, FIONREAD, &nWaiting) != 0) {
            Log("socket error");
            return -1;
        }
        if (nWaiting < 8) {
            // Readable with fewer bytes: either more is coming or the peer has gone.
            char c;
            ssize_t n = recv(hSocket, &c, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return -1;
            return 0;
        }
        unsigned char tWire[8];
        if (recv(hSocket, tWire, sizeof tWire, 0) != static_cast<ssize_t>(sizeof tWire))
            return -1;
        return fncCheckRequest(DecodeHeader(tWire)) ? 8 : -1;
    }

    void fnTerminateRecording()
    {
        if (m_bStopping)
            return;  // the stop of an earlier request is still under way
        std::string strLine;
        pid_t nPid = RunningRecorder(strLine);
        if (nPid <= 0)
            return;
        kill(nPid, SIGTERM);
        Log(FormatString("kill -TERM %d", nPid));
        m_bStopping = true;
        m_uLoop.After(kTermWaitMs, [this, nPid] {
            m_bStopping = false;
            std::string strAgain;
            if (RunningRecorder(strAgain) != nPid)
                return;
            kill(nPid, SIGKILL);
            Log(FormatString("kill -9 %d", nPid));
        });
    }

    CWorkerLoop& m_uLoop;
    CServerSocket m_uServer;
    CNSocket m_uClient;
    int m_nDeadline = -1;
    int m_nRecheck = -1;
    bool m_bStopping = false;
};

}  // namespace

STVHeader DecodeHeader(const unsigned char* b)
{
    auto u16 = [b](int i) { return static_cast<uint16_t>(b[i] | (b[i + 1] << 8)); };
    return STVHeader{u16(0), u16(2), u16(4), u16(6)};
}

void EncodeHeader(const STVHeader& t, unsigned char* b)
{
    const uint16_t v[4] = {t.version, t.cmd, t.option, t.size};
    for (int i = 0; i < 4; ++i) {
        b[2 * i] = static_cast<unsigned char>(v[i] & 0xFF);
        b[2 * i + 1] = static_cast<unsigned char>(v[i] >> 8);
    }
}

bool fncCheckRequest(const STVHeader& t)
{
    bool bValid = true;
    if (t.version != TV_VERSION) {
        Log("Invalid version");
        bValid = false;
    }
    if (t.cmd != TV_CMD_TERMINATE) {
        Log("Invalid command");
        bValid = false;
    }
    if (t.option != TV_TARGET_RECORDING) {
        Log("Invalid target");
        bValid = false;
    }
    Log(FormatString("version = 0x%04X, command = 0x%04X, option = 0x%04X, length = 0x%04X", t.version, t.cmd,
                     t.option, t.size));
    return bValid;
}

int fncSetSignalMaskForListener(CWorkerLoop& uLoop)
{
    return uLoop.Open({SIGTERM, SIGCHLD});
}

void ListenerHandler(int nSignal)
{
    if (nSignal == SIGTERM) {
        LogFile(g_strLogFile, m_strListener, "ProcessListener : SIGTERM");
        m_nListenerFlag = 1;
    } else if (nSignal == SIGCHLD) {
        LogFile(g_strLogFile, m_strListener, "ProcessListener : SIGCHLD");
    }
}

int ProcessClientListener()
{
    CWorkerLoop uLoop;
    if (fncSetSignalMaskForListener(uLoop) != 0)
        WaitWithDefaultSignals();
    uLoop.OnSignals({SIGTERM, SIGCHLD}, [&](int nSignal) {
        ListenerHandler(nSignal);
        if (m_nListenerFlag)
            uLoop.Stop();
    });

    CListener uListener(uLoop);
    if (!uListener.Open()) {
        for (EProcess eSlot : {SCHEDULER, EXECUTER, MONITOR})
            SignalWorker(eSlot, SIGTERM);
        uListener.Close();
        return 0;
    }
    LogFile(g_strLogFile, m_strListener, "Listener started");
    uListener.Start();
    uLoop.Run();
    printf("\nListener is terminated");
    fflush(stdout);
    LogFile(g_strLogFile, m_strListener, "Listener is terminated");
    uListener.Close();
    return 0;
}
