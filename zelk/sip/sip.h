// ZELK's SIP endpoint on the SIP kit: one stack for every GWBX module, the channels' RTP and
// RTCP endpoints, one registration client per module with refresh and digest, answering the
// modules' calls (the SDP answer names the channel's RTP port) and starting and stopping the
// recording of each call, the ACK watchdog, and the logging and mining of every message.
//
// Every kit callback runs on the thread that built the stack (main, which then runs the
// event loop); the refresh thread, the ACK watchdog and other subsystems call in from
// their own threads.
#pragma once

#include "sipkit.h"
#include "zelkcore.h"

// ---------------------------------------------------------------- recording engine
// The calls the SIP endpoint makes into the recording engine; main wires them. Until they
// are set, no recording is started or stopped (and that is logged).
struct TSipRecordingCalls {
    int (*pfnStart)(int nChannel, const char* pszCaller);  // Sonmar_New_Record_Start
    int (*pfnStop)(int nChannel, const char* pszCaller);   // Sonmar_New_Record_Stop
    bool (*pfnIsRecording)(int nChannel);                  // the channel's recording file is open
    // From the answer until the ACK: the call's packets are kept for its start (RecordingHoldUntilStart)
    void (*pfnHold)(int nChannel, bool bHold) = nullptr;
    // A new call takes the channel (true) until its answer is held (false): the channel is in
    // that call meanwhile, though neither recording nor held (RecordingTakeCall)
    void (*pfnTake)(int nChannel, bool bTaking) = nullptr;
};
void SipSetRecordingCalls(const TSipRecordingCalls& calls);

// ---------------------------------------------------------------- stack and set-up
// Raises the soft open-file limit to the hard one when the channels' RTP and RTCP sockets
// and the rest of the process would not fit; logs what it found.
void SipRaiseOpenFileLimit(int nChannels);
// Assigns each channel its RTP port (6300 + 2(n-1)) and opens the missing RTP and RTCP
// sessions. bFirst: forget every session first (start-up).
void Sonmar_RvRtpOpen(bool bFirst);
// The channel's RTP session (announcements write on it), or null.
sipkit::RtpSession* SipChannelRtpSession(int nChannel);

// Sets up module nIndex; the stack is built at the first call. Ends the process on failure.
void Sonmar_RvSipStackInit(int nIndex);
void Sonmar_RvStackInitialize(int nIndex);
void Sonmar_RvSipStackConstruct(int nIndex);
int Sonmar_RvSetCallBackFunctions(int nIndex);
int Sonmar_RvAppSetAuthCallBackFunctions(int nIndex);
void PrintRvStackResource(int nIndex);
// Logs the text, queues event 8888, waits 5 s and ends the process with status 1.
[[noreturn]] void AppExitOnError(const char* pszText);
// The kit's event loop on the calling thread (the one that built the stack). False at once
// when there is no stack (no modules) or another thread built it; otherwise true when the loop
// has returned. The stack is destroyed then only when Sonmar_RvStackFinish asked for it: a loop
// that failed or was stopped otherwise leaves it (SipStack() still gives it) until the process
// ends.
bool Sonmar_RvSipStackProcessEvents();
// Stops the event loop; once the loop has returned the stack is destroyed (on its own thread)
// and GV.hRvStackMgr cleared. From another thread it returns when that is done (the loop must
// run to see the stop); on the loop's own thread outside the loop it is done at once; inside a
// kit callback it follows the callback. Nothing in ZELK calls it: the stack lasts until the
// process ends.
void Sonmar_RvStackFinish(int nIndex);

// ---------------------------------------------------------------- registration
void Sonmar_RvRegister(int nIndex);
void Sonmar_RvUnegister(int nIndex);
// 0 when the module's client is gone (or there was none), non-zero after 5 s without it.
int Sonmar_RvSipRegClientTerminate(int nIndex);
void Sonmar_InitChannelByGwbxIdx(int nIndex);
void Sonmar_RvSIPConnectionCheck();
int Sonmar_FindGwbxIdxByRegClientHandle(TSipKitHandle hClient);
const char* AppGetRegClientStateName(sipkit::RegClientState eState);
// The module's registration state as the kit reports it; false when it has no client.
bool SipRegClientState(int nIndex, sipkit::RegClientState& eState);
void* SipExpireTimeThread(void* arg);

// ---------------------------------------------------------------- calls
const char* AppGetCallLegStateName(sipkit::CallLegState eState);
int Sonmar_FindGwbxIdxByCallLegHandle(TSipKitHandle hCallLeg);
void* SIPAckCheckThread(void* arg);
