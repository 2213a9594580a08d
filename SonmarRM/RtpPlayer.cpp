#include "RtpPlayer.h"

#include "g711.h"
#include "sonmar_request.h"

namespace sonmarrm {

using namespace listencore;

namespace {

constexpr RequestShape kStartRequest{14, Align::Right, "/R/S/0/"};
constexpr RequestShape kStopRequest{14, Align::Right, "/R/E/0/"};
constexpr size_t kReplyBytes = 29;
constexpr size_t kReplyDigitAt = 27;
constexpr unsigned kSeqDropEvery = 3000;

}  // namespace

CRtpPlayer::CRtpPlayer(std::unique_ptr<listencore::Network> network, std::unique_ptr<AudioOut> audio,
                       Notifier& notifier, const std::filesystem::path& logFolder)
    : m_network(std::move(network)), m_audio(std::move(audio)), m_ring(*m_audio, notifier, kRingSlots, kSlotBytes),
      m_log(logFolder)
{
}

CRtpPlayer::~CRtpPlayer()
{
    Shutdown();
}

uint32_t CRtpPlayer::StartMonitor(const char* ext, const char* serverAddr, uint16_t serverPort)
{
    const uint32_t server = ParseDottedAddress(serverAddr);
    m_acceptFrom.store(server);

    if (!m_bDevOpen) {
        int rc = m_audio->Open(kWaveMapper, PcmFormat{});
        // a device already allocated is not fatal here: its headers decide
        if (rc != kAudioOk && rc != kAudioAllocated) {
            m_log.Write("waveOutOpen %d", rc);
            return kAudioOpenFailed;
        }
        if (m_ring.PrepareAll() != kAudioOk) {
            // give the device back so that the next call opens it afresh
            m_audio->Close();
            return kPrepareFailed;
        }
        m_bDevOpen = 1;
    }

    if (!m_bUdpOpen) {
        m_udp = m_network->OpenUdp();
        if (!m_udp)
            return kUdpSocketFailed;
        if (!m_udp->Bind(kLivePort)) {
            m_log.Write("bind %u", kLivePort);
            m_udp.reset();
            return kUdpBindFailed;
        }
        m_bUdpOpen = 1;
    }

    if (!m_bThreadRunning) {
        m_stop.store(0);
        if (!m_thread.Start(&CRtpPlayer::ThreadEntry, this))
            return kThreadFailed;
        m_bThreadRunning = 1;
    }

    char request[64];
    const size_t len = FormatListenRequest(request, sizeof request, ext, kStartRequest);
    // an extension longer than the request's field: no server can know it
    if (len == 0)
        return kUnknownExtension;

    std::unique_ptr<TcpSocket> sock = m_network->OpenTcp();
    if (!sock)
        return kTcpSocketFailed;
    if (!sock->Connect(server, serverPort))
        return kConnectFailed;
    if (sock->Send(request, len) != static_cast<long>(len))
        return kSendShort;
    if (!sock->SetReceiveTimeout(kReplyTimeoutMs))
        return kTimeoutFailed;
    char reply[64] = {};
    const long n = sock->Receive(reply, kReplyBytes);
    if (n <= 0)
        return kNoReply;
    if (static_cast<size_t>(n) != kReplyBytes)
        return kBadReplyLength;
    switch (reply[kReplyDigitAt]) {
    case '2':
        return kUnknownExtension;
    case '3':
        return kNoCall;
    case '4':
        return kTooManyListeners;
    default:
        return kOk;
    }
}

uint32_t CRtpPlayer::SendStopRequest(const char* ext, std::unique_ptr<TcpSocket> sock, const char* serverAddr,
                                     uint16_t serverPort)
{
    char request[64];
    const size_t len = FormatListenRequest(request, sizeof request, ext, kStopRequest);
    // an extension longer than the request's field is never sent
    if (len == 0)
        return kSendShort;
    if (!sock->Connect(ParseDottedAddress(serverAddr), serverPort))
        return kConnectFailed;
    return sock->Send(request, len) == static_cast<long>(len) ? kOk : kSendShort;
}

void CRtpPlayer::ThreadEntry(void* self)
{
    static_cast<CRtpPlayer*>(self)->ReceiveLoop();
}

void CRtpPlayer::ReceiveLoop()
{
    int index = 0;
    uint8_t packet[kPacketBytes];
    while (m_stop.load() == 0) {
        uint32_t from = kNoAddress;
        const long n = m_udp->ReceiveFrom(packet, sizeof packet, &from);
        if (n <= 0) {
            SleepMs(10);
            continue;
        }
        if (static_cast<size_t>(n) != kPacketBytes || from != m_acceptFrom.load())
            continue;
        const int slot = index;
        const uint16_t seq = static_cast<uint16_t>((packet[2] << 8) | packet[3]);
        if (seq % kSeqDropEvery == 0) {
            index = (index + 1) % kRingSlots;
            continue;
        }
        const bool alaw = (packet[1] & 0x7f) == 8;
        auto put = m_ring.Fill(slot, [&](uint8_t* buf) {
            auto* out = reinterpret_cast<int16_t*>(buf);
            if (alaw)
                DecodeALaw(packet + 12, kPayloadBytes, out);
            else
                DecodeMuLaw(packet + 12, kPayloadBytes, out);
        });
        // a held slot keeps the index: the device hands slots back in the order they were written
        if (put != PlayoutRing::Put::Held)
            index = (index + 1) % kRingSlots;
    }
    m_bThreadRunning = 0;
}

void CRtpPlayer::Shutdown()
{
    if (m_thread.Running()) {
        m_stop.store(1);
        // wakes a receive that waits for a datagram (Windows: an empty datagram to itself; Linux:
        // a shut-down); the socket is closed only after the thread has gone
        m_udp->Interrupt();
        m_thread.Join();
    }
    m_bThreadRunning = 0;
    if (m_bUdpOpen) {
        m_udp->Close();
        m_udp.reset();
        m_bUdpOpen = 0;
    }
    if (m_bDevOpen) {
        m_ring.ReleaseAll();
        m_audio->Close();
        m_bDevOpen = 0;
    }
}

}  // namespace sonmarrm
