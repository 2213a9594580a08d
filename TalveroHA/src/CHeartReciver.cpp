#include "CHeartReciver.h"

#include <fcntl.h>

#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StringTokenizer.h>
#include <Poco/Thread.h>
#include <Poco/Timespan.h>

#include <memory>

#include "Configuraion.h"
#include "TalveroLog.h"
#include "Utill.h"
#include "initialization.h"

std::atomic<int> g_specialAsking{0};
std::atomic<bool> g_takeOverAnnounced{false};

CHeartReciver::CHeartReciver(HandlerList** ppHandlerList, std::atomic<bool>* pbProcessRuning,
                             std::atomic<MODE>* pMode, const std::string& agentName, HaSystem* pSystem)
    : m_pMode(pMode), m_ppHandlerList(ppHandlerList), m_pbProcessRuning(pbProcessRuning), m_agentName(agentName),
      m_pSys(pSystem ? pSystem : &HaSystem::real())
{
    init();
}

// What the receiver reads at construction: AGENT.IGNORE_TIME, for the keep-up test.
void CHeartReciver::init()
{
    m_ignoreTime = Conf().getInt("AGENT.IGNORE_TIME");
}

void CHeartReciver::setAddresses(const std::string& thisServerIP, const std::string& partnerIP)
{
    try {
        m_partnerAddress = Poco::Net::SocketAddress(partnerIP, 0).host();
        m_bPartnerKnown = true;
        m_bOutranked = Poco::Net::SocketAddress(thisServerIP, 0).host() > m_partnerAddress;
    } catch (const Poco::Exception& e) {
        LOG_ERROR("%s", e.displayText().c_str());
        m_bPartnerKnown = false;
    }
}

bool CHeartReciver::isPartner(const Poco::Net::IPAddress& peer) const
{
    return m_bPartnerKnown && peer == m_partnerAddress;
}

int CHeartReciver::serviceLanCardCheck()
{
    return m_pSys->serviceLanCarrier() ? 1 : 0;
}

int CHeartReciver::ComunicationLanCardCheck()
{
    return m_pSys->comunicationLanCarrier() ? 1 : 0;
}

// Gives up the master role for a fault of this server: the address goes, the partner is asked.
void CHeartReciver::stepDownAsking(const char* pszWhy)
{
    LOG_DEBUG("%s", pszWhy);
    withdrawTakeOver(nullptr);
    m_pMode->store(SLAVE);
    m_pSys->stopVirtualIP();
    g_specialAsking.store(1);
    m_nCheckFlag = 0;
}

// Whether this agent may become master now (the caller then calls becomeMaster). Not while its
// own service LAN is down (it could not serve the address: it stays slave and asks the partner
// instead). When both agents are slaves, the one with the higher heartbeat address announces its
// take-over and waits one beat: its beats show it as master meanwhile, so the partner does not
// take over on them, and the next beat shows whether the partner took over all the same, on a
// beat of this agent's that crossed the announcement (then this one withdraws). The lower
// address, taking over from a slave partner, may thus still read one announcement afterwards.
bool CHeartReciver::mayTakeOver(bool bothSlaves)
{
    if (!serviceLanCardCheck() || !m_pSys->gatewayAnswers()) {
        stepDownAsking("my service LAN is not OK: stay slave");
        return false;
    }
    if (bothSlaves && m_bOutranked && !m_bDeferred) {
        m_bDeferred = true;
        g_takeOverAnnounced.store(true);
        LOG_DEBUG("take-over deferred one beat to the partner");
        return false;
    }
    m_bPartnerMayAnnounce = bothSlaves && !m_bOutranked;
    return true;
}

// Master from now on; the beats show it throughout (the mode is set before the announcement goes).
void CHeartReciver::becomeMaster()
{
    m_pMode->store(MASTER);
    m_bDeferred = false;
    g_takeOverAnnounced.store(false);
}

