// Local wall-clock time with milliseconds, as the log writers stamp lines and name files.
// The clock is a plain function object so tests can put a writer on any date and hour.
#pragma once

#include <functional>

struct TLogTime {
    int nYear = 1970;  // e.g. 2024
    int nMonth = 1;    // 1..12
    int nDay = 1;      // 1..31
    int nHour = 0;
    int nMinute = 0;
    int nSecond = 0;
    int nMilliSecond = 0;
};

typedef std::function<TLogTime()> TLogClock;

// The current local time (localtime_r of the real-time clock).
TLogTime GetLocalLogTime();
