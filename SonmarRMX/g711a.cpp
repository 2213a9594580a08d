#include "g711a.h"

#include <cstring>

#include "g711.h"

namespace sonmarrmx {

using namespace listencore;

namespace {

constexpr size_t kPayloadUnit = 80;
constexpr unsigned kErrorPauseMs = 10;
// How long Stop gives its wake-up datagram.
constexpr unsigned kStopWaitMs = 1000;

template <int16_t (*Expand)(uint8_t)>
std::vector<uint8_t> Decode(const uint8_t* in, size_t n)
{
    std::vector<uint8_t> out;
    if (n == 0 || n % kPayloadUnit != 0)
        return out;
    out.resize(n * 2);
    for (size_t i = 0; i < n; ++i) {
        const uint16_t s = static_cast<uint16_t>(Expand(in[i]));
        out[2 * i] = static_cast<uint8_t>(s);
        out[2 * i + 1] = static_cast<uint8_t>(s >> 8);
    }
    return out;
}

}  // namespace

std::vector<uint8_t> DecodeMuLaw(const uint8_t* in, size_t n)
{
    return Decode<MuLawToLinear>(in, n);
}

std::vector<uint8_t> DecodeALaw(const uint8_t* in, size_t n)
{
    return Decode<ALawToLinear>(in, n);
}

TCustomPCMA::TCustomPCMA(ChannelOwner& owner, std::unique_ptr<AudioOut> out, std::unique_ptr<AudioIn> in)
    : m_owner(owner), m_out(std::move(out)), m_in(in ? std::move(in) : std::make_unique<NullAudioIn>()),
      m_capture(static_cast<size_t>(kCaptureHeaders) * kCaptureBytes), m_ring(*m_out, m_reports, kRingHeaders, kPieceBytes)
{
    for (int i = 0; i < kCaptureHeaders; ++i) {
        m_captureHeaders[i].data = m_capture.data() + static_cast<size_t>(i) * kCaptureBytes;
        m_captureHeaders[i].bufferLength = kCaptureBytes;
    }
}

TCustomPCMA::~TCustomPCMA()
{
    CloseWaveIn();
    CloseWaveOut();
}

void TCustomPCMA::CloseWaveIn()
{
    Lock lk(m_lock);
    if (m_in->IsOpen())
        m_in->Close();
}

int TCustomPCMA::OpenWaveOut()
{
    CloseWaveOut();
    Lock lk(m_lock);
    int rc = m_out->Open(m_outputDevice, PcmFormat{});
    if (rc != kAudioOk)
        return rc;
    rc = m_ring.PrepareAll();
    if (rc != kAudioOk) {
        m_out->Close();
        return rc;
    }
    m_outOpen = true;
    m_ringIndex = 0;
    return kAudioOk;
}

void TCustomPCMA::CloseWaveOut()
{
    Lock lk(m_lock);
    if (!m_outOpen)
        return;
    m_ring.ReleaseAll();
    m_out->Close();
    m_outOpen = false;
}

void TCustomPCMA::PlayPCM(const uint8_t* pcm, size_t len)
{
    Lock lk(m_lock);
    if (!m_outOpen)
        return;
    for (size_t at = 0; at + kPieceBytes <= len; at += kPieceBytes) {
        const int slot = m_ringIndex;
        auto put = m_ring.Fill(slot, [&](uint8_t* buf) { memcpy(buf, pcm + at, kPieceBytes); });
        if (put == PlayoutRing::Put::Held)
            return;
        if (put == PlayoutRing::Put::Written)
            m_ringIndex = (m_ringIndex + 1) % kRingHeaders;
    }
}

TPCMA::~TPCMA()
{
    Stop();
}

bool TPCMA::Start(unsigned message, TCustomRTPClient* client, uint32_t acceptFrom)
{
    Stop();
    m_client = client;
    if (!client)
        return false;
    m_message = message;
    m_acceptFrom.store(acceptFrom);
    m_run.store(1);
    if (!m_thread.Start(&TPCMA::ThreadEntry, this)) {
        m_run.store(0);
        return false;
    }
    return true;
}

void TPCMA::Wake()
{
    // an empty datagram to the client's own port ends a receive that waits
    auto net = MakeSocketNetwork();
    auto s = net ? net->OpenUdp() : nullptr;
    if (s)
        s->SendTo("", 0, ParseDottedAddress("127.0.0.1"), m_client->BoundPort());
}

void TPCMA::Stop()
{
    CloseWaveIn();
    m_run.store(0);
    if (m_thread.Running()) {
        Wake();
        // a wake-up that did not arrive: the thread was ended through its client's socket, which
        // is bound to the port again
        if (!WaitThreadOrKill(m_thread, kStopWaitMs, *m_client))
            m_client->Connect(m_client->LocalAddress().c_str(), m_client->Port());
        CloseWaveOut();
        Post(kThreadEnds, 0);
    }
}

void TPCMA::ThreadEntry(void* self)
{
    auto* c = static_cast<TPCMA*>(self);
    try {
        c->ReceiveLoop();
    } catch (...) {
    }
    c->Post(kThreadEnds, 0);
}

void TPCMA::ReceiveLoop()
{
    // reports are posted, never waited for: the owner may be the one joining this thread
    Post(kThreadStarts, 0);
    if (OpenWaveOut() != kAudioOk)
        return;
    while (m_run.load()) {
        TCustomRTPClient::Packet p = m_client->ReceivePacket();
        if (!m_run.load())
            break;
        if (p.payload.empty()) {
            Post(kNoPayload, 0);
            if (p.error)
                SleepMs(kErrorPauseMs);
            continue;
        }
        // audio only from the recorder that was asked
        if (p.from != m_acceptFrom.load())
            continue;
        Post(kPacketReceived, 0);
        std::vector<uint8_t> pcm;
        if (p.payloadType == 0)
            pcm = DecodeMuLaw(p.payload.data(), p.payload.size());
        else if (p.payloadType == 8)
            pcm = DecodeALaw(p.payload.data(), p.payload.size());
        else
            continue;
        PlayPCM(pcm.data(), pcm.size());
    }
}

}  // namespace sonmarrmx
