// Start-up failures the operator must see: printed to standard error and kept for
// ptKTSProtGetLastErrorText, so the caller can put them in its own log.
#pragma once

void ptDiagReport(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
void ptDiagClear();
