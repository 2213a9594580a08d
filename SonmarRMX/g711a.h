// Unit g711a: the G.711 decoders on byte strings and the playback channel TCustomPCMA/TPCMA: its
// own receive thread, a ring of 20 output buffers of 10 ms, reports to the owner window.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "RTP.h"
#include "platform.h"
#include "playout_ring.h"

namespace sonmarrmx {

// Every input byte becomes one 16-bit little-endian sample when the length is a multiple of 80;
// otherwise the result is empty.
std::vector<uint8_t> DecodeMuLaw(const uint8_t* in, size_t n);
std::vector<uint8_t> DecodeALaw(const uint8_t* in, size_t n);

// Report codes of a channel, given with its message number to the owner.
enum : int {
    kThreadStarts = 0,
    kPacketReceived = 1,
    kThreadEnds = 2,
    kNoPayload = 3,
    kRingIsFull = 5,     // listencore::kRingFull
    kPieceHanded = 6,    // listencore::kPieceWritten
    kDeviceRefused = 7,  // listencore::kWriteRefused
};

// Where a channel reports (on Windows: a message posted to the form's window).
class ChannelOwner {
public:
    virtual ~ChannelOwner() = default;
    virtual void Report(unsigned message, int code, intptr_t value) = 0;
};

constexpr int kRingHeaders = 20;
constexpr size_t kPieceBytes = 160;  // 80 samples, 10 ms
constexpr int kCaptureHeaders = 20;
constexpr size_t kCaptureBytes = 480;
constexpr int kNoDevice = -2;

// A capture header: the record an input device is given for one buffer (as the wave-input
// header: the buffer, its length, the bytes recorded into it, a user word, flags). The channel
// never records, so none is ever prepared on a device or filled.
struct CaptureHeader {
    uint8_t* data = nullptr;
    uint32_t bufferLength = 0;
    uint32_t bytesRecorded = 0;
    uintptr_t user = 0;
    uint32_t flags = 0;
};

class TCustomPCMA {
public:
    // in: the input device beside the output (its capture buffers are kept; this control never
    // records, so nothing opens it); none given: an input no device stands behind.
    TCustomPCMA(ChannelOwner& owner, std::unique_ptr<listencore::AudioOut> out,
                std::unique_ptr<listencore::AudioIn> in = nullptr);
    virtual ~TCustomPCMA();
    TCustomPCMA(const TCustomPCMA&) = delete;
    TCustomPCMA& operator=(const TCustomPCMA&) = delete;

    int OutputDevice() const { return m_outputDevice; }
    void SetOutputDevice(int device) { m_outputDevice = device; }
    int InputDevice() const { return m_inputDevice; }
    void SetInputDevice(int device) { m_inputDevice = device; }

    // Opens the output device (16-bit PCM, 8000 Hz, mono) and prepares the ring; a device result.
    int OpenWaveOut();
    void CloseWaveOut();
    // Hands the bytes to the device in 160-byte pieces; a shorter rest is dropped. A piece whose
    // buffer the device still plays is dropped with every piece after it.
    void PlayPCM(const uint8_t* pcm, size_t len);
    // Closes the input device if it is open.
    void CloseWaveIn();
    listencore::AudioIn& Input() { return *m_in; }
    // The capture side's headers, each describing its own buffer of kCaptureBytes.
    const std::array<CaptureHeader, kCaptureHeaders>& CaptureHeaders() const { return m_captureHeaders; }

    virtual void Stop() = 0;

protected:
    void Post(int code, intptr_t value) { m_owner.Report(m_message, code, value); }

    unsigned m_message = 0;

private:
    // The ring's reports go to the owner with the channel's message.
    struct RingReports final : listencore::Notifier {
        explicit RingReports(TCustomPCMA& c) : channel(c) {}
        void Post(int code, intptr_t value) override { channel.Post(code, value); }
        void Send(int code, intptr_t value) override { channel.Post(code, value); }
        TCustomPCMA& channel;
    };

    ChannelOwner& m_owner;
    listencore::Mutex m_lock;
    std::unique_ptr<listencore::AudioOut> m_out;
    std::unique_ptr<listencore::AudioIn> m_in;
    std::vector<uint8_t> m_capture;  // the capture headers' buffers, one after the other
    std::array<CaptureHeader, kCaptureHeaders> m_captureHeaders;  // set with the channel, then untouched
    RingReports m_reports{*this};
    listencore::PlayoutRing m_ring;
    bool m_outOpen = false;
    int m_ringIndex = 0;
    int m_outputDevice = kNoDevice;
    int m_inputDevice = kNoDevice;
};

class TPCMA final : public TCustomPCMA {
public:
    using TCustomPCMA::TCustomPCMA;
    ~TPCMA() override;

    // Stops a running thread, then starts one reading client; only datagrams from acceptFrom
    // play. False when there is no client or no thread could be made.
    bool Start(unsigned message, TCustomRTPClient* client, uint32_t acceptFrom);
    // Closes the input device if open; ends the thread (woken by an empty datagram to its port,
    // so the port stays bound and what queues there meanwhile waits; WaitThreadOrKill gives it
    // 1 s), closes the output device, reports code 2.
    void Stop() override;
    bool Running() const { return m_thread.Running(); }

private:
    static void ThreadEntry(void* self);
    void ReceiveLoop();
    void Wake();

    TCustomRTPClient* m_client = nullptr;
    std::atomic<uint8_t> m_run{0};
    std::atomic<uint32_t> m_acceptFrom{listencore::kNoAddress};
    listencore::Thread m_thread;
};

}  // namespace sonmarrmx
