/*
 * Measures memory and CPU from text files under a settable proc root, and disk use through
 * statvfs, into the global records declared in the header, and raises a logged, mailed and noticed
 * alert whenever a figure exceeds its threshold. CheckSystem drives one check: it reads the
 * thresholds and the system's id, name and backup mount paths from the database, measures, then
 * writes the sm_sys_monitoring row, a once-a-day sm_tuse_monitoring row and, at most every 600
 * seconds, the backup rows of sm_etc_config. CPU use is the difference between two samples, so the
 * previous /proc/stat counters persist between calls in file-level state, as do the per-kind alert
 * clocks and the markers of the last day and last backup write; ResetSystemCheckState clears only
 * the counters and clocks. init_process_info_sysdep must run before memory is measured, since used
 * memory is taken as a share of the MemTotal it stores.
 */
#include "systemcheck.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "alert.h"
#include "dbsession.h"
#include "procutil.h"
#include "process.h"
#include "tvenv.h"
#include "tvlog.h"
#include "tvutil.h"

// The latest measurements, overwritten by each check and read by CheckSystem when it writes its
// rows; a failed memory or CPU measurement resets its figures to 0.
mySystemInfo m_uSystemInfo;
// Figures of the recording disk and of backup mounts 1 to 3, filled by CheckDisk through
// DiskRecord; a path that cannot be measured leaves its record with the figures of the last check
// that could.
myDiskInfo m_uSrcDisk;
myDiskInfo m_uFstBackup;
myDiskInfo m_uSndBackup;
myDiskInfo m_uThrdBackup;

