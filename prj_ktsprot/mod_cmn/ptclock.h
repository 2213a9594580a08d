// The module's interval clock: CLOCK_MONOTONIC as seconds and microseconds.
// Timers and the duplicate window read it; tests put a clock of their own in.
#pragma once

#include <sys/time.h>

using PT_CLOCK_FN = void (*)(struct timeval* pstrNow);

void ptClockGetTime(struct timeval* pstrNow);
// Null restores the monotonic clock.
void ptClockSetSource(PT_CLOCK_FN pfnClock);
