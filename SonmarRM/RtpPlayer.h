// CRtpPlayer: the audio engine of the SonmarRM control. It asks the recorder's live-listen server
// to start or stop forwarding one extension's call, receives the forwarded RTP packets on UDP
// port 5800, decodes their G.711 payload and plays it through the audio output.
//
// Threads: every method runs on the container's thread; the engine's receive thread is the only
// other one. They share the stop request and the accepted sender (atomics); the UDP socket and
// the device are set up before the thread starts and released after it has been joined. The
// receive thread alone picks ring slots and fills buffers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "DiagLog.h"
#include "platform.h"
#include "playout_ring.h"

namespace sonmarrm {

// Status codes of the control's methods.
enum : uint32_t {
    kOk = 0,
    kAudioOpenFailed = 2,
    kTcpSocketFailed = 3,
    kConnectFailed = 4,
    kSendShort = 5,
    kThreadFailed = 6,
    kUdpSocketFailed = 7,
    kUdpBindFailed = 8,
    kArgumentMissing = 9,
    kNotInitialised = 10,
    kPrepareFailed = 11,
    kTimeoutFailed = 12,
    kNoReply = 13,
    kBadReplyLength = 14,
    kUnknownExtension = 15,
    kTooManyListeners = 16,
    kNoCall = 17,
};

constexpr uint16_t kLivePort = 5800;
constexpr int kRingSlots = 100;
constexpr size_t kPacketBytes = 172;    // 12-byte RTP header and 160 bytes of G.711
constexpr size_t kPayloadBytes = 160;
constexpr size_t kSlotBytes = kPayloadBytes * 2;
constexpr unsigned kReplyTimeoutMs = 2000;

class CRtpPlayer {
public:
    // audio is played from a ring of 100 slots; notifier hears the ring's reports (dropped for a
    // held slot, written, refused); the diagnostic log's folders are made below logFolder.
    CRtpPlayer(std::unique_ptr<listencore::Network> network, std::unique_ptr<listencore::AudioOut> audio,
               listencore::Notifier& notifier, const std::filesystem::path& logFolder = DefaultDiagLogFolder());
    ~CRtpPlayer();
    CRtpPlayer(const CRtpPlayer&) = delete;
    CRtpPlayer& operator=(const CRtpPlayer&) = delete;

    uint32_t StartMonitor(const char* ext, const char* serverAddr, uint16_t serverPort);
    // Sends the stop request on sock (created by the caller); no reply is read.
    uint32_t SendStopRequest(const char* ext, std::unique_ptr<listencore::TcpSocket> sock, const char* serverAddr,
                             uint16_t serverPort);

    listencore::Network& Network() { return *m_network; }
    const CDiagLog& DiagLog() const { return m_log; }

private:
    static void ThreadEntry(void* self);
    void ReceiveLoop();
    void Shutdown();

    uint8_t m_bUdpOpen = 0;
    std::unique_ptr<listencore::Network> m_network;
    std::unique_ptr<listencore::UdpSocket> m_udp;
    uint8_t m_bDevOpen = 0;
    std::unique_ptr<listencore::AudioOut> m_audio;
    listencore::PlayoutRing m_ring;
    std::atomic<uint8_t> m_bThreadRunning{0};
    listencore::Thread m_thread;
    std::atomic<uint32_t> m_stop{0};
    CDiagLog m_log;
    // Only the server that was asked may send audio.
    std::atomic<uint32_t> m_acceptFrom{listencore::kNoAddress};
};

}  // namespace sonmarrm
