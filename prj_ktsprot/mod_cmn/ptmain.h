// PtMain: module start-up and shut-down, and the start-up state the tasks read.
#pragma once

#include <cstdint>

extern bool g_blKTSProtInited;
extern bool g_blPtSTUNEnabled;           // bit 0 of the start-up argument; nothing runs on it
extern uint32_t g_ulPtLocalIPAddr;       // host order
extern unsigned char g_aucPtLocalMacAddr[6];
extern uint32_t g_ulPtGWBXIPAddr, g_ulPtGWBXNetMask;
extern uint32_t g_ulPtSystemIPAddr, g_ulPtSystemNetMask;

void ptSetInitArgFlags(unsigned int uiArg);