void CHeartReciver::withdrawTakeOver(const char* pszWhy)
{
    if (m_bDeferred && pszWhy)
        LOG_DEBUG("take-over withdrawn: %s", pszWhy);
    m_bDeferred = false;
    g_takeOverAnnounced.store(false);
}

int CHeartReciver::networkStatus()
{
    LOG_DEBUG("networkStatus : start");
    if (m_pMode->load() == MASTER) {
        LOG_DEBUG("networkStatus : MASTER network check...");
        // The carrier first: without it the gateway cannot answer either, and a lost carrier
        // is the fault that must ask the partner to take over.
        if (!serviceLanCardCheck()) {
            LOG_DEBUG("my service IP is not OK (3)");
            LOG_DEBUG("master -> slave  process kill");
            m_pMode->store(SLAVE);
            m_pSys->processKill();
            m_pSys->stopVirtualIP();
            g_specialAsking.store(1);
            m_nCheckFlag = 0;
            return 0;
        }
        if (!m_pSys->gatewayAnswers()) {
            LOG_DEBUG("my comunication IP is not OK (1)");
            LOG_DEBUG("master -> slave  process kill");
            m_pMode->store(SLAVE);
            m_pSys->processKill();
            m_pSys->stopVirtualIP();
            return 0;
        }
        if (!m_pSys->virtualIPAnswers()) {
            LOG_DEBUG("my service IP is not OK (2)");
            LOG_DEBUG("master -> slave  process kill");
            m_pMode->store(SLAVE);
            m_pSys->processKill();
            m_pSys->stopVirtualIP();
            return 0;
        }
        return 1;
    }
    LOG_DEBUG("networkStatus : SLAVE");
    if (m_pSys->partnerAnswers())
        return 1;
    if (m_pSys->virtualIPAnswers())
        return 1;
    LOG_DEBUG("networkStatus : SLAVE 1");
    if (!m_pSys->gatewayAnswers())
        return 1;
    LOG_DEBUG("partner comunication IP is not OK");
    LOG_DEBUG("slave -> master  process run");
    if (!mayTakeOver(false))
        return 1;
    becomeMaster();
    if (!m_pSys->voidProcessRun(false))
        stepDownAsking("virtual ip not started: master -> slave");
    return 0;
}

int CHeartReciver::processStatus()
{
    if (m_pMode->load() != MASTER)
        return 1;
    LOG_DEBUG("processStatus : start");
    Utill::getObservationMode();
    if (m_pSys->processesRunning()) {
        LOG_DEBUG("processStatus : OK");
        return 1;
    }
    LOG_DEBUG("processStatus : ERROR");
    return 0;
}

void CHeartReciver::resetProcess()
{
    resetProcessFrom(false);
}

void CHeartReciver::resetProcessFrom(bool bothSlaves)
{
    int nConfigured = Conf().getInt("AGENT.MODE");
    Utill::getObservationMode();
    if (nConfigured == 1) {
        if (!mayTakeOver(bothSlaves))
            return;
        becomeMaster();
        if (m_pSys->processesRunning()) {
            LOG_DEBUG("MASTER kill");
            m_pSys->processKill();
        }
        LOG_DEBUG("try to process run");
        if (!m_pSys->voidProcessRun(false))
            stepDownAsking("virtual ip not started: master -> slave");
        return;
    }
    m_pMode->store(SLAVE);
    if (m_pSys->processesRunning()) {
        LOG_DEBUG("SLAVE kill");
        m_pSys->processKill();
    }
    m_pSys->stopVirtualIP();  // a slave never keeps the address
}

void CHeartReciver::specialAskTakeOver(bool bothSlaves)
{
    LOG_DEBUG("special ask: slave -> master");
    if (!mayTakeOver(bothSlaves))
        return;
    becomeMaster();
    if (!m_pSys->startVirtualIP() || !m_pSys->voidProcessRun(false))
        stepDownAsking("virtual ip not started: master -> slave");
}

