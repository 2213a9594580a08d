// CSonmarRMCtrl: the SonmarRM control's methods and state, apart from COM. A container calls
// MonInit once with the recorder's address and live-listen port, then MonStart and MonStop with
// an extension. Every method returns a status code (RtpPlayer.h) and never throws.
// All methods run on the container's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "RtpPlayer.h"

namespace sonmarrm {

class CSonmarRMCtrl {
public:
    CSonmarRMCtrl(std::unique_ptr<listencore::Network> network, std::unique_ptr<listencore::AudioOut> audio,
                  listencore::Notifier& notifier, const std::filesystem::path& logFolder = DefaultDiagLogFolder());

    // A null argument is a missing one (9), and leaves the earlier values.
    uint32_t MonInit(const char* svrIp, const char* svrPort);
    // Does nothing: audio, socket and thread stay until the control is destroyed.
    uint32_t MonFinal();
    uint32_t MonStart(const char* extno);
    uint32_t MonStop(const char* extno);

    CRtpPlayer& Player() { return m_player; }

private:
    bool Initialised() const { return !m_strServerIp.empty() && m_nServerPort > 0; }

    std::string m_strServerIp;
    uint16_t m_nServerPort = 0;
    CRtpPlayer m_player;
};

}  // namespace sonmarrm
