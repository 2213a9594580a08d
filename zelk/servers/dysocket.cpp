// CDYSOCKET: the server socket of the one-connection-at-a-time servers (15000, 16000, 20000).
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "servers.h"

// Starts with no descriptors (-1) and not connected, so the destructor and CloseSocket have
// nothing to close.
CDYSOCKET::CDYSOCKET() : Server_FD(-1), Client_FD(-1), Server_Addr{}, Client_Addr{}, bConnected(0), err(CSK_NOTERR)
{
}

CDYSOCKET::~CDYSOCKET()
{
    if (Client_FD >= 0)
        close(Client_FD);
    if (Server_FD >= 0)
        close(Server_FD);
}

// Returns 1 once the socket is bound and listening, or 0 with err set; a second call while
// bConnected is refused with CSK_AREADYCONN rather than replacing Server_FD.
int CDYSOCKET::CreateServerSocket(int port, int backlog, int AddressType, int ConnectType)
{
    if (bConnected) {
        err = CSK_AREADYCONN;
        return 0;
    }
    Server_FD = socket(AddressType, ConnectType | SOCK_CLOEXEC, 0);
    if (Server_FD < 0) {
        err = CSK_NOTCREATESOCKET;
        return 0;
    }
    int one = 1;
    // Lets the port be bound again right after a restart while old connections on it linger.
    setsockopt(Server_FD, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    linger lg{1, 0};  // a close resets the connection
    setsockopt(Server_FD, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    memset(&Server_Addr, 0, sizeof Server_Addr);
    Server_Addr.sin_family = static_cast<sa_family_t>(AddressType);
    Server_Addr.sin_addr.s_addr = htonl(INADDR_ANY);
    Server_Addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(Server_FD, reinterpret_cast<sockaddr*>(&Server_Addr), sizeof Server_Addr) != 0) {
        close(Server_FD);
        // Resetting to -1 keeps the destructor from closing the descriptor a second time.
        Server_FD = -1;
        err = CSK_BINDERR;
        return 0;
    }
    listen(Server_FD, backlog);  // a failure here is not reported
    err = CSK_NOTERR;
    bConnected = 1;
    return 1;
}

int CDYSOCKET::Accept()
{
    socklen_t len = sizeof Client_Addr;
    // Client_FD takes the new descriptor, or -1 on failure, and Read, Write and CloseClientFD act
    // on it.
    Client_FD = accept4(Server_FD, reinterpret_cast<sockaddr*>(&Client_Addr), &len, SOCK_CLOEXEC);
    return Client_FD;
}

ssize_t CDYSOCKET::Read(void* Msg, size_t len)
{
    return read(Client_FD, Msg, len);
}

ssize_t CDYSOCKET::Write(const void* Msg, size_t len)
{
    // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE.
    return send(Client_FD, Msg, len, MSG_NOSIGNAL);
}

sockaddr_in CDYSOCKET::GetClientAddr() const
{
    return Client_Addr;
}

void CDYSOCKET::CloseClientFD()
{
    if (Client_FD >= 0) {
        close(Client_FD);
        Client_FD = -1;
    }
    memset(&Client_Addr, 0, sizeof Client_Addr);
}

int CDYSOCKET::CloseSocket()
{
    // Fails with CSK_NOTCONN unless CreateServerSocket succeeded; otherwise it closes the client
    // as well as the server socket.
    if (!bConnected) {
        err = CSK_NOTCONN;
        return 0;
    }
    CloseClientFD();
    if (Server_FD >= 0)
        close(Server_FD);
    Server_FD = -1;
    memset(&Server_Addr, 0, sizeof Server_Addr);
    err = CSK_NOTERR;
    bConnected = 0;
    return 1;
}

CSKERRCODE CDYSOCKET::GetErrCode() const
{
    return err;
}

const char* CDYSOCKET::PrintErrMessage(int code)
{
    static const char* const kTexts[] = {"Not Error", "Aready Connceted.", "Cannot Conncted.", "Cannot Binded.",
                                         "Cannot create socket."};
    // Codes 0 to 4 index the table, so 3 gives "Cannot Binded."; any other code gets "Unknow
    // error.". The text is both printed and returned.
    const char* text = code >= 0 && code <= 4 ? kTexts[code] : "Unknow error.";
    printf("%s\n", text);
    fflush(stdout);
    return text;
}
