// tvmanager's pieces: listing the daemon's processes (ps and the pid file), starting the
// daemon and stopping it with the kill program.
#pragma once

#include <map>
#include <string>

typedef std::map<std::string, std::string> TProcessList;  // pid -> parent pid (text order)
typedef std::map<std::string, std::string> TRoleList;     // pid -> role name from tvdaemon.pid

// Role names from the daemon's pid file (or another one): pid -> role for every "ROLE=pid"
// line; a missing file leaves the list empty.
void fncGetDaemonName(TRoleList& tRoles, const char* pszFile = nullptr);
// One line of "ps -el": true with pid, parent pid and name when the line mentions the
// daemon, its command column is exactly "tvdaemon" and it is not a zombie.
bool ParseProcessLine(const std::string& strLine, std::string& strPid, std::string& strPpid, std::string& strName);
// True for a decimal number above 0 (the only pids ever signalled).
bool IsPositivePid(const std::string& strPid);
// The listed pid whose role is the daemon's main process, or empty.
std::string FindMainProcess(const TProcessList& tList, const TRoleList& tRoles);

// SIGCHLD: collects one ended child, if there is one, and returns 0. Any other signal is
// returned as it came.
int SignalHandler(int nSignal);

// Prints the listing; the number of daemon processes, or -1 when ps cannot be run (the
// children that end from then on are collected by SignalHandler).
int CollectDaemonInformation(TProcessList& tList, TRoleList& tRoles);
int StartDaemon();
int StopDaemon(const std::string& strPid);
int KillDaemon(const TProcessList& tList);

int ProcessStartingDaemon();
int ProcessStoppingDaemon();
int ProcessGettingDaemonStatus();
