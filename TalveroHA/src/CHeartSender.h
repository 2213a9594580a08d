// The heartbeat sender thread: once per AGENT.HEART_BEAT_INTERVAL it connects to the partner's
// receiver and sends one text, "/process/<running>/<mode>/<start time>/<ask>/", then closes.
#pragma once

#include <Poco/Runnable.h>

#include <atomic>
#include <string>

#include "GlobalValues.h"
#include "RefCounted.h"

class CHeartSender : public Poco::Runnable, public RefCounted<CHeartSender> {
public:
    CHeartSender(HandlerList** ppHandlerList, std::atomic<bool>* pProcessRuning, std::atomic<MODE>* pMode,
                 const std::string& agentName);

    void run() override;
    std::string getProcessStartedTime();
    // The partner's address and heartbeat port (AGENT.PARTNER_IP, ..._RECEIVE_PORT), read once.
    void readPartner();

    // Not called by the agent's flow.
    // Starts the virtual address and the programs unless the flag says they run: false when
    // they run already, when the address did not come up or on a failure.
    bool startProcess();
    // Writes the current time into the run-information file under the key of the agent's name.
    void saveStartedTime();
    std::string getCurrentTime();
    // The partner answers one of 5 echo requests.
    bool isPartnerNetworkOK();
    int getDBMode() { return 1; }

    // The mode a beat shows: master also while the receiver has announced a take-over.
    static MODE shownMode(MODE mode);
    // The heartbeat text for these values.
    static std::string beatText(bool bProcessRunning, MODE mode, const std::string& startTime, int specialAsk);

private:
    int m_nPort = 0;
    std::atomic<bool>* m_pProcessRuning;
    HandlerList** m_ppHandlerList;
    std::string m_ip;
    std::atomic<MODE>* m_pMode;
    std::string m_agentName;
};

std::string boolToString(bool value);