// Rows 3 and 7: the partner is master and both asks are pending; only counted and logged.
void CHeartReciver::askCount(const char* pszCase)
{
    ++m_nCheckFlag;
    if (m_nCheckFlag <= 3) {
        LOG_DEBUG("myStatus: %s Special ask <-- answer wait [%d/3]", pszCase, m_nCheckFlag);
    } else {
        LOG_DEBUG("myStatus: %s Special ask <-- answer OK [%d/3]", pszCase, m_nCheckFlag);
        m_nCheckFlag = 0;
    }
}

// Rows 4 and 8: both are slaves. A pending own ask first waits out three beats (a turn deferred
// once is not counted out again); then the partner's ask makes this agent master, or both
// return to their configured modes.
void CHeartReciver::bothSlaves(bool bStatusO, bool bAsk, bool bAsking, const std::string& stAsk)
{
    const char* pszStatus = bStatusO ? "O" : "X";
    if (bAsking && !m_bDeferred) {
        ++m_nCheckFlag;
        if (m_nCheckFlag <= 3) {
            LOG_DEBUG("myStatus: %s MY:SLAVE PARTNER:SLAVE Special ask <-- %s [%d/3]", pszStatus,
                      bStatusO ? "waiting result" : "answer wait", m_nCheckFlag);
            return;
        }
        if (!bStatusO)
            LOG_DEBUG("myStatus: X MY:SLAVE PARTNER:SLAVE Special ask <-- answer OK [%d/3]", m_nCheckFlag);
        m_nCheckFlag = 0;
    }
    LOG_DEBUG("szTmp[%s] specialAsk[%s]", "1", stAsk.c_str());
    if (bAsk) {
        specialAskTakeOver(true);
        return;
    }
    LOG_DEBUG(bStatusO ? "myStatus: O MY:SLAVE PARTNER:SLAVE OK" : "myStatus: X MY:SLAVE PARTNER:SLAVE Reset");
    resetProcessFrom(true);
}

// Rows 2 and 6: both are masters, and each returns to its configured mode. Not on the first beat
// after a take-over from a slave partner, which may be the partner's announcement, sent before
// the partner read this agent's first master beat (it withdraws on that). Letting that one beat
// pass suffices whatever the heartbeat interval: it was sent after the take-over (those queued
// meanwhile went with the listening socket) and the partner's next one an interval later, when
// the partner has read this agent's first master beat, sent at most an interval after the
// take-over began (unless the partner needs longer to read a beat than the take-over took).
void CHeartReciver::bothMasters(bool bPartnerMayAnnounce)
{
    if (bPartnerMayAnnounce) {
        LOG_DEBUG("partner master right after my take-over: its announcement, let pass once");
        return;
    }
    resetProcess();
}

