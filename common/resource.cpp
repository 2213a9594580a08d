// Resource figures of the host: processor shares from /proc/stat, memory from sysinfo and a
// file system's use from statvfs, read directly (no shell, no external program).
#include <sys/statvfs.h>
#include <sys/sysinfo.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "logging.h"
#include "utils.h"

namespace {

// user, nice, system, idle
constexpr int CPU_STATES = 4;
constexpr int CPU_IDLE = 3;

std::mutex g_CpuLock;
long g_CpuOld[CPU_STATES];  // the counts of the previous get_sys_status

// The four counts of the first line of /proc/stat ("cpu  user nice system idle ...").
bool ReadCpuCounts(long* pCounts)
{
    FILE* fp = fopen("/proc/stat", "re");
    if (!fp)
        return false;
    char szLine[512];
    const bool bRead = fgets(szLine, sizeof szLine, fp) != nullptr;
    fclose(fp);
    if (!bRead || strncmp(szLine, "cpu", 3) != 0)
        return false;
    const char* p = skip_token(szLine);
    for (int i = 0; i < CPU_STATES; ++i) {
        char* pEnd = nullptr;
        pCounts[i] = strtol(p, &pEnd, 10);
        if (pEnd == p)
            return false;
        p = pEnd;
    }
    return true;
}

bool ReadMemory(unsigned long long& nTotal, unsigned long long& nFree)
{
    struct sysinfo si;
    if (sysinfo(&si) != 0 || si.totalram == 0)
        return false;
    const unsigned long long nUnit = si.mem_unit ? si.mem_unit : 1;
    nTotal = static_cast<unsigned long long>(si.totalram) * nUnit;
    nFree = static_cast<unsigned long long>(si.freeram) * nUnit;
    return true;
}

}  // namespace

const char* skip_token(const char* p)
{
    return CatchAll(__func__, [&] {
        if (!p)
            return p;
        while (*p && !isspace(static_cast<unsigned char>(*p)))
            ++p;
        while (*p && isspace(static_cast<unsigned char>(*p)))
            ++p;
        return p;
    });
}

long percentages(int cnt, int* pOut, const long* pNew, long* pOld, long* pDiffs)
{
    return CatchAll(__func__, [&] {
        long nTotal = 0;
        for (int i = 0; i < cnt; ++i) {
            long nChange = pNew[i] - pOld[i];
            if (nChange < 0)
                nChange = 0;  // a counter that went back (reset) adds nothing
            pDiffs[i] = nChange;
            nTotal += nChange;
            pOld[i] = pNew[i];
        }
        if (nTotal == 0)
            nTotal = 1;
        const long nHalf = nTotal / 2;
        for (int i = 0; i < cnt; ++i)
            pOut[i] = static_cast<int>((pDiffs[i] * 1000 + nHalf) / nTotal);
        return nTotal;
    });
}

int get_sys_status(double* pdCpuUsage, double* pdMemUsage)
{
    return CatchAll(__func__, [&] {
        long nNew[CPU_STATES];
        unsigned long long nTotal = 0, nFree = 0;
        if (!ReadCpuCounts(nNew) || !ReadMemory(nTotal, nFree))
            return -1;
        int nShare[CPU_STATES];
        long nDiff[CPU_STATES];
        {
            std::lock_guard<std::mutex> lock(g_CpuLock);
            percentages(CPU_STATES, nShare, nNew, g_CpuOld, nDiff);
        }
        if (pdCpuUsage)
            *pdCpuUsage = (1000 - nShare[CPU_IDLE]) / 10.0;
        if (pdMemUsage)
            *pdMemUsage = static_cast<double>(nTotal - nFree) * 100.0 / static_cast<double>(nTotal);
        return 0;
    });
}

int GetResource(const char* pszDisk)
{
    return CatchAll(__func__, [&] {
        const char* f = "GetResource";
        int nResult = 0;
        unsigned long long nTotal = 0, nFree = 0;
        if (ReadMemory(nTotal, nFree)) {
            const unsigned int nTotalMb = static_cast<unsigned int>(nTotal / (1024 * 1024));
            const unsigned int nFreeMb = static_cast<unsigned int>(nFree / (1024 * 1024));
            LogPrintf(2, "PRINT", f, __LINE__, "total memory = [%u] MB", nTotalMb);
            LogPrintf(2, "PRINT", f, __LINE__, "free memory = [%u] MB", nFreeMb);
            LogPrintf(2, "PRINT", f, __LINE__, "used memory = [%u] MB", nTotalMb - nFreeMb);
        } else {
            LogPrintf(0, "PRINT", f, __LINE__, "sysinfo fail");
            nResult = -1;
        }

        // The first reading only sets the base of the second, a second later.
        double dCpu = 0;
        bool bCpu = get_sys_status(nullptr, nullptr) == 0;
        if (bCpu) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            bCpu = get_sys_status(&dCpu, nullptr) == 0;
        }
        if (bCpu) {
            LogPrintf(2, "PRINT", f, __LINE__, "cpu usage : [%2.0f]", dCpu);
        } else {
            LogPrintf(0, "PRINT", f, __LINE__, "/proc/stat read fail");
            nResult = -1;
        }

        struct statvfs vfs;
        const char* pszPath = pszDisk ? pszDisk : "/var";
        if (statvfs(pszPath, &vfs) == 0 && vfs.f_blocks > 0) {
            const unsigned long long nUnit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
            const unsigned long long nDiskTotal = static_cast<unsigned long long>(vfs.f_blocks) * nUnit;
            const unsigned long long nDiskFree = static_cast<unsigned long long>(vfs.f_bfree) * nUnit;
            const unsigned long long nDiskUsed = nDiskTotal - nDiskFree;
            LogPrintf(2, "PRINT", f, __LINE__, "Total: [%llu] Bytes", nDiskTotal);
            LogPrintf(2, "PRINT", f, __LINE__, "Free: [%llu] Bytes", nDiskFree);
            LogPrintf(2, "PRINT", f, __LINE__, "Used: [%llu] Bytes", nDiskUsed);
            LogPrintf(2, "PRINT", f, __LINE__, "HDD USED: [%d]%%", static_cast<int>(nDiskUsed * 100 / nDiskTotal));
        } else {
            LogPrintf(0, "PRINT", f, __LINE__, "statvfs fail [%s]", pszPath);
            nResult = -1;
        }
        return nResult;
    });
}
