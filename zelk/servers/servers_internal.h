// Internals of the "/SONMAR/" servers shared by their source files and tests: a request and
// its fixed fields, the handling of each kind of request apart from its socket, and the two
// accept models.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "servers.h"

// The Flash cross-domain policy answer, written without a terminating zero byte.
inline constexpr char POLICY_ANSWER[] =
    "<cross-domain-policy><allow-access-from domain=\"*\" to-ports=\"*\" /></cross-domain-policy>";
static_assert(sizeof POLICY_ANSWER - 1 == 88);

// Read sizes of one request.
inline constexpr int READ_REALTIME = 255;
inline constexpr int READ_SIGNAL = 255;
inline constexpr int READ_MONITORING = 1024;
inline constexpr int READ_SERIAL = 256;  // 15000, 16000, 20000

// The status reply is always this long; its text stops before the last byte.
inline constexpr int MONITORING_REPLY_SIZE = 40960;

// A select-model server's table of client connections.
inline constexpr int MAX_POLL_CLIENTS = 1024;

// A client of a one-at-a-time server that sends nothing for this long is closed.
inline constexpr long SERIAL_IDLE_MS = 10000;
// A reply that cannot be written within this time is given up (the client is not reading).
inline constexpr int SEND_TIMEOUT_MS = 5000;

// ---------------------------------------------------------------- requests
// The bytes of one read. Fields sit at fixed positions counted from the first byte.
struct TRequest {
    const char* p = nullptr;  // p[n] is 0
    int n = 0;

    // The word anywhere in the bytes.
    bool Contains(const char* pszWord) const;
    // Every position below nEnd is present.
    bool Reaches(int nEnd) const { return n >= nEnd; }
    // The byte at a position, 0 beyond the request.
    char At(int nPos) const { return nPos >= 0 && nPos < n ? p[nPos] : '\0'; }
    // Positions first..last as text (up to a zero byte), as they stand.
    std::string Field(int nFirst, int nLast) const;
    // The same, trimmed of space, tab, CR and LF at both ends (extension, number and key fields).
    std::string Trimmed(int nFirst, int nLast) const;
    // The request as text for logs and events (up to a zero byte).
    std::string Text() const;
};

// The policy answer when the request asks for it ("policy" anywhere), else nothing.
std::string PolicyIfAsked(const TRequest& r);
// The channel of an extension field: 0 when empty or unknown.
int ChannelOfExtension(const std::string& stExt);
// A fixed text field of a record as a bounded text (it may be rewritten meanwhile).
template <size_t N>
std::string FieldText(const char (&f)[N])
{
    size_t n = 0;
    while (n < N && f[n] != '\0')
        ++n;
    return std::string(f, n);
}

// ---------------------------------------------------------------- handling, apart from sockets
// Live listen (10050) from the peer's address: the bytes to write back (policy answer and/or
// the 29-byte reply; empty for none).
std::string HandleRealtimeRequest(const TRequest& r, const char* pszPeer);
// Channel status (19000): false when the request is not one (no "SONMAR": the connection stays
// open); true when the connection closes, with the 40960-byte reply in reply (empty when the
// request is too short for its kind).
bool BuildMonitoringReply(const TRequest& r, std::vector<char>& reply);
// The status text alone ("/SONMAR/M" and the entries) for a kind and group code; at most
// nMaxText bytes, entries that would pass it are left out.
std::string MonitoringText(char cKind, const std::string& stGroup, size_t nMaxText);
// Call signals (10049); nothing is written back.
void HandleSignalRequest(const TRequest& r);
// On-demand recording (15000): the bytes to write back (the policy answer or nothing).
std::string HandleOnDemandRequest(const TRequest& r);
// Restart (16000): true when the process is to end (event 3100 written).
bool HandleSystemRequest(const TRequest& r);
// Agent reload (20000): the bytes to write back (the policy answer or nothing).
std::string HandleAgentRequest(const TRequest& r);

// ---------------------------------------------------------------- sockets
// Writes every byte without SIGPIPE; false when the peer is gone or stopped reading.
bool SendAll(int fd, const void* pData, size_t nLen);
// Send time-out of an accepted connection (every accept already makes it close-on-exec).
void SetClientOptions(int fd);
// Waits until the descriptor is readable: false when a stop is requested or nMaxMs passed
// (nMaxMs < 0: no limit but the stop).
bool WaitReadable(int fd, long nMaxMs);
// An accept failure that concerns only the connection being accepted (retry, per accept(2)).
bool AcceptErrorIsTransient(int nErr);
// Dotted text of an IPv4 address.
std::string AddressText(const sockaddr_in& a);

// A select-model server: listening socket with address reuse and backlog 5, a table of 1024
// clients polled together (a connection beyond them is closed at once), one read per readable
// client. Messages of its set-up failures; a null log text means the failure is not logged.
struct TPollServerDesc {
    const char* pszName;
    int nPort;
    int nReadSize;
    bool bSleepBeforeWait;       // 19000: 1 ms before each wait
    const char* pszSocketPrint;  // socket failure: the thread ends
    const char* pszSocketLog;
    const char* pszReusePrint;   // address reuse failure (null: ignored)
    const char* pszReuseLog;
    const char* pszBindPrint;    // bind and listen failures end the process (ExitProgram(0))
    const char* pszBindLog;
    const char* pszListenPrint;
    const char* pszListenLog;
    void (*pfnOpened)();  // after listen, may be null
    // One request of a client; true when its connection is to be closed.
    bool (*pfnHandle)(int fd, const char* pszPeer, const TRequest& r);
};
void RunPollServer(const TPollServerDesc& desc);

// A one-connection-at-a-time server on CDYSOCKET: it accepts one connection, reads one request
// of up to nReadSize bytes (a client that sends nothing within SERIAL_IDLE_MS is closed),
// writes back what the handler returns and closes the connection. What it says around each
// connection; a null text or a zero event is not written.
struct TSerialServerDesc {
    const char* pszName;
    int nPort;
    int nReadSize;
    int nOpenOkEvent;
    const char* pszOpenOk;
    int nOpenFailEvent;
    const char* pszOpenFail;
    const char* pszWaiting;
    int nAcceptFailEvent;
    const char* pszAcceptFailEvent;
    const char* pszAcceptFailLog;
    const char* pszConnectLog;  // with the client's address
    const char* pszMessageLog;  // with the request
    const char* pszWriteFailLog;
    const char* pszCloseLog;
    // Handles one request: the bytes to write back; bEnd asks for the end of the process.
    std::string (*pfnHandle)(const TRequest& r, bool& bEnd);
};
void RunSerialServer(const TSerialServerDesc& desc);

// The process ends this long after a restart request.
inline constexpr int RESTART_WAIT_SEC = 3;
