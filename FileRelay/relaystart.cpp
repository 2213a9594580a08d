#include "relaystart.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

void WriteAll(const char* psz)
{
    size_t nLeft = strlen(psz);
    while (nLeft > 0) {
        ssize_t n = write(STDOUT_FILENO, psz, nLeft);
        if (n <= 0)
            return;  // nowhere to say goodbye; the exit goes on
        psz += n;
        nLeft -= static_cast<size_t>(n);
    }
}

// The farewell line by plain writes, so a signal handler may use it too.
void WriteGoodBye(const char* pszText)
{
    if (pszText) {
        WriteAll("Good Bye!!! [");
        WriteAll(pszText);
        WriteAll("]\n");
    } else {
        WriteAll("Good Bye!!! \n");
    }
}

}  // namespace

void ExitProgram(const char* pszText)
{
    fflush(stdout);  // what was printed before comes first
    WriteGoodBye(pszText);
    exit(0);
}

void SignalHandler(int)
{
    // Ends at once: exit handlers and the log and statement queues' threads are left alone,
    // as a handler may have interrupted any of them.
    WriteAll("Catch CTRL+C signal\n");
    WriteGoodBye("SignalHandler");
    _exit(0);
}

void Sonmar_LoadIniFile()
{
}
