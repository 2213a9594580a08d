#include "SonmarRMCtrl.h"

#include "sonmar_request.h"

namespace sonmarrm {

CSonmarRMCtrl::CSonmarRMCtrl(std::unique_ptr<listencore::Network> network, std::unique_ptr<listencore::AudioOut> audio,
                             listencore::Notifier& notifier, const std::filesystem::path& logFolder)
    : m_player(std::move(network), std::move(audio), notifier, logFolder)
{
}

uint32_t CSonmarRMCtrl::MonInit(const char* svrIp, const char* svrPort)
{
    if (!svrIp || !svrPort)
        return kArgumentMissing;
    m_strServerIp = svrIp;
    // a text that is no port 1..65535 leaves the control not initialised
    m_nServerPort = listencore::ParsePort(svrPort);
    return kOk;
}

uint32_t CSonmarRMCtrl::MonFinal()
{
    return kOk;
}

uint32_t CSonmarRMCtrl::MonStart(const char* extno)
{
    if (!Initialised())
        return kNotInitialised;
    return m_player.StartMonitor(extno, m_strServerIp.c_str(), m_nServerPort);
}

uint32_t CSonmarRMCtrl::MonStop(const char* extno)
{
    if (!Initialised())
        return kNotInitialised;
    std::unique_ptr<listencore::TcpSocket> sock = m_player.Network().OpenTcp();
    if (!sock)
        return kTcpSocketFailed;
    return m_player.SendStopRequest(extno, std::move(sock), m_strServerIp.c_str(), m_nServerPort);
}

}  // namespace sonmarrm
