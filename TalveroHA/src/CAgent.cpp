/*
 * Sets up one agent: at construction it takes the virtual address down, kills the supervised
 * programs and rewrites the start script, whatever the mode. startThread then records the start
 * time and starts the process checker, heartbeat receiver and heartbeat sender. All three share
 * this agent's handler list pointer, running flag and mode. The service-LAN watcher is started
 * separately, at most once.
 */
#include "CAgent.h"

#include <fcntl.h>
#include <unistd.h>

#include <Poco/Exception.h>

#include <cerrno>
#include <cstring>

#include "Configuraion.h"
#include "ServiceLanPortStatusChecker.h"
#include "TalveroLog.h"
#include "Utill.h"
#include "initialization.h"

MODE getAgentMode()
{
    return Conf().getInt("AGENT.MODE") == 1 ? MASTER : SLAVE;
}

CAgent::CAgent(MODE mode) : m_mode(mode)
{
    // Read once here; kill() uses it to scan for the programs.
    m_observationMode = Utill::getObservationMode();
    // Whatever the mode, the agent starts with the address down and no supervised program left:
    // a master takes its role through the heartbeat decisions.
    LOG_DEBUG("stop virtual ip, process");
    Utill::stopVirtualIP();
    Utill::processKill();
    // Written before any worker starts, so the start script exists before the programs can be run.
    makeProcessRunShellScript();
    if (mode == MASTER) {
        masterInit();
        LOG_INFORMATION("Master CAgent()");
    } else {
        LOG_INFORMATION("this is slave. stop virtual ip");
        Utill::stopVirtualIP();
        slaveInit();
        LOG_INFORMATION("Slave CAgent()");
    }
}

CAgent::~CAgent()
{
    LOG_INFORMATION("~CAgent()[%d]", static_cast<int>(m_mode.load()));
    // a watcher still running keeps its object: its thread cannot be stopped
    if (m_pLanPortChecker && !m_lanPortCheckerThread.isRunning())
        m_pLanPortChecker->release();
}

// Keeps every part of the path up to and including its last slash: "/opt/app/run.sh" gives "/",
// then "/opt/", then "/opt/app/". A path with no slash gives an empty string.
std::string CAgent::getProcessLocation(const std::string& path)
{
    std::string stDir;
    size_t start = 0;
    for (;;) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            break;
        stDir += path.substr(start, slash - start) + "/";
        start = slash + 1;
    }
    return stDir;
}

std::string CAgent::processRunScript(const std::vector<std::string>& paths)
{
    std::string stText;
    for (const std::string& path : paths)
        stText += "cd " + getProcessLocation(path) + "\n" + path + " &\n";
    return stText;
}

void CAgent::makeProcessRunShellScript()
{
    std::string stText = processRunScript(Utill::getProcessList());
    // Removing any old file first means open creates a new one with mode 0644 instead of reusing
    // the old file's permissions.
    unlink(SHELL_SCRIPT_PATH);
    int fd = open(SHELL_SCRIPT_PATH, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        LOG_ERROR("failed to creat processList");
        HaAbort();
    }
    bool bOk = write(fd, stText.data(), stText.size()) == static_cast<ssize_t>(stText.size());
    // Saved before close, which may overwrite errno.
    int nErr = errno;
    // A failed close also counts as a failure, even after a full write.
    bOk = close(fd) == 0 && bOk;
    if (!bOk) {
        LOG_ERROR("%s", strerror(nErr));
        HaAbort();
    }
}

void CAgent::saveStartedTime()
{
    // The same mutex guards the receiver's reads and writes of this run-information file.
    Poco::Mutex::ScopedLock lock(g_runTimeRecodeMutex);
    std::string stTime = getCurrentTime();
    initialization ini;
    try {
        ini.loadFile(RUN_INFO_FILE_PATH);
    } catch (const Poco::FileNotFoundException&) {
        // written from scratch below
    } catch (const Poco::Exception& e) {
        LOG_ERROR("%s", e.displayText().c_str());
        HaAbort();
    }
    ini.changeINI("TRACE.LAST_RUN_TIME", stTime);
    LOG_DEBUG("run time wrote:%s(%s)[%s]", "TRACE.LAST_RUN_TIME", stTime.c_str(), m_agentName.c_str());
}

void CAgent::startThread()
{
    // If building or starting any worker throws, the workers after it are not started, and the
    // error is only logged.
    saveStartedTime();
    try {
        m_pChecker = new ProcessChecker(&m_pHandlerList, &m_bProcessRuning, &m_mode, m_agentName);
        m_processCheckerThread.start(*m_pChecker);
        m_pReciver = new CHeartReciver(&m_pHandlerList, &m_bProcessRuning, &m_mode, m_agentName);
        m_receiveBeat.start(*m_pReciver);
        m_pSender = new CHeartSender(&m_pHandlerList, &m_bProcessRuning, &m_mode, m_agentName);
        m_sendBeat.start(*m_pSender);
    } catch (const Poco::Exception& e) {
        LOG_ERROR("%s", e.displayText().c_str());
    }
}

bool CAgent::processStart()
{
    // Shares this lock with the receiver's startProcess, so two program starts cannot overlap.
    Poco::Mutex::ScopedLock lock(g_handlerMutex);
    try {
        LOG_DEBUG("try to process run");
        Utill::voidProcessRun(true);
        m_bProcessRuning.store(true);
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
    }
    // Reached only through a caught exception, so the only value ever returned is true.
    HaAbort();
}

bool CAgent::kill()
{
    if (Utill::isProcessRunning(m_observationMode)) {
        Utill::processKill();
        LOG_ERROR("process killed[%s]", m_agentName.c_str());
    }
    // True whether or not anything was found or killed.
    return true;
}

bool CAgent::isRestart()
{
    int nAnswers = 0;
    try {
        // A configuration or ping exception counts as no restart.
        nAnswers = pingAnswers(Conf().getString("AGENT.VIRTUAL_IP"), 10);
    } catch (const Poco::Exception& e) {
        LOG_ERROR("%s", e.displayText().c_str());
        return false;
    }
    // No answer means no host holds the address. An answer while this host carries it means the
    // answer is this host's own.
    if (nAnswers == 0 || isMyVirtualIPWorking())
        return false;
    for (int i = 0; i < 4; ++i)
        LOG_DEBUG("\n=======================\nsome pc is using the virtual ip address\n=======================");
    return true;
}

void CAgent::startLanPortChecker()
{
    // Once the watcher object exists, later calls return at once.
    if (m_pLanPortChecker)
        return;
    try {
        m_pLanPortChecker = new ServiceLanPortStatusChecker;
        m_lanPortCheckerThread.start(*m_pLanPortChecker);
    } catch (const Poco::Exception& e) {
        LOG_ERROR("%s", e.displayText().c_str());
    }
}
