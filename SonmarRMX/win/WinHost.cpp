#include "WinHost.h"

#include <mmreg.h>
#include <mmsystem.h>
#include <msacm.h>

#include <vector>

#include <cstring>

#include "winmm_audio.h"

namespace sonmarrmx::win {

namespace {

std::string SoundMapperValue(const char* name)
{
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Multimedia\\Sound Mapper", 0, KEY_READ, &k) !=
        ERROR_SUCCESS)
        return {};
    char buf[256] = {};
    DWORD type = 0, len = sizeof buf - 1;
    std::string v;
    if (RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &len) == ERROR_SUCCESS &&
        type == REG_SZ)
        v = buf;
    RegCloseKey(k);
    return v;
}

// WAVEFORMATEX with GSM 6.10's samples per block behind it.
std::vector<BYTE> Format(const WaveFormat& f)
{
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
    if (gsm)
        memcpy(b.data() + sizeof(WAVEFORMATEX), &f.samplesPerBlock, 2);
    return b;
}

class WinAcmStream final : public AcmStream {
public:
    explicit WinAcmStream(HACMSTREAM s) : m_s(s) {}
    ~WinAcmStream() override { acmStreamClose(m_s, 0); }
    size_t OutputSize(size_t inputBytes) override
    {
        DWORD out = 0;
        if (acmStreamSize(m_s, static_cast<DWORD>(inputBytes), &out, ACM_STREAMSIZEF_SOURCE) != MMSYSERR_NOERROR)
            return 0;
        return out;
    }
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
        const MMRESULT rc = acmStreamConvert(m_s, &h, ACM_STREAMCONVERTF_BLOCKALIGN);
        acmStreamUnprepareHeader(m_s, &h, 0);
        return rc == MMSYSERR_NOERROR ? static_cast<long>(h.cbDstLengthUsed) : -1;
    }

private:
    HACMSTREAM m_s;
};

}  // namespace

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
    return std::make_unique<WinAcmStream>(s);
}

std::vector<std::string> WinDeviceCatalog::OutputNames()
{
    std::vector<std::string> names;
    const UINT n = waveOutGetNumDevs();
    for (UINT i = 0; i < n; ++i) {
        WAVEOUTCAPSA caps{};
        if (waveOutGetDevCapsA(i, &caps, sizeof caps) == MMSYSERR_NOERROR)
            names.emplace_back(caps.szPname);
    }
    return names;
}

std::vector<std::string> WinDeviceCatalog::InputNames()
{
    std::vector<std::string> names;
    const UINT n = waveInGetNumDevs();
    for (UINT i = 0; i < n; ++i) {
        WAVEINCAPSA caps{};
        if (waveInGetDevCapsA(i, &caps, sizeof caps) == MMSYSERR_NOERROR)
            names.emplace_back(caps.szPname);
    }
    return names;
}

std::string WinDeviceCatalog::PreferredPlayback()
{
    return SoundMapperValue("Playback");
}

std::string WinDeviceCatalog::PreferredRecord()
{
    return SoundMapperValue("Record");
}

#ifdef TDMGSM
WinHost::WinHost() : m_net(listencore::MakeSocketNetwork(1, 1))
{
    // Microsoft GSM 6.10: 65-byte blocks of 320 samples at 8000 Hz
    GSM610WAVEFORMAT f{};
    f.wfx.wFormatTag = WAVE_FORMAT_GSM610;
    f.wfx.nChannels = 1;
    f.wfx.nSamplesPerSec = 8000;
    f.wfx.nAvgBytesPerSec = 1625;
    f.wfx.nBlockAlign = 65;
    f.wfx.wBitsPerSample = 0;
    f.wfx.cbSize = 2;
    f.wSamplesPerBlock = 320;
    m_player = std::make_unique<GsmPlayer>(std::make_unique<listencore::WinmmAudioOut>(kGsmRingSlots, &f.wfx), reports,
                                           nullptr);
}

AcmOpener WinHost::Converter()
{
    return OpenAcmStream;
}

void WinHost::ShowMessage(const std::string& text)
{
    MessageBoxA(reports.window.load(), text.c_str(), "SonmarRMX", MB_OK);
}
#else
WinHost::WinHost() : m_net(listencore::MakeSocketNetwork(1, 1)) {}

std::unique_ptr<listencore::AudioOut> WinHost::MakeAudioOut(int)
{
    return std::make_unique<listencore::WinmmAudioOut>(kRingHeaders);
}

std::unique_ptr<listencore::AudioIn> WinHost::MakeAudioIn(int)
{
    return std::make_unique<listencore::WinmmAudioIn>();
}
#endif

}  // namespace sonmarrmx::win
