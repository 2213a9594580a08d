#include "ProcessChecker.h"

#include <Poco/Exception.h>
#include <Poco/Thread.h>

#include "Configuraion.h"
#include "TalveroLog.h"
#include "Utill.h"

ProcessChecker::ProcessChecker(HandlerList** ppHandlerList, std::atomic<bool>* pbProcessRunning,
                               std::atomic<MODE>* pMode, const std::string& agentName)
    : m_pMode(pMode), m_bProcessRunning(pbProcessRunning), m_ppHandlerList(ppHandlerList), m_agentName(agentName)
{
    m_relatedProcess = Conf().getString("AGENT.RELATED_PROCESS");
    m_killCommand = Conf().getString("ADVENCE.PROCESS_KILL_COMMAND") + " " + m_relatedProcess;
    m_beforeTime = getCurrentTime();
    if (!m_bProcessRunning) {
        LOG_ERROR("process checker without its flag");
        HaAbort();
    }
    m_checkingCycle = Conf().getInt("PROCESS_CHECK.PROCESS_CHECK_CYCLE") * 1000;
    m_observationMode = Utill::getObservationMode();
    getProcessList();
    LOG_DEBUG("process list loaded[%s]", m_agentName.c_str());
}

void ProcessChecker::getProcessList()
{
    m_processList = Utill::getProcessList();
}

void ProcessChecker::killRelatedProcess()
{
    if (!m_relatedProcess.empty())
        shellCommand(m_killCommand);
}

void ProcessChecker::run()
{
    for (;;) {
        {
            Poco::Mutex::ScopedLock lockHandler(g_handlerMutex);
            Poco::Mutex::ScopedLock lockPid(g_pIDMutex);
            try {
                bool bRunning = Utill::isProcessRunning(m_observationMode);
                m_bProcessRunning->store(bRunning);
                LOG_NOTICE("ProcessRuning[%s][MODE:%s]: %d", m_agentName.c_str(),
                           m_pMode->load() == MASTER ? "M" : "S", bRunning ? 1 : 0);
            } catch (const Poco::Exception& e) {
                LOG_ERROR("%s", e.displayText().c_str());
            } catch (...) {
                LOG_ERROR("UNKNOWN ERROR");
            }
        }
        Poco::Thread::sleep(m_checkingCycle > 0 ? m_checkingCycle : 100);  // a cycle of 0 must not spin
    }
}
