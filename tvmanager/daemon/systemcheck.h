// The monitor's system check: memory, CPU and disk use against the thresholds of
// sm_fault_threshold, alerts (event row, mail, notice), and the tables sm_sys_monitoring,
// sm_tuse_monitoring and the backup rows of sm_etc_config.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include <sys/utsname.h>

struct mySystemInfo {
    time_t collected;  // reserved
    int cpus;
    double loadavg[3];
    unsigned long mem_kbyte_max;    // MemTotal, kB
    unsigned long total_mem_kbyte;  // used memory, kB
    double total_mem_percent;
    double total_cpu_user_percent;
    double total_cpu_syst_percent;
    double total_cpu_wait_percent;
    struct utsname uname;  // reserved
    char uptime[20];
};

// One measured disk, the figures as df -k prints them.
struct myDiskInfo {
    std::string strFSystem;
    std::string strTBlock;  // total kB
    std::string strUBlock;  // used kB
    std::string strABlock;  // available kB
    std::string strUPercent;  // use in percent, without '%'
    std::string strMount;
};

inline constexpr int DISK_RECORDING = 999;
inline constexpr int DEFAULT_THRESHOLD = 70;

extern mySystemInfo m_uSystemInfo;
extern myDiskInfo m_uSrcDisk;
extern myDiskInfo m_uFstBackup;
extern myDiskInfo m_uSndBackup;
extern myDiskInfo m_uThrdBackup;

// One system check (tNow as GetCurrentLocalTime gives it).
void CheckSystem(const struct tm& tNow);
void init_process_info_sysdep();
void GetProcMeminfo(int nCpuThreshold, int nMemoryThreshold);
// Disk measurement and alert; nKind 999 is the recording disk, 1 to 3 the backup mounts.
// 1, or 0 when the path cannot be measured.
int CheckDisk(const char* pszPath, int nThreshold, int nKind);

// The figures df -k prints for a statvfs result: total, used and available kB and the use
// percentage (rounded up; "-" for a file system without blocks).
void FillDiskFigures(unsigned long long nBlocks, unsigned long long nFree, unsigned long long nAvail,
                     unsigned long nFragment, myDiskInfo& tDisk);
// A threshold column: a plain number 0 to 99, anything else 70.
int ParseThreshold(const char* pszValue);
// The first up to three mount paths of a value separated by '|'.
void SplitMountPaths(const std::string& strValue, std::string tMounts[3]);
// Test hook: the /proc folder the measurements read (default "/proc").
void SetProcRoot(const std::string& strRoot);
// Test hook: the check as at start: no CPU sample taken yet, and every alert kind as if it
// had never mailed or notified.
void ResetSystemCheckState();
