// GSM 6.10 decoding with libgsm in its WAV49 mode: a 65-byte block holds two frames, the first
// read from 33 bytes, the second from the 32 after them.
#include <gsm.h>

#include "ACM.h"
#include "GsmPlayer.h"

namespace sonmarrmx {

namespace {

class LibgsmDecoder final : public GsmDecoder {
public:
    LibgsmDecoder() : m_gsm(gsm_create())
    {
        int one = 1;
        gsm_option(m_gsm, GSM_OPT_WAV49, &one);
    }
    ~LibgsmDecoder() override { gsm_destroy(m_gsm); }
    LibgsmDecoder(const LibgsmDecoder&) = delete;
    LibgsmDecoder& operator=(const LibgsmDecoder&) = delete;

    void Decode(const uint8_t* in, size_t len, uint8_t* out) override
    {
        for (size_t at = 0; at + kGsmBlockBytes <= len; at += kGsmBlockBytes) {
            gsm_signal pcm[kGsmBlockSamples];
            auto* block = const_cast<gsm_byte*>(in + at);
            if (gsm_decode(m_gsm, block, pcm) != 0 || gsm_decode(m_gsm, block + 33, pcm + 160) != 0) {
                for (auto& s : pcm)
                    s = 0;
            }
            for (size_t i = 0; i < kGsmBlockSamples; ++i) {
                const uint16_t s = static_cast<uint16_t>(pcm[i]);
                *out++ = static_cast<uint8_t>(s);
                *out++ = static_cast<uint8_t>(s >> 8);
            }
        }
    }

private:
    gsm m_gsm;
};

}  // namespace

std::unique_ptr<GsmDecoder> MakeLibgsmDecoder()
{
    return std::make_unique<LibgsmDecoder>();
}

namespace {

class LibgsmStream final : public AcmStream {
public:
    size_t OutputSize(size_t inputBytes) override { return inputBytes / kGsmBlockBytes * kGsmBlockSamples * 2; }
    long Convert(const uint8_t* in, size_t len, uint8_t* out, size_t cap) override
    {
        const size_t blocks = len / kGsmBlockBytes;
        if (blocks * kGsmBlockSamples * 2 > cap)
            return -1;
        m_decoder.Decode(in, blocks * kGsmBlockBytes, out);
        return static_cast<long>(blocks * kGsmBlockSamples * 2);
    }

private:
    LibgsmDecoder m_decoder;
};

bool Same(const WaveFormat& a, const WaveFormat& b)
{
    return a.formatTag == b.formatTag && a.channels == b.channels && a.samplesPerSec == b.samplesPerSec &&
           a.blockAlign == b.blockAlign && a.bitsPerSample == b.bitsPerSample;
}

}  // namespace

std::unique_ptr<AcmStream> OpenLibgsmStream(const WaveFormat& in, const WaveFormat& out, bool, int* error)
{
    if (!Same(in, kGsm610Format) || !Same(out, kPcm8kFormat)) {
        if (error)
            *error = 512;  // ACMERR_NOTPOSSIBLE
        return nullptr;
    }
    return std::make_unique<LibgsmStream>();
}

}  // namespace sonmarrmx
