// Stand-ins for the ACM component pack: TACMConvertor (`ACMC`), a converter between two wave
// formats over the system's audio compression manager, and the formats SonmarRMXTdmGsm gives it.
// The player (`ACMO`) is GsmPlayer.h. The conversion itself is the platform's: msacm32 on Windows
// (WinHost.cpp), libgsm on Linux (GsmDecoder.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace sonmarrmx {

// A wave format as WAVEFORMATEX holds it, with the samples per block of GSM 6.10's extra field.
struct WaveFormat {
    uint16_t formatTag;
    uint16_t channels;
    uint32_t samplesPerSec;
    uint32_t avgBytesPerSec;
    uint16_t blockAlign;
    uint16_t bitsPerSample;
    uint16_t samplesPerBlock;  // GSM 6.10 only
};

// Microsoft GSM 6.10: 65-byte blocks of 320 samples (40 ms) at 8000 Hz.
constexpr WaveFormat kGsm610Format{0x31, 1, 8000, 1625, 65, 0, 320};
constexpr WaveFormat kPcm8kFormat{1, 1, 8000, 16000, 2, 16, 0};

// An open conversion stream.
class AcmStream {
public:
    virtual ~AcmStream() = default;
    // The output bytes that inputBytes of input can give at most.
    virtual size_t OutputSize(size_t inputBytes) = 0;
    // Converts whole blocks of in into out; the bytes written, or -1 when the stream refuses.
    virtual long Convert(const uint8_t* in, size_t len, uint8_t* out, size_t cap) = 0;
};

// Opens a stream between two formats; null (and *error set) when there is no codec for them.
using AcmOpener = std::function<std::unique_ptr<AcmStream>(const WaveFormat& in, const WaveFormat& out,
                                                           bool realTime, int* error)>;

class TACMConvertor {
public:
    explicit TACMConvertor(AcmOpener opener) : m_opener(std::move(opener)) {}

    WaveFormat InputFormat = kPcm8kFormat;
    WaveFormat OutputFormat = kPcm8kFormat;
    size_t InputBufferSize = 2048;
    bool RealTime = true;

    bool Active() const { return m_stream != nullptr; }
    // Activating opens the stream and sizes the output buffer for InputBufferSize; false (with
    // the codec's error in LastError) when it cannot. Deactivating closes it.
    bool SetActive(bool active);
    size_t OutputBufferSize() const { return m_outputBufferSize; }
    int LastError() const { return m_lastError; }
    // One input buffer's worth at most; empty when inactive or refused.
    std::vector<uint8_t> Convert(const uint8_t* in, size_t len);

private:
    AcmOpener m_opener;
    std::unique_ptr<AcmStream> m_stream;
    size_t m_outputBufferSize = 0;
    int m_lastError = 0;
};

// The Linux stream: GSM 6.10 (WAV49 blocks) to 16-bit PCM with libgsm; null for other formats.
std::unique_ptr<AcmStream> OpenLibgsmStream(const WaveFormat& in, const WaveFormat& out, bool realTime, int* error);

#ifdef _WIN32
// The Windows stream: the audio compression manager's codec for the two formats (win/AcmStream.cpp).
std::unique_ptr<AcmStream> OpenAcmStream(const WaveFormat& in, const WaveFormat& out, bool realTime, int* error);
#endif

}  // namespace sonmarrmx