namespace {

// Log target of every line written here, and the name the database session is created with.
const char kTarget[] = "MONITOR";
const char kRecordingDisk[] = "/var/REC/Sonmar_Data";
// Backup rows of sm_etc_config are rewritten only when more than this many MonotonicSeconds have
// passed since the last write.
const long kBackupRowSeconds = 600;

// Folder read_proc_file reads from; SetProcRoot replaces it so fixture files can stand in for the
// kernel's.
std::string s_strProcRoot = "/proc";
// Counters of the previous /proc/stat sample: user plus nice, system, iowait and the sum of all
// seven fields read; old_cpu_total 0 means no sample yet, which makes the next call report -10.
unsigned long long old_cpu_user = 0;
unsigned long long old_cpu_syst = 0;
unsigned long long old_cpu_wait = 0;
unsigned long long old_cpu_total = 0;
// Last mail and last notice of each kind (MonotonicSeconds, 0 for never). The notices keep
// their own times: a mail that cannot go out (the database is down) must not let a notice
// through at every check.
struct SAlertClock {
    long tMail = 0;
    long tNotice = 0;
};
SAlertClock s_tMemoryAlert;
SAlertClock s_tCpuAlert;
SAlertClock s_tDiskAlert[4];  // recording disk, backup mounts 1 to 3
// Month day of the last sm_tuse_monitoring row; -1 before the first, so the first check that
// reaches the writes records one.
int s_nLastTuseDay = -1;
// MonotonicSeconds of the last backup-row write; 0 lets the next eligible check write at once.
long s_tLastBackupRows = 0;

void Log(const std::string& strMessage, const char* pszCode = nullptr)
{
    LogFile(g_strLogFile, kTarget, strMessage.c_str(), pszCode);
}

// At most 1023 bytes of a /proc file; false after logging.
bool read_proc_file(const char* pszName, std::string& strText)
{
    std::string strPath = s_strProcRoot + "/" + pszName;
    FILE* fp = fopen(strPath.c_str(), "re");
    if (!fp) {
        Log(FormatString("cannot open file %s", strPath.c_str()));
        return false;
    }
    char szBuffer[1024];
    // One byte of the buffer stays spare, so at most 1023 bytes are read; a longer file is cut
    // there, and every field parsed later must lie in that prefix.
    size_t n = fread(szBuffer, 1, sizeof szBuffer - 1, fp);
    fclose(fp);
    // An empty file counts as unreadable, like one that cannot be opened, and is logged the same
    // way.
    if (n == 0) {
        Log(FormatString("cannot read file %s", strPath.c_str()));
        return false;
    }
    strText.assign(szBuffer, n);
    return true;
}

// The number after "Key:" at the start of a line of /proc/meminfo; -1 without the key, -2
// without a number after it.
long long MeminfoValue(const std::string& strText, const char* pszKey)
{
    // Compares only at line starts: each pass tests the key at nPos, then jumps past the next
    // newline, so "Cached:" never matches inside "SwapCached:". Example: in "MemFree: 10
    // kB\nCached: 5 kB" the key "Cached:" fails at 0, nPos moves to 15 and matches, and strtoll
    // skips the spaces and returns 5.
    size_t nPos = 0;
    std::string strKey = pszKey;
    while (nPos < strText.size()) {
        if (strText.compare(nPos, strKey.size(), strKey) == 0) {
            const char* p = strText.c_str() + nPos + strKey.size();
            char* pEnd;
            long long n = strtoll(p, &pEnd, 10);
            // strtoll leaves pEnd at p when no digits follow the key, which is the -2 case.
            return pEnd == p ? -2 : n;
        }
        size_t nEnd = strText.find('\n', nPos);
        if (nEnd == std::string::npos)
            break;
        nPos = nEnd + 1;
    }
    return -1;
}

void used_system_memory_reset()
{
    m_uSystemInfo.total_mem_kbyte = 0;
    m_uSystemInfo.total_mem_percent = 0;
}

bool used_system_memory_sysdep()
{
    std::string strText;
    // -1 marks a value not yet read; MeminfoValue's -1 and -2 keep it negative, which the chain
    // below treats as failure.
    long long nFree = -1, nBuffers = -1, nCached = -1;
    if (read_proc_file("meminfo", strText))
        nFree = MeminfoValue(strText, "MemFree:");
    const char* pszError = nullptr;
    // Each lookup runs only after the previous one succeeded, so the first missing value picks the
    // message; for Cached, -1 is the missing key and -2 a key without a number.
    if (nFree < 0) {
        pszError = "system statistic error -- cannot get real memory free amount";
    } else if ((nBuffers = MeminfoValue(strText, "Buffers:")) < 0) {
        pszError = "system statistic error -- cannot get real memory buffers amount";
    } else if ((nCached = MeminfoValue(strText, "Cached:")) < 0) {
        pszError = nCached == -1 ? "system statistic error -- cannot get real memory cache amount"
                                 : "system statistic error -- cannot get real memory cache free amount";
    }
    // mem_kbyte_max 0 means init_process_info_sysdep found no MemTotal; the percentage below
    // divides by it, so that case fails here as well.
    if (pszError || m_uSystemInfo.mem_kbyte_max == 0) {
        Log(pszError ? pszError : "system statistic error -- cannot get real memory amount");
        Log("system statistic error -- memory usage gathering failed");
        used_system_memory_reset();
        return false;
    }
    // Used memory is MemTotal minus free, buffers and cache, clamped at 0. Example: 1000 - 99 -
    // 100 - 100 = 701 kB, which is 70.1 percent and leaves 299 kB reported as free.
    long long nUsed = static_cast<long long>(m_uSystemInfo.mem_kbyte_max) - nFree - nBuffers - nCached;
    if (nUsed < 0)
        nUsed = 0;
    m_uSystemInfo.total_mem_kbyte = static_cast<unsigned long>(nUsed);
    m_uSystemInfo.total_mem_percent = static_cast<double>(nUsed) / static_cast<double>(m_uSystemInfo.mem_kbyte_max) * 100.0;
    return true;
}

void used_system_cpu_reset()
{
    m_uSystemInfo.total_cpu_user_percent = 0;
    m_uSystemInfo.total_cpu_syst_percent = 0;
    m_uSystemInfo.total_cpu_wait_percent = 0;
}

bool used_system_cpu_sysdep()
{
    std::string strText;
    if (!read_proc_file("stat", strText)) {
        Log("system statistic error -- cannot read /proc/stat");
        used_system_cpu_reset();
        return false;
    }
    unsigned long long n[7] = {0, 0, 0, 0, 0, 0, 0};
    // Reads the aggregate "cpu" line, which must open the file; fewer than four numbers (user,
    // nice, system, idle) is a failure, while a line with exactly four gets iowait, irq and
    // softirq as 0.
    int nRead = sscanf(strText.c_str(), "cpu %llu %llu %llu %llu %llu %llu %llu", &n[0], &n[1], &n[2], &n[3], &n[4],
                       &n[5], &n[6]);
    if (nRead < 4) {
        Log("system statistic error -- cannot read cpu usage");
        used_system_cpu_reset();
        return false;
    }
    if (nRead == 4)
        n[4] = n[5] = n[6] = 0;
    // The total is the sum of the seven fields read; any columns after the seventh are left out.
    unsigned long long nTotal = 0;
    for (unsigned long long v : n)
        nTotal += v;
    unsigned long long nUser = n[0] + n[1];
    unsigned long long nSystem = n[2];
    unsigned long long nWait = n[4];
    // Percentages are shares of the change in total since the last sample. Example: previous
    // user+nice 100, system 50, total 1000; now 140, 60, 1100 gives a delta of 100 and user 40,
    // system 10, waiting 0 percent.
    if (old_cpu_total != 0) {
        long long nDelta = static_cast<long long>(nTotal - old_cpu_total);
        // Differences pass through signed casts, so a counter that went backwards gives a negative
        // share rather than a huge one; a total delta of 0 or less gives 0 for every share.
        auto pct = [nDelta](unsigned long long nNow, unsigned long long nOld) {
            return nDelta > 0 ? static_cast<double>(static_cast<long long>(nNow - nOld)) / static_cast<double>(nDelta) * 100.0
                              : 0.0;
        };
        m_uSystemInfo.total_cpu_user_percent = pct(nUser, old_cpu_user);
        m_uSystemInfo.total_cpu_syst_percent = pct(nSystem, old_cpu_syst);
        m_uSystemInfo.total_cpu_wait_percent = pct(nWait, old_cpu_wait);
    } else {
        // A first sample has nothing to compare with and reports -10, below every threshold
        // ParseThreshold can return (0 to 99), so it never alerts.
        m_uSystemInfo.total_cpu_user_percent = -10;
        m_uSystemInfo.total_cpu_syst_percent = -10;
        m_uSystemInfo.total_cpu_wait_percent = -10;
    }
    // Stored only on success, so a failed read leaves the earlier sample as the base for the next
    // one.
    old_cpu_user = nUser;
    old_cpu_syst = nSystem;
    old_cpu_wait = nWait;
    old_cpu_total = nTotal;
    return true;
}

void systm_uptime()
{
    struct sysinfo si;
    // A failing sysinfo reports an uptime of 0.
    long nUp = sysinfo(&si) == 0 ? si.uptime : 0;
    char szUp[64];
    // Example: 90061 seconds prints as "1 days, 1:01:01".
    snprintf(szUp, sizeof szUp, "%ld days, %ld:%02ld:%02ld", nUp / 86400, (nUp % 86400) / 3600, (nUp % 3600) / 60,
             nUp % 60);
    // The precision cuts the text to 19 characters so it fits the 20-byte uptime field with its
    // terminator.
    snprintf(m_uSystemInfo.uptime, sizeof m_uSystemInfo.uptime, "%.19s", szUp);
}

// Mail and notice of one alert kind: the mail time advances when the mailing went out, the
// notice time when the notice was sent.
void Alert(const char* pszMailTitle, const char* pszNoticeTitle, const std::string& strText, SAlertClock& tAlert,
           int nPathNo)
{
    // Each clock is handed to its sender and moved to now only on success: any nonzero SendEMail
    // result advances tMail, but only SendNoti's 1, a notice actually sent, advances tNotice.
    long tNow = MonotonicSeconds();
    if (SendEMail(pszMailTitle, strText.c_str(), tAlert.tMail, nPathNo) != 0)
        tAlert.tMail = tNow;
    if (SendNoti(pszNoticeTitle, strText.c_str(), tAlert.tNotice, 0) == 1)
        tAlert.tNotice = tNow;
}

// Maps CheckDisk's kind to its record: 1 to 3 are the backup mounts, and any other value,
// DISK_RECORDING included, the recording disk.
myDiskInfo& DiskRecord(int nKind)
{
    switch (nKind) {
    case 1:
        return m_uFstBackup;
    case 2:
        return m_uSndBackup;
    case 3:
        return m_uThrdBackup;
    default:
        return m_uSrcDisk;
    }
}

// Device and mount point of the file system that holds strPath (longest mount prefix).
void FindMount(const std::string& strPath, myDiskInfo& tDisk)
{
    // realpath resolves links so the prefix test runs on the real path; when it fails the path is
    // used as given.
    char szReal[4096];
    std::string strReal = realpath(strPath.c_str(), szReal) ? szReal : strPath;
    FILE* fp = fopen("/proc/self/mounts", "re");
    if (!fp)
        return;
    char szLine[4096];
    size_t nBest = 0;
    while (fgets(szLine, sizeof szLine, fp)) {
        char szDev[1024], szDir[2048];
        if (sscanf(szLine, "%1023s %2047s", szDev, szDir) != 2)
            continue;
        std::string strDir = szDir;
        // A mount matches when it equals the path, is the root, or is a prefix ending at a '/'
        // boundary, so /var/REC does not match /var/RECX; the >= keeps the last of equally long
        // matches, so a later mount over the same point wins, and with no match or no readable
        // mounts file the record keeps its earlier values.
        bool bPrefix = strReal == strDir || strDir == "/" ||
                       (strReal.compare(0, strDir.size(), strDir) == 0 && strReal[strDir.size()] == '/');
        if (bPrefix && strDir.size() >= nBest) {
            nBest = strDir.size();
            tDisk.strFSystem = szDev;
            tDisk.strMount = strDir;
        }
    }
    fclose(fp);
}

bool ConnectLocal(CDBSession& uDB)
{
    return uDB.Open();
}

}  // namespace

