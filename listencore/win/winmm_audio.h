// The wave-output device through WinMM, one WAVEHDR per ring slot, no completion callback: the
// device's done flag in each header tells when a buffer is free again.
#pragma once

#include <windows.h>
#include <mmsystem.h>

#include <vector>

#include "platform.h"

namespace listencore {

class WinmmAudioOut final : public AudioOut {
public:
    explicit WinmmAudioOut(int slots) : m_headers(static_cast<size_t>(slots)), m_written(static_cast<size_t>(slots)) {}
    // A device opened with this format (for example GSM 6.10 through the wave mapper, whose codec
    // decodes it) in place of the PCM format given to Open.
    WinmmAudioOut(int slots, const WAVEFORMATEX* format)
        : m_headers(static_cast<size_t>(slots)), m_written(static_cast<size_t>(slots)),
          m_format(reinterpret_cast<const BYTE*>(format), reinterpret_cast<const BYTE*>(format) + sizeof(WAVEFORMATEX) + format->cbSize)
    {
    }
    ~WinmmAudioOut() override { Close(); }

    int Open(int device, const PcmFormat& format) override;
    bool IsOpen() const override { return m_wave != nullptr; }
    int Prepare(int slot, void* data, size_t len) override;
    int Write(int slot) override;
    bool Held(int slot) const override;
    int Reset() override;
    int Unprepare(int slot) override;
    int Close() override;

private:
    bool Valid(int slot) const { return slot >= 0 && static_cast<size_t>(slot) < m_headers.size(); }

    HWAVEOUT m_wave = nullptr;
    std::vector<WAVEHDR> m_headers;
    std::vector<char> m_written;
    std::vector<BYTE> m_format;
};

// The wave-input device, opened with a PCM format and no callback.
class WinmmAudioIn final : public AudioIn {
public:
    ~WinmmAudioIn() override { Close(); }
    int Open(int device, const PcmFormat& format) override;
    bool IsOpen() const override { return m_wave != nullptr; }
    int Close() override;

private:
    HWAVEIN m_wave = nullptr;
};

// The PCM format as WAVEFORMATEX.
WAVEFORMATEX PcmWaveFormat(const PcmFormat& format);

}  // namespace listencore