void CHeartReciver::ParsingReceivedMessage(const std::string& receivedMessage)
{
    std::string stPreFix, stRunning, stMode, stStartTime, stAsk;
    try {
        Poco::StringTokenizer tok(receivedMessage, "/");
        stPreFix = tok[1];
        stRunning = tok[2];
        stMode = tok[3];
        stStartTime = tok[4];
        stAsk = tok[5];
    } catch (const Poco::Exception& e) {
        LOG_ERROR("%s", e.displayText().c_str());
        return;
    }
    const MODE partner = stMode == "1" ? MASTER : SLAVE;
    LOG_DEBUG("szTmp[%s] szPreFix[%s]", "process", stPreFix.c_str());
    if (stPreFix.compare(0, 7, "process") != 0) {
        LOG_DEBUG("preFix unknown: [%s]", stPreFix.c_str());
        return;
    }
    const bool bAsk = !stAsk.empty() && stAsk[0] == '1';
    const bool bAsking = g_specialAsking.load() == 1;
    const MODE me = m_pMode->load();
    const bool bPartnerMayAnnounce = m_bPartnerMayAnnounce;
    m_bPartnerMayAnnounce = false;
    if (partner == MASTER)
        withdrawTakeOver("the partner is master");

    if (m_myStatus == 1) {
        if (me == MASTER && partner == SLAVE) {
            LOG_DEBUG("myStatus: 0 MY:MASTER PARTNER:SLAVE OK");
        } else if (me == MASTER) {
            LOG_DEBUG("myStatus: 0 MY:MASTER PARTNER:MASTER OK");
            bothMasters(bPartnerMayAnnounce);
        } else if (me == SLAVE && partner == MASTER) {
            LOG_DEBUG("myStatus: O MY:SLAVE PARTNER:MASTER OK");
            LOG_DEBUG("szTmp[%s] szPartnerProcessRunning[%s]", "1", stAsk.c_str());
            if (bAsk && bAsking)
                askCount("O MY:SLAVE PARTNER:MASTER");
        } else if (me == SLAVE) {
            bothSlaves(true, bAsk, bAsking, stAsk);
        } else {
            LOG_DEBUG("myStatus: O UNKNOW");
        }
        return;
    }

    if (me == MASTER && partner == SLAVE) {
        LOG_ERROR("ERRRRREEEEEEERRRRRRR");
    } else if (me == MASTER) {
        LOG_DEBUG("myStatus: X MY:MASTER PARTNER:MASTER OK");
        bothMasters(bPartnerMayAnnounce);
    } else if (me == SLAVE && partner == MASTER) {
        LOG_DEBUG("myStatus: X MY:SLAVE PARTNER:MASTER OK");
        m_myStatus = 1;
        LOG_DEBUG("szTmp[%s] szPartnerProcessRunning[%s]", "1", stAsk.c_str());
        if (bAsk && bAsking)
            askCount("X MY:SLAVE PARTNER:MASTER");
    } else if (me == SLAVE) {
        bothSlaves(false, bAsk, bAsking, stAsk);
    } else {
        LOG_DEBUG("myStatus: X UNKNOW");
    }
}

void CHeartReciver::markMessage()
{
    m_beforeMessingTime = time(nullptr);
    m_beforeMessingClock = std::chrono::steady_clock::now();
}

void CHeartReciver::setMode(MODE mode)
{
    m_pMode->store(mode);
}

std::string CHeartReciver::getCurrentTime()
{
    return ::getCurrentTime();
}

void CHeartReciver::failOver()
{
    {
        Poco::Mutex::ScopedLock lock(g_modeMutex);
        m_pMode->store(MASTER);
        startProcess();
    }
    LOG_ERROR("SLAVE->MASTER[%s]", m_agentName.c_str());
}

bool CHeartReciver::startProcess()
{
    Poco::Mutex::ScopedLock lockHandler(g_handlerMutex);
    Poco::Mutex::ScopedLock lockPid(g_pIDMutex);
    try {
        if (!m_pbProcessRuning->load()) {
            LOG_DEBUG("try to process run");
            if (!m_pSys->voidProcessRun(false)) {
                LOG_ERROR("process not started: virtual ip not started");
                return false;
            }
            m_pbProcessRuning->store(true);
            saveStartedTime();
            return true;
        }
        LOG_ERROR("tried to start process. but it's already running");
    } catch (const Poco::NotFoundException& e) {
        LOG_ERROR("%s: NotFoundException", e.displayText().c_str());
    } catch (const Poco::NoPermissionException& e) {
        LOG_ERROR("%s: NoPermissionException", e.displayText().c_str());
    } catch (const Poco::SystemException& e) {
        LOG_ERROR("%s: SystemException", e.displayText().c_str());
    } catch (const Poco::Exception& e) {
        LOG_ERROR("%s", e.displayText().c_str());
    } catch (...) {
        LOG_ERROR("UNKNOWN ERROR");
    }
    HaAbort();
}

