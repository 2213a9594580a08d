// ACMC's conversion streams on Windows: the audio compression manager (msacm32), whose codecs
// (GSM 6.10 among them) convert whole blocks.
#include <windows.h>
#include <mmsystem.h>
#include <mmreg.h>
#include <msacm.h>

#include <cstring>
#include <vector>

#include "ACM.h"

namespace sonmarrmx {

namespace {

// WAVEFORMATEX with GSM 6.10's samples per block behind it.
std::vector<BYTE> Format(const WaveFormat& f)
{
    // GSM 6.10's WAVEFORMATEX carries two extra bytes after the header, and cbSize tells ACM that
    // length; every other format gets cbSize 0 and no tail.
    const bool gsm = f.formatTag == WAVE_FORMAT_GSM610;
    std::vector<BYTE> b(sizeof(WAVEFORMATEX) + (gsm ? 2 : 0));
    auto* w = reinterpret_cast<WAVEFORMATEX*>(b.data());
    w->wFormatTag = f.formatTag;
    w->nChannels = f.channels;
    w->nSamplesPerSec = f.samplesPerSec;
    w->nAvgBytesPerSec = f.avgBytesPerSec;
    w->nBlockAlign = f.blockAlign;
    w->wBitsPerSample = f.bitsPerSample;
    w->cbSize = gsm ? 2 : 0;
    // The two bytes right behind the header are filled from samplesPerBlock.
    if (gsm)
        memcpy(b.data() + sizeof(WAVEFORMATEX), &f.samplesPerBlock, 2);
    return b;
}

class WinAcmStream final : public AcmStream {
public:
    explicit WinAcmStream(HACMSTREAM s) : m_s(s) {}
    ~WinAcmStream() override { acmStreamClose(m_s, 0); }
    // Asks ACM how many destination bytes this many source bytes convert to. A failure gives 0, so
    // callers must treat 0 as "no answer".
    size_t OutputSize(size_t inputBytes) override
    {
        DWORD out = 0;
        if (acmStreamSize(m_s, static_cast<DWORD>(inputBytes), &out, ACM_STREAMSIZEF_SOURCE) != MMSYSERR_NOERROR)
            return 0;
        return out;
    }
    // Each call prepares a header on the caller's buffers, converts, and unprepares it even when
    // the conversion fails. It returns the bytes written into out, or -1.
    long Convert(const uint8_t* in, size_t len, uint8_t* out, size_t cap) override
    {
        ACMSTREAMHEADER h{};
        h.cbStruct = sizeof h;
        h.pbSrc = const_cast<LPBYTE>(in);
        h.cbSrcLength = static_cast<DWORD>(len);
        h.pbDst = out;
        h.cbDstLength = static_cast<DWORD>(cap);
        if (acmStreamPrepareHeader(m_s, &h, 0) != MMSYSERR_NOERROR)
            return -1;
        // BLOCKALIGN converts whole source blocks only, so a trailing partial block is left
        // unconverted and produces no output.
        const MMRESULT rc = acmStreamConvert(m_s, &h, ACM_STREAMCONVERTF_BLOCKALIGN);
        acmStreamUnprepareHeader(m_s, &h, 0);
        return rc == MMSYSERR_NOERROR ? static_cast<long>(h.cbDstLengthUsed) : -1;
    }

private:
    HACMSTREAM m_s;
};

}  // namespace

// Both formats are built by Format, and no driver is named, so ACM picks one. realTime false asks
// for a non-real-time stream. On failure the MMRESULT goes to *error (only if error is non-null)
// and nullptr is returned.
std::unique_ptr<AcmStream> OpenAcmStream(const WaveFormat& in, const WaveFormat& out, bool realTime, int* error)
{
    std::vector<BYTE> src = Format(in), dst = Format(out);
    HACMSTREAM s = nullptr;
    const MMRESULT rc = acmStreamOpen(&s, nullptr, reinterpret_cast<WAVEFORMATEX*>(src.data()),
                                      reinterpret_cast<WAVEFORMATEX*>(dst.data()), nullptr, 0, 0,
                                      realTime ? 0 : ACM_STREAMOPENF_NONREALTIME);
    if (rc != MMSYSERR_NOERROR) {
        if (error)
            *error = static_cast<int>(rc);
        return nullptr;
    }
    // The stream handle now belongs to WinAcmStream, whose destructor closes it.
    return std::make_unique<WinAcmStream>(s);
}

}  // namespace sonmarrmx
