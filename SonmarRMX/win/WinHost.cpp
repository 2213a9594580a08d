/*
 * Implements the Windows pieces a SonmarRMX form runs on. The device catalog lists WinMM output
 * and input device names and reads the user's preferred playback and record devices from the Sound
 * Mapper registry key. In the TDMGSM edition, WinHost opens one GSM player on a WinMM output with
 * a GSM 6.10 format, hands out the ACM opener, and shows message boxes. Otherwise it makes a new
 * WinMM output or input for each channel that asks.
 */
#include "WinHost.h"

#include <mmreg.h>
#include <mmsystem.h>

#include <vector>

#include "winmm_audio.h"

namespace sonmarrmx::win {

namespace {

std::string SoundMapperValue(const char* name)
{
    // Gives an empty string when the key cannot be opened, the value is missing, or the value is
    // not REG_SZ.
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Multimedia\\Sound Mapper", 0, KEY_READ, &k) !=
        ERROR_SUCCESS)
        return {};
    char buf[256] = {};
    // len is one short of the zeroed buffer, so even a 255-byte value still ends in a zero.
    DWORD type = 0, len = sizeof buf - 1;
    std::string v;
    if (RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &len) == ERROR_SUCCESS &&
        type == REG_SZ)
        v = buf;
    RegCloseKey(k);
    return v;
}

}  // namespace

std::vector<std::string> WinDeviceCatalog::OutputNames()
{
    std::vector<std::string> names;
    const UINT n = waveOutGetNumDevs();
    // A device whose caps query fails is skipped, so a name's position in the list need not match
    // its device index.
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
    // 1625 = 8000 / 320 = 25 blocks a second, times 65 bytes a block.
    f.wfx.nAvgBytesPerSec = 1625;
    f.wfx.nBlockAlign = 65;
    f.wfx.wBitsPerSample = 0;
    // cbSize 2 covers the wSamplesPerBlock field that follows the WAVEFORMATEX.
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
    // The box's owner is the report window at this moment, which may be null.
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
