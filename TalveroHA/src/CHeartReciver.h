// The heartbeat receiver thread, which makes every master/slave decision: each pass checks this
// server's network and (as master) its programs, waits for one heartbeat from the partner and
// applies it through the decision table, or counts the partner's silence and takes over.
// All kills, program starts and virtual-address moves run on this thread.
#pragma once

#include <Poco/Net/IPAddress.h>
#include <Poco/Runnable.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>

#include "GlobalValues.h"
#include "HaSystem.h"
#include "RefCounted.h"

namespace Poco::Net {
class StreamSocket;
}

class CHeartReciver : public Poco::Runnable, public RefCounted<CHeartReciver> {
public:
    // A beat is the whole text of one connection; a longer one is dropped.
    static constexpr size_t MAX_BEAT_LENGTH = 256;

    CHeartReciver(HandlerList** ppHandlerList, std::atomic<bool>* pbProcessRuning, std::atomic<MODE>* pMode,
                  const std::string& agentName, HaSystem* pSystem = nullptr);

    void run() override;

    void ParsingReceivedMessage(const std::string& receivedMessage);
    int networkStatus();
    int processStatus();
    void resetProcess();
    int serviceLanCardCheck();
    int ComunicationLanCardCheck();

    // What a time-out of the heartbeat wait leads to.
    enum class AfterTimeout { NextPass, DeleteServer };
    AfterTimeout onReceiveTimeout(int& nReceiveFailCount);

    // Reads one beat from an accepted connection: false (after an error line) when it is longer
    // than MAX_BEAT_LENGTH. Socket failures and time-outs are thrown.
    static bool readBeat(Poco::Net::StreamSocket& ss, std::string& text);

    // The partner's heartbeat address (AGENT.PARTNER_IP) and this agent's (AGENT.THIS_SERVER_IP):
    // beats are taken only from the partner, and the higher of the two addresses defers a
    // take-over by one beat when both agents are slaves.
    void setAddresses(const std::string& thisServerIP, const std::string& partnerIP);
    bool isPartner(const Poco::Net::IPAddress& peer) const;

    // Not called by the agent's flow.
    // Becomes master and starts the virtual address and the programs.
    void failOver();
    // Starts the virtual address and the programs when the flag says they do not run: true when
    // started, false when the address did not come up. Asked while they run, or on a failure,
    // it ends the agent.
    bool startProcess();
    // Writes the current time into the run-information file under the key of the agent's name.
    void saveStartedTime();
    std::string getCurrentTime();
    // The partner's start time (14 digits) is later than this agent's TRACE.LAST_RUN_TIME.
    bool isStartedProcessFaster(const std::string& partnerTime);
    // After a 500-ms pause: a heartbeat was parsed no more than AGENT.IGNORE_TIME seconds ago.
    bool isKeepingUpMessage();
    // The gateway answers one of 10 echo requests.
    bool isMyNetworkOK();
    void setMode(MODE mode);

    // Notes that a heartbeat text has just been parsed (or that run starts).
    void markMessage();

    int myStatus() const { return m_myStatus; }
    void setMyStatus(int status) { m_myStatus = status; }
    int checkFlag() const { return m_nCheckFlag; }

private:
    void init();
    void specialAskTakeOver(bool bothSlaves);
    void resetProcessFrom(bool bothSlaves);
    bool mayTakeOver(bool bothSlaves);
    void stepDownAsking(const char* pszWhy);
    void becomeMaster();
    void withdrawTakeOver(const char* pszWhy);
    void askCount(const char* pszCase);
    void bothSlaves(bool bStatusO, bool bAsk, bool bAsking, const std::string& stAsk);
    void bothMasters(bool bPartnerMayAnnounce);

    std::atomic<MODE>* m_pMode;
    int m_ignoreTime = 0;
    HandlerList** m_ppHandlerList;
    std::atomic<bool>* m_pbProcessRuning;
    std::string m_agentName;
    time_t m_beforeMessingTime = 0;
    time_t m_currentMessingTime = 0;
    // the same moment on the monotonic clock, which the keep-up test measures from
    std::chrono::steady_clock::time_point m_beforeMessingClock{};
    bool m_printNetworkError = true;
    int m_myStatus = 1;
    int m_nCheckFlag = 0;
    HaSystem* m_pSys;
    Poco::Net::IPAddress m_partnerAddress;
    bool m_bPartnerKnown = false;
    bool m_bOutranked = false;
    bool m_bDeferred = false;
    // taken over from a slave partner, no beat read since: the next may be its announcement
    bool m_bPartnerMayAnnounce = false;
};
