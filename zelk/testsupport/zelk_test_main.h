// What every ZELK unit test program has (zelk_test_main.cpp): a network namespace of its own,
// its logs, every kind with "SIP" on, below a temporary root, and readers of the core's rings.
#pragma once

#include <string>
#include <vector>

#include "zelkcore.h"

// The log kind written so far by the running test (the log queue is stopped first so what was
// queued reaches its file; later lines go out at once).
std::string LogKindText(const char* pszKind);
inline std::string PrintLogText() { return LogKindText("PRINT"); }
inline std::string SipLogText() { return LogKindText("SIP"); }

// An entry of the event-log ring: its code, extension and text.
struct TEvent {
    int code;
    std::string ext;
    std::string text;
};
// What the event-log ring and the SQL ring hold, taken out of them.
std::vector<TEvent> TakeEvents();
std::vector<TSqlItem> TakeStatements();
