// ZELK's "/SONMAR/" TCP servers: live listening (10050), channel status (19000), call signals
// (10049), on-demand recording (15000), restart (16000) and agent reload (20000), each one
// thread of the thread table, and the small server socket class CDYSOCKET. The servers read
// and write the channel records of the core and register listeners with the recording engine;
// they never start or stop a recording.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

inline constexpr int PORT_REALTIME = 10050;
inline constexpr int PORT_MONITORING = 19000;
inline constexpr int PORT_SIGNAL = 10049;
inline constexpr int PORT_ONDEMAND = 15000;
inline constexpr int PORT_SYSTEM = 16000;
inline constexpr int PORT_AGENT = 20000;

// ---------------------------------------------------------------- server threads
// Each runs until the process ends (or a stop is requested) unless its set-up fails.
void* RTSocketThread(void* arg);            // live listening, TCP 10050
void* Sonmar_Thread_Monitoring(void* arg);  // channel status, TCP 19000
void* SESocketThread(void* arg);            // call signals, TCP 10049
void* ODRecordThread(void* arg);            // on-demand recording, TCP 15000
void* SystemThread(void* arg);              // restart, TCP 16000
void* AgentThread(void* arg);               // agent reload, TCP 20000
// A one-connection-at-a-time status server for 19000 on CDYSOCKET; nothing starts it.
void* monSocketThread(void* arg);

// Answers one status request on the connection; true when the connection is to be closed.
bool Sonmar_SocketHandler_Monitoring(int fd, const char* pszRequest, int nLen);

// ---------------------------------------------------------------- CDYSOCKET
enum CSKERRCODE {
    CSK_NOTERR = 0,
    CSK_AREADYCONN = 1,
    CSK_NOTCONN = 2,
    CSK_BINDERR = 3,
    CSK_NOTCREATESOCKET = 4,
};

// A TCP server socket serving one client at a time. Descriptors are -1 while closed.
class CDYSOCKET {
public:
    CDYSOCKET();
    virtual ~CDYSOCKET();
    CDYSOCKET(const CDYSOCKET&) = delete;
    CDYSOCKET& operator=(const CDYSOCKET&) = delete;

    // Listens on every local address: 1, or 0 with the error code set. A close of an accepted
    // connection resets it (lingering on, time 0).
    int CreateServerSocket(int port, int backlog, int AddressType, int ConnectType);
    // Accepts one connection into Client_FD; the descriptor, negative on failure.
    int Accept();
    ssize_t Read(void* Msg, size_t len);
    // Writes without raising SIGPIPE.
    ssize_t Write(const void* Msg, size_t len);
    sockaddr_in GetClientAddr() const;
    void CloseClientFD();
    int CloseSocket();
    CSKERRCODE GetErrCode() const;
    // Prints the text of the code on standard output and returns it.
    static const char* PrintErrMessage(int code);

    int Server_FD;
    int Client_FD;
    sockaddr_in Server_Addr;
    sockaddr_in Client_Addr;
    int bConnected;
    CSKERRCODE err;
};