void CHeartReciver::saveStartedTime()
{
    Poco::Mutex::ScopedLock lock(g_runTimeRecodeMutex);
    std::string stKey = "TRACE.LAST_RUN_TIME";
    if (m_agentName == "master")
        stKey = "TRACE.MASTER_LAST_RUN_TIME";
    else if (m_agentName == "slave")
        stKey = "TRACE.SLAVE_LAST_RUN_TIME";
    std::string stTime = getCurrentTime();
    initialization ini;
    ini.iniPath = RUN_INFO_FILE_PATH;
    ini.changeINI(stKey, stTime);
    LOG_DEBUG("run info file changed:%s(%s)[%s]", stKey.c_str(), stTime.c_str(), m_agentName.c_str());
}

bool CHeartReciver::isStartedProcessFaster(const std::string& partnerTime)
{
    Poco::Mutex::ScopedLock lock(g_runTimeRecodeMutex);
    try {
        initialization ini;
        ini.loadFile(RUN_INFO_FILE_PATH);
        return string2double(partnerTime) > string2double(ini.getString("TRACE.LAST_RUN_TIME"));
    } catch (const Poco::Exception& e) {
        LOG_ERROR("%s[%s]", e.displayText().c_str(), m_agentName.c_str());
        return false;
    }
}

bool CHeartReciver::isKeepingUpMessage()
{
    Poco::Thread::sleep(500);
    if (m_beforeMessingClock == std::chrono::steady_clock::time_point{})
        return false;  // nothing parsed yet
    return std::chrono::steady_clock::now() - m_beforeMessingClock <= std::chrono::seconds(m_ignoreTime);
}

bool CHeartReciver::isMyNetworkOK()
{
    try {
        return pingAnswers(Conf().getString("AGENT.GATEWAY_IP"), 10) > 0;
    } catch (const Poco::Exception& e) {
        LOG_ERROR("my network has some problems: %s[CODE:%d]", e.displayText().c_str(), e.code());
        return false;
    }
}

bool CHeartReciver::readBeat(Poco::Net::StreamSocket& ss, std::string& text)
{
    char buf[MAX_BEAT_LENGTH + 1];
    text.clear();
    for (;;) {
        int n = ss.receiveBytes(buf, sizeof buf);
        if (n <= 0)
            return true;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > MAX_BEAT_LENGTH) {
            LOG_ERROR("Reciver : beat longer than %zu bytes dropped", MAX_BEAT_LENGTH);
            return false;
        }
    }
}

CHeartReciver::AfterTimeout CHeartReciver::onReceiveTimeout(int& nReceiveFailCount)
{
    // an announcement lasts one beat: without one, the partner must not go on seeing a master
    withdrawTakeOver("no beat");
    if (m_pMode->load() == MASTER)
        return AfterTimeout::NextPass;
    if (!ComunicationLanCardCheck()) {
        LOG_DEBUG("COMUNICATION LAN CARD ERROR");
        return AfterTimeout::NextPass;
    }
    LOG_DEBUG("COMUNICATION LAN CARD OK");
    ++nReceiveFailCount;
    if (nReceiveFailCount == 1 || nReceiveFailCount == 2) {
        LOG_DEBUG("Reciver : nReceiveFailCount[%d]", nReceiveFailCount);
        return AfterTimeout::DeleteServer;
    }
    LOG_DEBUG("Reciver : no received message");
    nReceiveFailCount = 0;
    if (!ComunicationLanCardCheck()) {
        LOG_DEBUG("Reciver : my comunicationLanCard problem");
        return AfterTimeout::NextPass;
    }
    if (m_pSys->partnerAnswers()) {
        LOG_DEBUG("Reciver : Partner is woking");
        return AfterTimeout::NextPass;
    }
    // Someone still answers for the address: taking it too would put it on two servers.
    if (m_pSys->virtualIPAnswers()) {
        LOG_DEBUG("Reciver : virtual ip is answering");
        return AfterTimeout::NextPass;
    }
    if (!mayTakeOver(false))
        return AfterTimeout::DeleteServer;
    Utill::getObservationMode();
    becomeMaster();
    if (m_pSys->processesRunning()) {
        LOG_DEBUG("Reciver : kill");
        m_pSys->processKill();
    }
    LOG_DEBUG("try to process run");
    if (!m_pSys->voidProcessRun(false))
        stepDownAsking("virtual ip not started: master -> slave");
    return AfterTimeout::DeleteServer;
}

