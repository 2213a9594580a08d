// tvdaemon's settings: tvdaemon.conf, the optional DB_INFO.ini of the web application and
// the host's own address, loaded once by the main process before the workers are forked.
#pragma once

#include <cstdint>
#include <string>

struct SVariables {
    std::string strSrcMount;      // [BACKUP] "src mount"
    std::string strDstMount;      // [BACKUP] "dst mount"
    std::string strSrcPath;       // reserved
    std::string strDstPath;       // reserved
    std::string strRecording;     // [MONITOR] "recording process"
    std::string strRecordingPid;  // [MONITOR] "recording pid"
    std::string strCTI;           // [MONITOR] "ftp process"
    std::string strCTIPid;        // [MONITOR] "ftp pid"
    std::string strCPULimit;      // reserved
    std::string strDiskLimit;     // reserved
    std::string strMemoryLimit;   // reserved
    std::string strLocalIP;       // own IPv4 address
    uint32_t nRecordingCheck = 0;  // seconds
    uint32_t nCTICheck = 0;
    uint32_t nSystemCheck = 0;
    std::string strDatabase;
    std::string strHostname;
    std::string strPort;
    std::string strAccount;
    std::string strPassword;
    std::string strOther;
    std::string strOption;
    uint32_t nMultiUse = 0;        // 1 when DB_INFO.ini names a database host
    std::string strSysID;          // DB_INFO.ini [INFO] SYS_ID
    std::string strMultiHostname;  // DB_INFO.ini [INFO] DB_IP
};

extern SVariables m_uVariables;

SVariables* GetEnvVariables();

// 0 when the configuration is complete; -1 after printing the reason.
int LoadEnvironment();
// The same from other files (tests).
int LoadEnvironmentFrom(const char* pszConfFile, const char* pszDbInfoFile);