void SetProcRoot(const std::string& strRoot)
{
    s_strProcRoot = strRoot;
}

void ResetSystemCheckState()
{
    old_cpu_user = old_cpu_syst = old_cpu_wait = old_cpu_total = 0;
    s_tMemoryAlert = {};
    s_tCpuAlert = {};
    for (SAlertClock& t : s_tDiskAlert)
        t = {};
}

// Accepts one or two digits after trimming, so 0 to 99; a null pointer, empty, signed, three-digit
// or non-numeric text gives DEFAULT_THRESHOLD. Example: " 7 " gives 7, "100" and "-1" give 70.
int ParseThreshold(const char* pszValue)
{
    std::string s = pszValue ? pszValue : "";
    LeftTrimString(s);
    RightTrimString(s);
    if (s.empty() || s.size() > 2 || s.find_first_not_of("0123456789") != std::string::npos)
        return DEFAULT_THRESHOLD;
    return std::stoi(s);
}

// All three slots are cleared first, so slots the value lacks come back empty; text after a third
// '|' stays in the third slot. Example: "/b1||/b3" gives /b1, empty, /b3.
void SplitMountPaths(const std::string& strValue, std::string tMounts[3])
{
    tMounts[0] = tMounts[1] = tMounts[2] = "";
    size_t nFirst = strValue.find('|');
    if (nFirst == std::string::npos) {
        tMounts[0] = strValue;
        return;
    }
    tMounts[0] = strValue.substr(0, nFirst);
    size_t nSecond = strValue.find('|', nFirst + 1);
    if (nSecond == std::string::npos) {
        tMounts[1] = strValue.substr(nFirst + 1);
        return;
    }
    tMounts[1] = strValue.substr(nFirst + 1, nSecond - nFirst - 1);
    tMounts[2] = strValue.substr(nSecond + 1);
}

