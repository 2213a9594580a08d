#include "mod_cmn/ptdiag.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "ktsprot.h"

namespace {
std::mutex g_diagLock;
char g_szDiagText[512];
}  // namespace

void ptDiagReport(const char* pszFormat, ...) {
  char szText[sizeof g_szDiagText];
  va_list args;
  va_start(args, pszFormat);
  vsnprintf(szText, sizeof szText, pszFormat, args);
  va_end(args);
  fprintf(stderr, "ktsprot: %s\n", szText);
  std::lock_guard<std::mutex> guard(g_diagLock);
  memcpy(g_szDiagText, szText, sizeof g_szDiagText);
}

void ptDiagClear() {
  std::lock_guard<std::mutex> guard(g_diagLock);
  g_szDiagText[0] = '\0';
}

size_t ptKTSProtGetLastErrorText(char* pszText, size_t size) {
  if (pszText == nullptr || size == 0) return 0;
  std::lock_guard<std::mutex> guard(g_diagLock);
  size_t len = strnlen(g_szDiagText, sizeof g_szDiagText);
  if (len >= size) len = size - 1;
  memcpy(pszText, g_szDiagText, len);
  pszText[len] = '\0';
  return len;
}
