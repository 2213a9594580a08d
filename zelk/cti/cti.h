// ZELK's side of the CTI link: one link per GWBX module, the receive callback with its
// opcodes, the payloads ZELK sends (registration, extension pages, presence, pings) and the
// three supervision threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zelkcore.h"

// Filled from the login answer; nothing else reads them.
extern int TOTAL_CHANNEL;
extern char network_code[9];
extern char nation_code[9];
extern char local_code[9];
extern char qvt_version[99];

// Opens the link of module nGwbxIdx (step 4, the AIM-create event, only here).
void Sonmar_Quorlix_CreateConnectionEx(int nGwbxIdx);
// The link's receive callback; the whole body under GV.Lock_CallBack.
void CallbackFuncCR(char* pszRcvData, unsigned long ulLen, unsigned char ucSysID, char* pszLanCard);
// The extension pages of module m_index. Returns 0.
int SendRegUserInfo(int m_index);
// A one-entry extension list for the channel of that extension (nothing calls it).
int SendAddRegUserInfo(const char* pszExtension);

void* PingSendThread(void* arg);
void* AliveCheckThread(void* arg);
void* LoginCheckThread(void* arg);

// ---------------------------------------------------------------- for tests
// The link calls the code above makes; tests replace them. Defaults: the link API.
struct TCtiLinkCalls {
    int (*pfnOpen)(uint32_t ulAddr, unsigned char ucSysID, const char* pszLanCard);
    int (*pfnSend)(const unsigned char* p, size_t n, unsigned char ucSysID);
    // The reason the link module did not start (empty while it runs); may be null.
    size_t (*pfnLastError)(char* pszText, size_t nSize);
};
void CtiSetLinkCalls(const TCtiLinkCalls& calls);

// The payloads as bytes.
std::vector<unsigned char> CtiBuildRegistration(int nIndex);
std::vector<std::vector<unsigned char>> CtiBuildExtensionPages(int nIndex);
// Lower-case hex text of a payload ("%02x" per byte).
std::string CtiHex(const unsigned char* p, size_t n);
// The registration's hex text with the password's value bytes replaced by "**".
std::string CtiMaskedRegistrationHex(const std::vector<unsigned char>& payload);
// mpb as a host-order address: a.b.c.d, missing parts 0.
uint32_t CtiAddressOf(const char* pszText);

// Supervision periods in ms (ping 20 s, check 30 s, limit 120 s, login check 30 s), divided
// by the test-only setting ZELK_CTI_PERIOD_DIVISOR (1..100, default 1).
long CtiPeriodMs(long nNormalMs);
// Seconds of the monotonic clock the supervision compares (STATUS_PING_TIME, loginTime).
int CtiNowSec();
// One pass of AliveCheckThread at that time of the monotonic clock (ms).
void CtiAliveCheckPass(long long nNowMs);