// Sizes are block counts times nFragment over 1024, multiplied in 128 bits so the product cannot
// overflow 64. Example: 1000 blocks, 400 free and 300 available of 4096 bytes give 4000, 2400 and
// 1200 kB, and use ceil(600*100/900) = 67.
void FillDiskFigures(unsigned long long nBlocks, unsigned long long nFree, unsigned long long nAvail,
                     unsigned long nFragment, myDiskInfo& tDisk)
{
    // Free above total counts as 0 used instead of wrapping around.
    unsigned long long nUsed = nBlocks >= nFree ? nBlocks - nFree : 0;
    auto kb = [nFragment](unsigned long long n) {
        return std::to_string(static_cast<unsigned long long>((static_cast<unsigned __int128>(n) * nFragment) / 1024));
    };
    tDisk.strTBlock = kb(nBlocks);
    tDisk.strUBlock = kb(nUsed);
    tDisk.strABlock = kb(nAvail);
    // The base is used plus available, not total, so blocks reserved from ordinary users are left
    // out of the percentage.
    unsigned long long nBase = nUsed + nAvail;
    if (nBase == 0) {
        tDisk.strUPercent = "-";
        return;
    }
    unsigned __int128 n100 = static_cast<unsigned __int128>(nUsed) * 100;
    // Integer ceiling: the quotient gains 1 whenever the division leaves a remainder.
    unsigned long long nPct = static_cast<unsigned long long>(n100 / nBase + (n100 % nBase != 0));
    tDisk.strUPercent = std::to_string(nPct);
}