void CHeartReciver::run()
{
    const int nWait = Conf().getInt("AGENT.MAX_HEART_BEAT_RECEIING_TIME");
    const std::string stThisIP = Conf().getString("AGENT.THIS_SERVER_IP");
    const int nPort = Conf().getInt("AGENT.HEART_BEAT_RECEIVE_PORT");
    setAddresses(stThisIP, Conf().getString("AGENT.PARTNER_IP"));
    const Poco::Timespan wait(nWait, 0);
    std::unique_ptr<Poco::Net::ServerSocket> pServer;
    markMessage();
    m_myStatus = 1;
    m_nCheckFlag = 0;
    int nReceiveFailCount = 0;

    for (;;) {
        LOG_DEBUG("Reciver while start");
        int networkResult = networkStatus();
        LOG_DEBUG("networkResult: %d", networkResult);
        if (networkResult == 0 && m_myStatus == 1) {
            LOG_DEBUG("networkStatus [%d] m_myStatus[%d]", networkResult, m_myStatus);
            m_myStatus = 0;
            Poco::Thread::sleep(1000);
            continue;
        }
        if (processStatus() == 0) {
            LOG_DEBUG("stop virtual IP");
            m_pMode->store(SLAVE);
            m_pSys->stopVirtualIP();
            g_specialAsking.store(1);
            m_nCheckFlag = 0;
            continue;
        }
        if (!pServer) {
            LOG_DEBUG("new server");
            try {
                pServer = std::make_unique<Poco::Net::ServerSocket>(
                    Poco::Net::SocketAddress(stThisIP, static_cast<uint16_t>(nPort)), 64);
                // the programs this thread starts must not inherit the listening socket
                fcntl(pServer->impl()->sockfd(), F_SETFD, FD_CLOEXEC);
                pServer->setKeepAlive(false);
                pServer->setReceiveTimeout(wait);
                pServer->setSendTimeout(wait);
            } catch (const Poco::Exception& e) {
                LOG_ERROR("%s", e.displayText().c_str());
                HaAbort();
            }
        }
        LOG_DEBUG("reciver try...");
        bool bNextPass = false;
        try {
            if (pServer->poll(wait, Poco::Net::Socket::SELECT_READ)) {
                LOG_DEBUG("poll...");
                Poco::Net::SocketAddress peer;
                Poco::Net::StreamSocket ss = pServer->acceptConnection(peer);
                fcntl(ss.impl()->sockfd(), F_SETFD, FD_CLOEXEC);
                if (!isPartner(peer.host())) {
                    LOG_ERROR("Reciver : beat from %s ignored, not the partner", peer.toString().c_str());
                } else {
                    nReceiveFailCount = 0;
                    ss.setReceiveTimeout(wait);
                    std::string stText;
                    if (readBeat(ss, stText) && !stText.empty()) {
                        LOG_DEBUG("received message: %s", stText.c_str());
                        ParsingReceivedMessage(stText);
                        markMessage();
                        Poco::Thread::sleep(500);
                    }
                }
                m_printNetworkError = true;
                ss.close();
            } else {
                LOG_ERROR("Reciver Connect Timed Out");
                Poco::Thread::sleep(1000);
                bNextPass = onReceiveTimeout(nReceiveFailCount) == AfterTimeout::NextPass;
            }
        } catch (const Poco::Exception& e) {
            LOG_ERROR("Server Error: %s[CODE: %d][%s]", e.displayText().c_str(), e.code(), m_agentName.c_str());
        }
        if (bNextPass)
            continue;
        if (pServer) {
            LOG_DEBUG("delete server");
            pServer.reset();
        }
        LOG_DEBUG("Reciver while end");
        LOG_DEBUG("%s", "");
    }
}
