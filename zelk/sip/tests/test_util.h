// Helpers of the SIP endpoint's unit tests: a fresh module and channel state, a recording
// engine that only notes what it is asked, and the text of the PRINT log.
#pragma once

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "sip_internal.h"
#include "zelk_test_main.h"

// One module at moduleAddress with channels 1..nChannels on extensions 2001...
void ResetSipState(int nChannels = 3, const char* pszModuleAddress = "127.0.0.1");

// What the SIP endpoint asked of the recording engine ("start:1", "stop:2" with the caller).
struct FakeRecording {
    static std::vector<std::string> Calls();
    // The channel as it stood at each of those calls (taken on the loop thread: a test reads
    // these rather than the channel the loop may be writing).
    static std::vector<SonmarChinfo> Channels();
    static void Clear();
    static void SetRecording(int nChannel, bool bOn);
};

// The calls of that engine, as ResetSipState installs them (a test may replace some).
TSipRecordingCalls FakeRecordingCalls();

// DATA in one UDP datagram to 127.0.0.1:PORT (a request to the stack, a note to a sipp): false
// when it could not be sent whole.
bool SendUdpToLoopback(int nPort, const std::string& strData);