void init_process_info_sysdep()
{
    std::string strText;
    // A missing MemTotal stores 0, which makes every memory measurement fail until this runs again
    // against a readable meminfo.
    long long nTotal = read_proc_file("meminfo", strText) ? MeminfoValue(strText, "MemTotal:") : -1;
    if (nTotal < 0) {
        Log("system statistic error -- cannot get real memory amount");
        nTotal = 0;
    }
    m_uSystemInfo.mem_kbyte_max = static_cast<unsigned long>(nTotal);
    // A failing sysconf is logged and its negative result stored as the cpu count; a count of 0
    // becomes 1.
    long nCpus = sysconf(_SC_NPROCESSORS_CONF);
    if (nCpus < 0) {
        Log("system statistic error -- cannot get cpu count");
    } else if (nCpus == 0) {
        Log("system reports cpu count 0, setting dummy cpu count 1");
        nCpus = 1;
    }
    m_uSystemInfo.cpus = static_cast<int>(nCpus);
    // The page size is only checked for an error, not stored.
    if (sysconf(_SC_PAGESIZE) <= 0)
        Log("system statistic error -- cannot get page size");
}

void GetProcMeminfo(int nCpuThreshold, int nMemoryThreshold)
{
    std::string strText;
    // An unreadable loadavg ends the call before uptime, memory and CPU are measured, so their
    // figures keep the previous check's values.
    if (!read_proc_file("loadavg", strText))
        return;
    sscanf(strText.c_str(), "%lf %lf %lf", &m_uSystemInfo.loadavg[0], &m_uSystemInfo.loadavg[1],
           &m_uSystemInfo.loadavg[2]);
    systm_uptime();

    // The threshold must be exceeded strictly: 70.00 percent against 70 raises nothing, 70.10
    // does.
    if (used_system_memory_sysdep() && m_uSystemInfo.total_mem_percent > nMemoryThreshold) {
        std::string strAlert = FormatString(
            "total Memory = %lu kb, Free Memory = %lu kb, Used Memory Percentage = %5.2f%%", m_uSystemInfo.mem_kbyte_max,
            m_uSystemInfo.mem_kbyte_max - m_uSystemInfo.total_mem_kbyte, m_uSystemInfo.total_mem_percent);
        Log(strAlert, "7320");
        Alert("Memory alert", "Momory alert", strAlert, s_tMemoryAlert, 0);
    }
    // Only the user share is compared with the threshold; system and waiting appear only in the
    // alert text.
    if (used_system_cpu_sysdep() && m_uSystemInfo.total_cpu_user_percent > nCpuThreshold) {
        std::string strAlert = FormatString("CPU usage : user = %5.2f%%, system = %5.2f%%, waiting = %5.2f%%",
                                            m_uSystemInfo.total_cpu_user_percent, m_uSystemInfo.total_cpu_syst_percent,
                                            m_uSystemInfo.total_cpu_wait_percent);
        Log(strAlert, "7310");
        Alert("CPU alert", "CPU alert", strAlert, s_tCpuAlert, 0);
    }
}

