/*
 * Reads the LOG section of the FTP configuration into GConfig, starts GLog with those values, and
 * reads the worker's turn period from the environment. Missing or out-of-range values fall back to
 * fixed defaults, so start-up never stops on a bad configuration file.
 */
#include "relayconfig.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "paths.h"
#include "regmap.h"
#include "relaylog.h"
#include "schedule.h"

void ReadLogConfig(const char* pszFile, TConfig& tConfig)
{
    // Zeroing first means a missing key leaves 0: no console echo, and 0 days to keep logs.
    memset(&tConfig, 0, sizeof tConfig);
    CRegMap regMap(REGMAP_MAGIC_KEY, REGMAP_DELIMITER);
    regMap.SetFile(pszFile);
    regMap.ReadRegistry();  // a missing file reads as one without the section

    std::string stFolder;
    if (regMap.SetSelectedHeader(FTP_CONFIG_SECTION) != 0) {
        printf("Warning! Config set section fail. File[%s] Section(LOG)\n", pszFile);
        printf("Set default values\n");
        tConfig.nLogDeleteDay = LOG_DELETE_DAY_DEFAULT;
        tConfig.nIsLogConsolePrint = 0;
    } else {
        std::string stValue;
        if (regMap.GetValue("LOG_FOLDER", stValue) == 0)
            stFolder = stValue;
        stValue.clear();
        // A missing key gives 0, which lies in range and stays 0; "-5" or "5000" are out of range
        // and become 200 below.
        tConfig.nLogDeleteDay = regMap.GetValue("LOG_DELETE_DAY", stValue) == 0 ? DecimalValue(stValue.c_str()) : 0;
        stValue.clear();
        // Only "Y" or "y" turns the echo on; any other text, or no key at all, leaves it off.
        tConfig.nIsLogConsolePrint =
            regMap.GetValue("LOG_CONSOLE_PRINT_YN", stValue) == 0 && (stValue == "Y" || stValue == "y") ? 1 : 0;
    }
    if (stFolder.empty())
        stFolder = PATH_FILERELAY_LOG_ROOT;
    // A folder longer than 255 characters is cut to fit the field.
    snprintf(tConfig.szLogFolder, sizeof tConfig.szLogFolder, "%s", stFolder.c_str());
    if (tConfig.nLogDeleteDay < 0 || tConfig.nLogDeleteDay > LOG_DELETE_DAY_MAX)
        tConfig.nLogDeleteDay = LOG_DELETE_DAY_DEFAULT;
}

bool Sonmar_SetLogConfig()
{
    ReadLogConfig(PATH_FTP_CONFIG, GConfig);
    printf("Sonmar_SetLogConfig(): Log Folder[%s] Delete set[%d]\n", GConfig.szLogFolder, GConfig.nLogDeleteDay);
    fflush(stdout);

    std::string stRoot = GConfig.szLogFolder;
    // The folder is never empty here because ReadLogConfig supplies a default, so back() is valid;
    // "/var/log" becomes "/var/log/".
    if (stRoot.back() != '/')
        stRoot += '/';
    CTalveroLogQueue::TConfig tLogConfig;
    tLogConfig.pfnHandler = Sonmar_LogHandler;
    tLogConfig.stLogPath = stRoot;
    tLogConfig.nDeleteLogDay = GConfig.nLogDeleteDay;
    tLogConfig.nLogMaxFileOpen = 100;
    tLogConfig.bDebugLogWrite = true;
    tLogConfig.stQueueName = "LogQueue";
    tLogConfig.stQueueLogPath = stRoot;
    tLogConfig.stQueueLogName = "LogQueue";
    tLogConfig.bQueueLogConsolePrint = false;
    tLogConfig.bQueueLogFileWrite = false;
    GLog.SetConfig(tLogConfig);
    return GLog.Start();
}

std::chrono::seconds TurnPeriod()
{
    // The whole text must be a number: "30" gives 30 s, while "30s", "0" and "90" all give 60 s.
    const char* psz = getenv("FILERELAY_TURN_SECONDS");
    if (psz && *psz) {
        char* pEnd = nullptr;
        long n = strtol(psz, &pEnd, 10);
        if (*pEnd == '\0' && n >= 1 && n <= 60)
            return std::chrono::seconds(n);
    }
    return std::chrono::seconds(60);
}
