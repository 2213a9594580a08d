// tvmanager: starts, stops and lists tvdaemon.
#include <cstdio>
#include <cstring>

#include "dbdatatype.h"
#include "manager.h"
#include "tvlog.h"

// Both tables are built before the command is read, so even an unknown or missing command builds
// them.
int main(int argc, char* argv[])
{
    MakePostgresTypeInformation();
    MakeFaultCode();

    // Without an argument the command is the empty text, which matches no command and falls
    // through to the usage text.
    const char* pszCommand = argc > 1 ? argv[1] : "";
    if (strcmp(pszCommand, "start") == 0)
        return ProcessStartingDaemon();
    if (strcmp(pszCommand, "stop") == 0)
        return ProcessStoppingDaemon();
    if (strcmp(pszCommand, "status") == 0)
        return ProcessGettingDaemonStatus();
    // An unknown or missing command prints the usage and still exits with 0.
    printf("\ncommand option : start stop status\n");
    return 0;
}
