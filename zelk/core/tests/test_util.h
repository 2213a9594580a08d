// Helpers of the core's unit tests: a fresh directory state, rows of text and the PRINT log.
#pragma once

#include <cstring>
#include <string>

#include "core_internal.h"
#include "testsupport.h"
#include "zelk_test_main.h"

// Empties every directory table and setting, as at process start.
inline void ResetCoreState()
{
    memset(&GConfig, 0, sizeof GConfig);
    memset(bKeepAlive, 0, sizeof bKeepAlive);
    memset(SYSTEM_IP, 0, sizeof SYSTEM_IP);
    memset(SERVER_CODE, 0, sizeof SERVER_CODE);
    GW_COUNT = 0;
    memset(SonmarCH, 0, sizeof SonmarCH);
    memset(SonmarEX, 0, sizeof SonmarEX);
    memset(SSonmarCH, 0, sizeof SSonmarCH);
    memset(SONMAR_CH, 0, sizeof SONMAR_CH);
    memset(SonmarUSER, 0, sizeof SonmarUSER);
    memset(SonmarBG, 0, sizeof SonmarBG);
    memset(SonmarMG, 0, sizeof SonmarMG);
    memset(SonmarSG, 0, sizeof SonmarSG);
    memset(SonmarSer, 0, sizeof SonmarSer);
    memset(gvStack, 0, sizeof gvStack);
    TOTAL_LINE = TOTAL_USER = TOTAL_BG = TOTAL_MG = TOTAL_SG = 0;
}

// prefix followed by the decimal number (appended: GCC 12 warns wrongly on "x" + string).
inline std::string Cat(const char* prefix, long n)
{
    std::string s(prefix);
    s.append(std::to_string(n));
    return s;
}

inline size_t CountOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}
