#include "winmm_audio.h"

namespace listencore {

WAVEFORMATEX PcmWaveFormat(const PcmFormat& format)
{
    WAVEFORMATEX wf{};
    wf.wFormatTag = WAVE_FORMAT_PCM;
    wf.nChannels = format.channels;
    wf.nSamplesPerSec = format.samplesPerSec;
    wf.wBitsPerSample = format.bitsPerSample;
    wf.nBlockAlign = static_cast<WORD>(format.channels * format.bitsPerSample / 8);
    wf.nAvgBytesPerSec = format.samplesPerSec * wf.nBlockAlign;
    return wf;
}

int WinmmAudioOut::Open(int device, const PcmFormat& format)
{
    const WAVEFORMATEX wf = PcmWaveFormat(format);
    const WAVEFORMATEX* use = m_format.empty() ? &wf : reinterpret_cast<const WAVEFORMATEX*>(m_format.data());
    HWAVEOUT h = nullptr;
    MMRESULT rc = waveOutOpen(&h, device < 0 ? WAVE_MAPPER : static_cast<UINT>(device), use, 0, 0, CALLBACK_NULL);
    if (rc != MMSYSERR_NOERROR)
        return static_cast<int>(rc);
    m_wave = h;
    return kAudioOk;
}

int WinmmAudioOut::Prepare(int slot, void* data, size_t len)
{
    if (!Valid(slot))
        return kAudioError;
    WAVEHDR& h = m_headers[static_cast<size_t>(slot)];
    h = WAVEHDR{};
    h.lpData = static_cast<LPSTR>(data);
    h.dwBufferLength = static_cast<DWORD>(len);
    m_written[static_cast<size_t>(slot)] = 0;
    return static_cast<int>(waveOutPrepareHeader(m_wave, &h, sizeof h));
}

int WinmmAudioOut::Write(int slot)
{
    if (!Valid(slot))
        return kAudioError;
    MMRESULT rc = waveOutWrite(m_wave, &m_headers[static_cast<size_t>(slot)], sizeof(WAVEHDR));
    if (rc == MMSYSERR_NOERROR)
        m_written[static_cast<size_t>(slot)] = 1;
    return static_cast<int>(rc);
}

bool WinmmAudioOut::Held(int slot) const
{
    if (!Valid(slot) || !m_written[static_cast<size_t>(slot)])
        return false;
    // the device sets the done flag from its own thread
    const volatile DWORD* flags = &m_headers[static_cast<size_t>(slot)].dwFlags;
    return (*flags & WHDR_DONE) == 0;
}

int WinmmAudioOut::Reset()
{
    return static_cast<int>(waveOutReset(m_wave));
}

int WinmmAudioOut::Unprepare(int slot)
{
    if (!Valid(slot))
        return kAudioError;
    m_written[static_cast<size_t>(slot)] = 0;
    return static_cast<int>(waveOutUnprepareHeader(m_wave, &m_headers[static_cast<size_t>(slot)], sizeof(WAVEHDR)));
}

int WinmmAudioOut::Close()
{
    if (!m_wave)
        return kAudioInvalidHandle;
    MMRESULT rc = waveOutClose(m_wave);
    if (rc == MMSYSERR_NOERROR)
        m_wave = nullptr;
    return static_cast<int>(rc);
}

int WinmmAudioIn::Open(int device, const PcmFormat& format)
{
    const WAVEFORMATEX wf = PcmWaveFormat(format);
    HWAVEIN h = nullptr;
    MMRESULT rc = waveInOpen(&h, device < 0 ? WAVE_MAPPER : static_cast<UINT>(device), &wf, 0, 0, CALLBACK_NULL);
    if (rc != MMSYSERR_NOERROR)
        return static_cast<int>(rc);
    m_wave = h;
    return kAudioOk;
}

int WinmmAudioIn::Close()
{
    if (!m_wave)
        return kAudioInvalidHandle;
    MMRESULT rc = waveInClose(m_wave);
    if (rc == MMSYSERR_NOERROR)
        m_wave = nullptr;
    return static_cast<int>(rc);
}

}  // namespace listencore
