// FileRelay's own settings: section "LOG" of FTP_config.ini, and the test-only turn period.
#pragma once

#include <chrono>

#include "FileRelay.h"

inline constexpr const char FTP_CONFIG_SECTION[] = "LOG";
inline constexpr int LOG_DELETE_DAY_DEFAULT = 200;
inline constexpr int LOG_DELETE_DAY_MAX = 3650;

// Fills tConfig from the file. Without the file or its "LOG" section prints the warning and
// takes the defaults (folder /usr/talvero/log/ftp, 200 days, no echo). A missing or empty
// LOG_FOLDER also takes the default folder (an empty root would put logs, and the removal of
// old dated folders, at the file system's root).
void ReadLogConfig(const char* pszFile, TConfig& tConfig);

// Reads the configuration file into GConfig and starts GLog on it; false when the log queue
// does not start.
bool Sonmar_SetLogConfig();

// Time between two turns of the worker: 60 s, or the whole number of seconds from 1 to 60
// that the environment variable FILERELAY_TURN_SECONDS gives (for tests).
std::chrono::seconds TurnPeriod();
