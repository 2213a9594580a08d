// What a SonmarRMX form needs on Windows: WinSock, WinMM devices (G.711 channels as 16-bit PCM;
// GSM 6.10 through the wave mapper), the device names and the user's preferred ones from the
// registry, reports posted to the form's window, message boxes.
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>

#include "ACM.h"
#include "Devices.h"
#include "g711a.h"
#include "window_watch.h"
#ifdef TDMGSM
#include "TdmGsmForm.h"
#else
#include "OrvantaForm.h"
#endif

namespace sonmarrmx::win {

class WinDeviceCatalog final : public DeviceCatalog {
public:
    std::vector<std::string> OutputNames() override;
    std::vector<std::string> InputNames() override;
    std::string PreferredPlayback() override;
    std::string PreferredRecord() override;
};

// Posts each report as the channel's message to the window, while there is one.
class WindowReports final : public ChannelOwner, public listencore::Notifier {
public:
    std::atomic<HWND> window{nullptr};
    void Report(unsigned message, int code, intptr_t value) override
    {
        HWND w = window.load();
        if (w)
            PostMessageW(w, message, static_cast<WPARAM>(code), static_cast<LPARAM>(value));
    }
    void Post(int code, intptr_t value) override { Report(WM_USER + 3, code, value); }
    void Send(int code, intptr_t value) override { Report(WM_USER + 3, code, value); }
};

#ifdef TDMGSM
class WinHost final : public tdmgsm::Host {
public:
    WinHost();
    listencore::Network& Network() override { return *m_net; }
    GsmPlayer& Player() override { return *m_player; }
    AcmOpener Converter() override;
    listencore::ReadWatch& SocketWatch() override { return m_watch; }
    void ShowMessage(const std::string& text) override;
    WindowReports reports;

private:
    std::unique_ptr<listencore::Network> m_net;
    std::unique_ptr<GsmPlayer> m_player;
    listencore::WindowReadWatch m_watch{tdmgsm::kSocketMessage};
};
#else
class WinHost final : public orvanta::Host {
public:
    WinHost();
    listencore::Network& Network() override { return *m_net; }
    std::unique_ptr<listencore::AudioOut> MakeAudioOut(int channel) override;
    std::unique_ptr<listencore::AudioIn> MakeAudioIn(int channel) override;
    DeviceCatalog& Devices() override { return m_devices; }
    ChannelOwner& Owner() override { return reports; }
    WindowReports reports;

private:
    std::unique_ptr<listencore::Network> m_net;
    WinDeviceCatalog m_devices;
};
#endif

}  // namespace sonmarrmx::win
