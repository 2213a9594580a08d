#include "CHeartSender.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <Poco/Exception.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Thread.h>
#include <Poco/Timespan.h>

#include <memory>

#include "Configuraion.h"
#include "TalveroLog.h"
#include "Utill.h"
#include "initialization.h"

std::string boolToString(bool value)
{
    return value ? "1" : "0";
}

CHeartSender::CHeartSender(HandlerList** ppHandlerList, std::atomic<bool>* pProcessRuning, std::atomic<MODE>* pMode,
                           const std::string& agentName)
    : m_pProcessRuning(pProcessRuning), m_ppHandlerList(ppHandlerList), m_pMode(pMode), m_agentName(agentName)
{
}

void CHeartSender::readPartner()
{
    m_ip = Conf().getString("AGENT.PARTNER_IP");
    m_nPort = Conf().getInt("AGENT.PARTNER_HEART_BEAT_RECEIVE_PORT");
}

std::string CHeartSender::getCurrentTime()
{
    return ::getCurrentTime();
}

void CHeartSender::saveStartedTime()
{
    Poco::Mutex::ScopedLock lock(g_runTimeRecodeMutex);
    std::string stKey = "TRACE.LAST_RUN_TIME";
    if (m_agentName == "master")
        stKey = "TRACE.MASTER_LAST_RUN_TIME";
    else if (m_agentName == "slave" || m_agentName == "slaveAlone")
        stKey = "TRACE.SLAVE_LAST_RUN_TIME";
    std::string stTime = getCurrentTime();
    initialization ini;
    ini.iniPath = RUN_INFO_FILE_PATH;
    ini.changeINI(stKey, stTime);
    LOG_DEBUG("run info file changed:%s(%s)[%s]", stKey.c_str(), stTime.c_str(), m_agentName.c_str());
}

bool CHeartSender::startProcess()
{
    Poco::Mutex::ScopedLock lockHandler(g_handlerMutex);
    Poco::Mutex::ScopedLock lockPid(g_pIDMutex);
    try {
        if (m_pProcessRuning->load()) {
            LOG_ERROR("tried to start process. but it's already running");
            return false;
        }
        LOG_DEBUG("try to process run");
        if (!Utill::voidProcessRun(false)) {
            LOG_ERROR("process not started: virtual ip not started");
            return false;
        }
        m_pProcessRuning->store(true);
        saveStartedTime();
        return true;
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
    return false;
}

bool CHeartSender::isPartnerNetworkOK()
{
    try {
        return pingAnswers(m_ip, 5) > 0;
    } catch (const Poco::Exception& e) {
        LOG_ERROR("%s[CODE:%d]", e.displayText().c_str(), e.code());
        return false;
    }
}

MODE CHeartSender::shownMode(MODE mode)
{
    return g_takeOverAnnounced.load() ? MASTER : mode;
}

std::string CHeartSender::beatText(bool bProcessRunning, MODE mode, const std::string& startTime, int specialAsk)
{
    return "/process/" + boolToString(bProcessRunning) + "/" + (mode == MASTER ? "1" : "2") + "/" + startTime + "/" +
           (specialAsk == 1 ? "1" : "0") + "/";
}

std::string CHeartSender::getProcessStartedTime()
{
    Poco::Mutex::ScopedLock lock(g_runTimeRecodeMutex);
    std::string stKey = "TRACE.LAST_RUN_TIME";
    if (m_agentName == "master" || m_agentName == "master1")
        stKey = "TRACE.MASTER_LAST_RUN_TIME";
    else if (m_agentName == "slave" || m_agentName == "master2")
        stKey = "TRACE.SLAVE_LAST_RUN_TIME";
    try {
        initialization ini;
        ini.loadFile(RUN_INFO_FILE_PATH);
        return ini.getString(stKey);
    } catch (const Poco::Exception& e) {
        LOG_ERROR("%s[%s]", e.displayText().c_str(), m_agentName.c_str());
        HaAbort();
    }
}

void CHeartSender::run()
{
    LOG_INFORMATION("Sender thread run started[%s]", m_agentName.c_str());
    readPartner();
    int nInterval = Conf().getInt("AGENT.HEART_BEAT_INTERVAL");
    std::unique_ptr<Poco::Net::StreamSocket> pSocket;
    for (;;) {
        try {
            int nWait = Conf().getInt("AGENT.MAX_HEART_BEAT_RECEIING_TIME");
            if (m_nPort == 0) {
                LOG_ERROR("partner heartbeat port is 0");
                HaAbort();
            }
            for (;;) {
                try {
                    pSocket.reset();
                    pSocket = std::make_unique<Poco::Net::StreamSocket>(Poco::Net::SocketAddress::IPv4);
                    // programs that the receiver starts must not keep a beat's connection open
                    fcntl(pSocket->impl()->sockfd(), F_SETFD, FD_CLOEXEC);
                    pSocket->connect(Poco::Net::SocketAddress(m_ip, static_cast<uint16_t>(m_nPort)),
                                     Poco::Timespan(nWait, 0));
                    break;
                } catch (const Poco::Exception& e) {
                    LOG_ERROR("Sender %s(CODE: %d)[%s]", e.displayText().c_str(), e.code(), m_agentName.c_str());
                    Poco::Thread::sleep(500);
                }
            }
            std::string stMessage =
                beatText(m_pProcessRuning->load(), shownMode(m_pMode->load()), getProcessStartedTime(),
                         g_specialAsking.load());
            const char* p = stMessage.data();
            size_t nLeft = stMessage.size();
            while (nLeft > 0) {
                int n = pSocket->sendBytes(p, static_cast<int>(nLeft), MSG_NOSIGNAL);
                if (n <= 0)
                    throw Poco::IOException("beat not sent");
                p += n;
                nLeft -= static_cast<size_t>(n);
            }
            pSocket->shutdownSend();
            pSocket->close();
            LOG_DEBUG("beat sent[%s]:%s", m_agentName.c_str(), stMessage.c_str());
        } catch (const Poco::Exception& e) {
            LOG_ERROR("%s[%s]", e.displayText().c_str(), m_agentName.c_str());
        }
        Poco::Thread::sleep(nInterval * 1000);
    }
}
