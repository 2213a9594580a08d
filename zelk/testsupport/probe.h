// The frame of the end-to-end test drivers (zelk/core/tests/zelk_probe.cpp,
// zelk/recording/tests/recording_probe.cpp): run against a real database, they load what ZELK
// loads, drive the workers on commands and print what they saw.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "logging.h"
#include "zelkcore.h"

// The fields of a command line, separated by TAB.
inline std::vector<std::string> SplitTabs(const std::string& line)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return out;
        start = tab + 1;
    }
}

// The main connection and the directory, as ZELK's start-up loads them: 0, 2 when the
// connection fails, 3 when a loader does.
inline int LoadDirectory()
{
    conn = ZelkConnect();
    if (PQstatus(conn) != CONNECTION_OK)
        return 2;
    parse_user_input();
    if (DBGetChannelInfo() != 1 || DBGetUserInfo() != 1)
        return 3;
    MatchingChannelInfo();
    return 0;
}

// Waits until the rings hold nothing, then settleMs more: the item taken last has then run.
inline void WaitRingsEmpty(std::initializer_list<int> rings, int settleMs)
{
    auto pending = [&] {
        for (int nRing : rings)
            if (QueuePending(nRing) > 0)
                return true;
        return false;
    };
    while (pending())
        usleep(20000);
    usleep(settleMs * 1000);
}

// main of a driver whose first argument is LOGROOT: the database settings from the PG*
// variables, the logs below LOGROOT, run()'s result as the exit status once the logs are written.
template <class F>
int ProbeMain(int argc, char** argv, F run)
{
    if (argc < 2)
        return 1;
    SetConnectionParams();
    if (LogStart(argv[1], 0) != LOG_START_OK)
        return 1;
    int rc = run();
    fflush(stdout);
    LogStop(STOP_BOUND);
    return rc;
}
