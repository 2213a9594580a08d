// Fixture of the servers' tests: a fresh channel table, and requests built field by field.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core_internal.h"
#include "recording.h"
#include "servers_internal.h"
#include "utils.h"
#include "zelk_test_main.h"

class ServersTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }

    static void Reset()
    {
        ResetRingsForTest();
        memset(SonmarCH, 0, sizeof SonmarCH);
        memset(SonmarEX, 0, sizeof SonmarEX);
        memset(SONMAR_CH, 0, sizeof SONMAR_CH);
        memset(SonmarUSER, 0, sizeof SonmarUSER);
        TOTAL_USER = 0;
        for (auto& r : rFileChk)
            r = 0;
        TOTAL_LINE = 0;
    }
    // Channels 1..n with extensions 2001.. ; none recording.
    static void Channels(int n)
    {
        TOTAL_LINE = n;
        for (int ch = 1; ch <= n; ++ch) {
            std::string ext = std::to_string(2000 + ch);
            CopyField(SonmarCH[ch].EXT_NUM, ext);
            CopyField(SonmarEX[ch].EXT_NUM, ext);
            CopyField(SonmarCH[ch].NOW_STATUS, "4");
        }
    }
    // The channel records a call that has reached the bytes a listen request needs.
    static void Recording(int ch)
    {
        rFileChk[ch] = 1;
        SONMAR_CH[ch].kcnt = 2000;
        CopyField(SonmarCH[ch].NOW_STATUS, "5");
    }
};

// A request: the text with its bytes as given (may hold zero bytes).
struct TReq {
    std::string bytes;
    TRequest Get() const { return TRequest{bytes.c_str(), static_cast<int>(bytes.size())}; }
};

// "/SONMAR/" requests built field by field at their positions (blanks between).
inline std::string Place(std::string s, size_t pos, const std::string& field)
{
    if (s.size() < pos + field.size())
        s.resize(pos + field.size(), ' ');
    s.replace(pos, field.size(), field);
    return s;
}
// Live listen: extension right-aligned at 8..21, "/R/" and the option.
inline std::string ListenReq(const std::string& ext, char option, char command = 'R')
{
    char sz[64];
    snprintf(sz, sizeof sz, "/SONMAR/%14s/%c/%c/", ext.c_str(), command, option);
    return sz;
}