int CheckDisk(const char* pszPath, int nThreshold, int nKind)
{
    struct statvfs st;
    // A null or unmeasurable path is logged with errno's text and leaves the disk's record
    // untouched.
    if (!pszPath || statvfs(pszPath, &st) != 0) {
        Log(FormatString("CheckDisk : %s : %s", pszPath ? pszPath : "", strerror(errno)));
        return 0;
    }
    myDiskInfo& tDisk = DiskRecord(nKind);
    FillDiskFigures(st.f_blocks, st.f_bfree, st.f_bavail, st.f_frsize ? st.f_frsize : st.f_bsize, tDisk);
    FindMount(pszPath, tDisk);
    // atoi of "-" is 0, so a file system without blocks alerts only against a negative threshold.
    int nUse = atoi(tDisk.strUPercent.c_str());
    if (nUse > nThreshold) {
        std::string strAlert =
            FormatString("disk usage percent = %d%% at [%s] mount position. total space = %s kb, available space = %s kb",
                         nUse, pszPath, tDisk.strTBlock.c_str(), tDisk.strABlock.c_str());
        Log(strAlert, "7330");
        // The recording disk is mailed too: it is the disk whose filling stops the recording.
        int nSlot = nKind >= 1 && nKind <= 3 ? nKind : 0;
        // DISK_RECORDING and any kind outside 1 to 3 share clock slot 0, which is also the path
        // number given to the mail.
        Alert("Disk alert", "Disk alert", strAlert, s_tDiskAlert[nSlot], nSlot);
    }
    return 1;
}

