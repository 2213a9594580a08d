// The process checker thread: every PROCESS_CHECK.PROCESS_CHECK_CYCLE seconds it scans /proc and
// stores whether all supervised programs run in the shared flag that the heartbeats carry.
#pragma once

#include <Poco/Runnable.h>

#include <atomic>
#include <string>
#include <vector>

#include "GlobalValues.h"
#include "RefCounted.h"

class ProcessChecker : public Poco::Runnable, public RefCounted<ProcessChecker> {
public:
    ProcessChecker(HandlerList** ppHandlerList, std::atomic<bool>* pbProcessRunning, std::atomic<MODE>* pMode,
                   const std::string& agentName);

    void run() override;
    int getCheckingCycle() const { return m_checkingCycle; }
    void getProcessList();
    // Runs the kill command for AGENT.RELATED_PROCESS when one is named. Not called by the
    // agent's flow.
    void killRelatedProcess();

private:
    std::atomic<MODE>* m_pMode;
    std::atomic<bool>* m_bProcessRunning;
    HandlerList** m_ppHandlerList;
    std::string m_agentName;
    std::string m_relatedProcess;
    std::string m_killCommand;
    std::vector<std::string> m_processList;
    std::string m_currentTime;
    std::string m_beforeTime;
    int m_checkingCycle;
    OBSERVATION_MODE m_observationMode;
};
