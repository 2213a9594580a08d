#include "mod_cmn/ptclock.h"

#include <atomic>
#include <ctime>

namespace {
std::atomic<PT_CLOCK_FN> g_pfnClock{nullptr};
}

void ptClockGetTime(struct timeval* pstrNow) {
  if (pstrNow == nullptr) return;
  PT_CLOCK_FN pfn = g_pfnClock.load(std::memory_order_acquire);
  if (pfn != nullptr) {
    pfn(pstrNow);
    return;
  }
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  pstrNow->tv_sec = ts.tv_sec;
  pstrNow->tv_usec = ts.tv_nsec / 1000;
}

void ptClockSetSource(PT_CLOCK_FN pfnClock) { g_pfnClock.store(pfnClock, std::memory_order_release); }