void CheckSystem(const struct tm& tNow)
{
    (void)tNow;
    const SVariables& v = *GetEnvVariables();
    // MemTotal and the cpu count are loaded afresh on every check.
    init_process_info_sysdep();

    // The defaults stand when the database cannot be reached or a column is unreadable; with
    // several threshold rows the last one wins.
    int nCpu = DEFAULT_THRESHOLD, nMemory = DEFAULT_THRESHOLD, nDisk = DEFAULT_THRESHOLD;
    std::string tMounts[3];
    std::string strSysID, strSysName;
    bool bAllOk = false;

    CDBSession uDB(kTarget);
    bool bConnected = ConnectLocal(uDB);
    // Without a connection no rows are written, but memory, CPU and the recording disk are still
    // measured and alerted on with the default thresholds.
    if (bConnected) {
        bool bThresholds = uDB.Query("select r_cpu, r_memory, r_disk from sm_fault_threshold");
        if (bThresholds) {
            while (uDB.Next()) {
                nCpu = ParseThreshold(uDB.Text(0));
                nMemory = ParseThreshold(uDB.Text(1));
                nDisk = ParseThreshold(uDB.Text(2));
            }
            uDB.Db().ClearResult();
        }
        // With nMultiUse 1 the thresholds come from the default database and every later query
        // from the one at strMultiHostname.
        if (v.nMultiUse == 1) {
            uDB.Close();
            if (!uDB.Open(v.strMultiHostname))
                return;  // the monitoring database is unreachable: nothing is measured
        }
        bool bSystem = false;
        if (uDB.Query("select r_sys_id, r_sys_name from sm_sys_info_zelk where r_sys_ip = $1", {v.strLocalIP})) {
            while (uDB.Next()) {
                strSysID = uDB.Text(0);
                strSysName = uDB.Text(1);
                bSystem = true;
            }
            uDB.Db().ClearResult();
        }
        if (!bSystem)
            Log("system id and system name do not exist");
        // Of several rows for this IP, the value of the last one is split; an empty value leaves
        // every backup slot empty.
        bool bMounts =
            uDB.Query("select r_backup_mount_path from sm_sys_info_zelk where r_sys_ip = $1", {v.strLocalIP});
        if (bMounts) {
            std::string strValue;
            while (uDB.Next())
                strValue = uDB.Text(0);
            uDB.Db().ClearResult();
            if (!strValue.empty())
                SplitMountPaths(strValue, tMounts);
        }
        // Rows are written only when all three queries succeeded and a system row was found.
        bAllOk = bThresholds && bSystem && bMounts;
    }

    // Measuring comes after the queries because the thresholds and backup mounts are read from
    // them.
    GetProcMeminfo(nCpu, nMemory);
    CheckDisk(kRecordingDisk, nDisk, DISK_RECORDING);
    for (int i = 0; i < 3; ++i) {
        if (!tMounts[i].empty())
            CheckDisk(tMounts[i].c_str(), nDisk, i + 1);
    }

    if (bAllOk) {
        struct tm tAt;
        GetCurrentLocalTime(&tAt);
        std::string strDate = FormatString("%04d%02d%02d", tAt.tm_year, tAt.tm_mon, tAt.tm_mday);
        std::string strTime = FormatString("%02d%02d%02d", tAt.tm_hour, tAt.tm_min, tAt.tm_sec);
        const mySystemInfo& s = m_uSystemInfo;
        // Whether a monitoring row for this id and name exists chooses between update and insert.
        bool bExists = false;
        if (uDB.Query("select * from sm_sys_monitoring where r_sys_id = $1 and r_sys_name = $2", {strSysID, strSysName})) {
            bExists = uDB.Next();
            uDB.Db().ClearResult();
        }
        // The order matches $1 to $10 in both statements; of the disks only the recording disk and
        // backup mount 1 percentages are stored.
        std::vector<std::string> tValues = {m_uSrcDisk.strUPercent,
                                            m_uFstBackup.strUPercent,
                                            std::to_string(s.mem_kbyte_max - s.total_mem_kbyte),
                                            std::to_string(s.mem_kbyte_max),
                                            std::to_string(s.total_mem_kbyte),
                                            FormatString("%5.2f", s.total_cpu_user_percent),
                                            strDate,
                                            strTime,
                                            strSysID,
                                            strSysName};
        if (bExists) {
            uDB.Query("update sm_sys_monitoring set r_hdd_use = $1, r_hdd2_use = $2, r_memory_free = $3, "
                      "r_memory_size = $4, r_memory_used = $5, r_cpu_used = $6, r_sys_date = $7, r_sys_time = $8 "
                      "where r_sys_id = $9 and r_sys_name = $10",
                      tValues);
        } else {
            uDB.Query("insert into sm_sys_monitoring (r_hdd_use, r_hdd2_use, r_memory_free, r_memory_size, "
                      "r_memory_used, r_cpu_used, r_sys_date, r_sys_time, r_sys_id, r_sys_name) "
                      "values ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
                      tValues);
        }
        // Written once per month day: the first qualifying check of a day records the hour and the
        // recording disk's use and used kB.
        if (tAt.tm_mday != s_nLastTuseDay) {
            uDB.Query("insert into sm_tuse_monitoring(r_sys_id, r_date, r_time, r_per, r_size) "
                      "values($1, $2, $3, $4, $5)",
                      {strSysID, strDate, FormatString("%02d", tAt.tm_hour), m_uSrcDisk.strUPercent,
                       m_uSrcDisk.strUBlock});
            s_nLastTuseDay = tAt.tm_mday;
        }
    }

    // The session is closed and reopened to the default database, so the backup rows go there even
    // when nMultiUse pointed the session elsewhere.
    uDB.Close();
    if (!bConnected)
        return;
    bool bLocal = ConnectLocal(uDB);
    long tNowSec = MonotonicSeconds();
    // The time is stored before the writes, so failing queries do not bring the next attempt
    // forward.
    if (bAllOk && bLocal && (s_tLastBackupRows == 0 || tNowSec - s_tLastBackupRows > kBackupRowSeconds)) {
        s_tLastBackupRows = tNowSec;
        const myDiskInfo* tDisks[3] = {&m_uFstBackup, &m_uSndBackup, &m_uThrdBackup};
        // Each backup mount gets key backup_1 to backup_3 and value "used|total" in kB, for
        // example "2400|4000"; the loop ends at the first empty slot.
        for (int i = 0; i < 3 && !tMounts[i].empty(); ++i) {
            std::string strKey = FormatString("backup_%d", i + 1);
            std::string strValue = tDisks[i]->strUBlock + "|" + tDisks[i]->strTBlock;
            bool bRow = false;
            // $$sys_monitoring$$ is a PostgreSQL dollar-quoted string literal, which leaves $1 and
            // $2 free for the parameters.
            if (uDB.Query("select r_config_value from sm_etc_config where r_group_key = $$sys_monitoring$$ and "
                          "r_config_key = $1",
                          {strKey})) {
                bRow = uDB.Next();
                uDB.Db().ClearResult();
            }
            if (bRow) {
                uDB.Query("update sm_etc_config set r_config_value = $1 where r_group_key = $$sys_monitoring$$ and "
                          "r_config_key = $2",
                          {strValue, strKey});
            } else {
                uDB.Query("insert into sm_etc_config(r_group_key, r_config_key, r_config_value) "
                          "values($$sys_monitoring$$, $1, $2)",
                          {strKey, strValue});
            }
        }
    }
    uDB.Close();
}
