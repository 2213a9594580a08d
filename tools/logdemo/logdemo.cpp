// Writes a few lines through the process log queue and the trace log into a given root,
// so the demo can show the dated folders and hourly files they produce.
#include <chrono>
#include <cstdio>

#include "logging.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: logdemo LOG_ROOT\n");
        return 2;
    }
    SetSipLogSwitch(true);
    SetTraceLogSwitch(true);
    if (LogStart(argv[1], 200) != LOG_START_OK) {
        fprintf(stderr, "log queue start failed\n");
        return 1;
    }
    LogTrace("TRACE", "%s", "main");
    LogPrintf(2, "PRINT", __func__, __LINE__, "Log queue started. Root[%s]", argv[1]);
    LogPrintf(2, "SIP", __func__, __LINE__, "REGISTER sip:%s SIP/2.0", "192.0.2.20");
    LogPrintf(0, "ERRSQL", __func__, __LINE__, "%s", "a message with 100% and %s kept as written");
    LogStop(std::chrono::seconds(5));
    return 0;
}
