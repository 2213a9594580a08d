// Building what one upload needs (local path, remote folder URL, curl's arguments and its
// configuration text) and running a program without a shell.
#pragma once

#include <string>
#include <vector>

#include "FileRelay.h"

// /var/REC/Sonmar_Data/YYYYMMDD/hh/<file>. Refused (false, with the reason) unless the date is
// eight digits, the time begins with two digits and the file name is neither empty nor "."
// and holds no "/" and no "..".
bool BuildLocalPath(const char* pszRecRoot, const TFTPSendFileInfo& tFile, std::string& stPath,
                    std::string& stReason);

// ftp://host:port/YYYYMMDD/hh/ (the port left out when empty: the FTP default). Refused unless
// the host is a host name, an IPv4 address or an IPv6 address (put in brackets) and the port
// is empty or a number from 1 to 65535; date and hour as for the local path.
bool BuildRemoteUrl(const TDB_FTPInfo& tInfo, const TFTPSendFileInfo& tFile, std::string& stUrl,
                    std::string& stReason);

// curl's configuration text with the login, read by curl from its standard input ("-K -"),
// so the password never appears on a command line.
std::string CurlLoginConfig(const std::string& stUser, const std::string& stPassword);

// Argument vectors of the two curl runs. Globbing is off so that brackets and braces in
// names are plain characters.
std::vector<std::string> CurlCreateDirsArgs(const std::string& stUrl);
std::vector<std::string> CurlUploadArgs(const std::string& stLocalPath, const std::string& stUrl);

// The argument vector as one line for the log.
std::string JoinArgs(const std::vector<std::string>& vArgs);

struct TProgramResult {
    bool bStarted = false;  // false: the program could not be started (nErrno says why)
    int nErrno = 0;
    bool bExited = false;   // ended normally with nExitStatus; else killed by nSignal
    int nExitStatus = -1;
    int nSignal = 0;
    std::string stStderr;   // the first 1000 bytes of its error output

    bool Succeeded() const { return bStarted && bExited && nExitStatus == 0; }
};

// Runs the program found through PATH with the argument vector (no shell), gives it stdinText
// on its standard input, discards its standard output, keeps the start of its error output
// and waits for it. The child starts with default signal handling and no signal blocked.
TProgramResult RunProgram(const std::vector<std::string>& vArgs, const std::string& stStdin);
