// The agent object: prepares the server at start (virtual address down, supervised programs
// killed, start script written), records the start time and starts the three workers.
#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Thread.h>

#include <atomic>
#include <string>
#include <vector>

#include "CHeartReciver.h"
#include "CHeartSender.h"
#include "GlobalValues.h"
#include "ProcessChecker.h"

class ServiceLanPortStatusChecker;

class CAgent {
public:
    explicit CAgent(MODE mode);
    virtual ~CAgent();

    void startThread();
    void saveStartedTime();
    void makeProcessRunShellScript();
    static std::string getProcessLocation(const std::string& path);
    // The start script's text for these program paths.
    static std::string processRunScript(const std::vector<std::string>& paths);
    void masterInit() {}
    void slaveInit() {}

    // Not called by the agent's flow.
    // Runs the start script (the virtual address untouched) and records the start time; a
    // failure ends the agent.
    bool processStart();
    bool isRunning() const { return m_bProcessRuning.load(); }
    // Kills the programs when the process scan finds them running.
    bool kill();
    // The virtual address answers pings while no interface of this host carries it.
    bool isRestart();
    MODE getMode() const { return m_mode.load(); }
    void setAgentName(const std::string& name) { m_agentName = name; }
    std::string getAgentName() const { return m_agentName; }
    // Starts the service-LAN watcher (ServiceLanPortStatusChecker) on its own thread, once.
    void startLanPortChecker();

private:
    HandlerList* m_pHandlerList = nullptr;
    std::atomic<MODE> m_mode;
    std::atomic<bool> m_bProcessRuning{false};
    std::string m_agentName = "noName";
    OBSERVATION_MODE m_observationMode;
    Poco::AutoPtr<ProcessChecker> m_pChecker;
    Poco::AutoPtr<CHeartSender> m_pSender;
    Poco::AutoPtr<CHeartReciver> m_pReciver;
    ServiceLanPortStatusChecker* m_pLanPortChecker = nullptr;
    Poco::Thread m_processCheckerThread;
    Poco::Thread m_sendBeat;
    Poco::Thread m_receiveBeat;
    Poco::Thread m_lanPortCheckerThread;
};

// AGENT.MODE: 1 is MASTER, anything else SLAVE.
MODE getAgentMode();
