// A settable clock for timer and duplicate-window tests.
#pragma once

#include <sys/time.h>

#include "mod_cmn/ptclock.h"

namespace fake_clock {

inline struct timeval& now() {
  static struct timeval tv{1000, 0};
  return tv;
}
inline void read(struct timeval* tv) { *tv = now(); }
inline void install(long sec, long usec) {
  now().tv_sec = sec;
  now().tv_usec = usec;
  ptClockSetSource(&read);
}
inline void set(long sec, long usec) {
  now().tv_sec = sec;
  now().tv_usec = usec;
}
inline void advanceMs(long ms) {
  long usec = now().tv_usec + (ms % 1000) * 1000;
  now().tv_sec += ms / 1000 + usec / 1000000;
  now().tv_usec = usec % 1000000;
}
inline void uninstall() { ptClockSetSource(nullptr); }

}  // namespace fake_clock
