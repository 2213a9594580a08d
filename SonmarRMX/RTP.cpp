#include "RTP.h"

#include <stdexcept>

namespace sonmarrmx {

TCustomRTPClient::TCustomRTPClient(listencore::Network& network) : TCustomUDPClient(network)
{
    const uint32_t local = GetLocalAddress();
    if (!Check(local != listencore::kNoAddress, 1))
        throw std::runtime_error("the host's own name has no address");
    m_localAddress = DottedText(local);
}

bool TCustomRTPClient::Connect(const char* host, uint16_t port)
{
    m_port = port;
    if (!Open() || !Bind(port))
        return false;
    m_peerAddress = ResolveAddress(host);
    m_peerPort = port;
    return true;
}

TCustomRTPClient::Packet TCustomRTPClient::ReceivePacket()
{
    Packet p;
    uint8_t buf[kMaxDatagram];
    const long n = ReceiveFrom(buf, &p.from);
    p.error = n < 0;
    if (n <= 12)
        return p;
    p.payloadType = buf[1];
    p.payload.assign(buf + 12, buf + n);
    return p;
}

}  // namespace sonmarrmx
