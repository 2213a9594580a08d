// The scheduler worker: every 10 s it looks at the local time, and at the first alarm of each
// minute it reads sm_backup_setting, enrols the due jobs in the shared job queue and wakes
// the executer with SIGUSR1.
#include <csignal>
#include <cstdio>

#include "dbsession.h"
#include "process.h"
#include "schedule.h"
#include "tvlog.h"
#include "tvutil.h"
#include "workerloop.h"

namespace {

const char m_strScheduler[] = "SCHEDULER";
const unsigned kAlarmSeconds = 10;

void Log(const std::string& strMessage)
{
    LogFile(g_strLogFile, m_strScheduler, strMessage.c_str());
}

template <size_t N>
void CopyField(char (&szField)[N], const std::string& strValue)
{
    snprintf(szField, N, "%s", strValue.c_str());
}

}  // namespace

void fncParseField(const std::string& strPattern, TTimeVector& tList)
{
    tList.clear();
    int nPending = 0;
    bool bSeen = false;
    bool bRange = false;
    auto close = [&] {
        if (bRange) {
            int nLast = tList.empty() ? nPending : tList.back();
            for (int n = nLast + 1; n <= nPending; ++n)
                tList.push_back(n);
            bRange = false;
        } else {
            tList.push_back(nPending);
        }
    };
    for (size_t i = 0; i < strPattern.size(); ++i) {
        char c = strPattern[i];
        if (c >= '0' && c <= '9') {
            nPending = nPending * 10 + (c - '0');
            bSeen = true;
            if (nPending >= 60) {
                tList.clear();
                return;
            }
        } else if (c == ',') {
            if (i == 0 || !bSeen) {
                tList.clear();
                return;
            }
            close();
            nPending = 0;
            bSeen = false;
        } else if (c == '-') {
            if (i == 0 || !bSeen) {
                tList.clear();
                return;
            }
            tList.push_back(nPending);
            bRange = true;
            nPending = 0;
            bSeen = false;
        }
    }
    if (bSeen)
        close();
}

bool fncFindTimeInVector(const TTimeVector& tList, int nValue)
{
    for (int n : tList) {
        if (n == nValue)
            return true;
    }
    return false;
}

bool fncMatchPattern(const std::string& strPattern, int nValue)
{
    std::string s = strPattern;
    LeftTrimString(s);
    if (!s.empty() && s[0] == '*')
        return true;
    TTimeVector tList;
    fncParseField(s, tList);
    return fncFindTimeInVector(tList, nValue);
}

bool fncParseSchedule(const SScheduleRow& tRow, const struct tm& tNow)
{
    return fncMatchPattern(tRow.strMonth, tNow.tm_mon) && fncMatchPattern(tRow.strDay, tNow.tm_mday) &&
           fncMatchPattern(tRow.strHour, tNow.tm_hour) && fncMatchPattern(tRow.strMin, tNow.tm_min);
}

const char* fncFieldTooLong(const SScheduleRow& tRow)
{
    const SExecuterBuffer* t = nullptr;
    const struct {
        const std::string& strValue;
        size_t nField;
        const char* pszName;
    } tFields[] = {
        {tRow.strProcess, sizeof t->name, "program name"}, {tRow.strSrcDir, sizeof t->first, "source folder"},
        {tRow.strDstDir, sizeof t->second, "destination folder"}, {tRow.strCond, sizeof t->third, "condition"},
        {tRow.strType, sizeof t->fourth, "type"},
    };
    for (const auto& f : tFields) {
        if (f.strValue.size() >= f.nField)
            return f.pszName;
    }
    return nullptr;
}

int fncEnrollProcess(const SScheduleRow& tRow)
{
    SExecuterBuffer tRecord = {};
    if (tRow.strProcess.empty() || fncFieldTooLong(tRow))
        return -1;
    CopyField(tRecord.name, tRow.strProcess);
    CopyField(tRecord.first, tRow.strSrcDir);
    CopyField(tRecord.second, tRow.strDstDir);
    CopyField(tRecord.third, tRow.strCond);
    CopyField(tRecord.fourth, tRow.strType);
    return guShExecuter.PushEnd(tRecord);
}

bool CScheduleClock::fncCheckTime(const struct tm& tNow)
{
    bool bDue = !m_bHavePrevious || tNow.tm_min != m_tPrevious.tm_min;
    m_tPrevious = tNow;
    m_bHavePrevious = true;
    return bDue;
}

int LoadSchedule(const struct tm& tNow)
{
    CDBSession uDB(m_strScheduler);
    if (!uDB.Open())
        return 0;
    const char* pszQuery =
        "select r_backup_month as month, r_backup_day as day, r_backup_hour as hour, r_backup_min as min, "
        "r_backup_process as process, r_backup_first as srcdir, r_backup_second as dstdir, "
        "r_backup_third as cond, r_backup_proctype as type from sm_backup_setting";
    if (!uDB.Query(pszQuery))
        return 0;
    if (uDB.Columns() > 0) {
        if (guShExecuter.GetInputSequence() != 0)
            guShExecuter.ResetMemory();
        while (uDB.Next()) {
            SScheduleRow tRow = {uDB.Text(0), uDB.Text(1), uDB.Text(2), uDB.Text(3), uDB.Text(4),
                                 uDB.Text(5), uDB.Text(6), uDB.Text(7), uDB.Text(8)};
            if (!fncParseSchedule(tRow, tNow))
                continue;
            if (tRow.strProcess.empty()) {
                // Skipped, not enrolled: an empty record would end the executer's count.
                Log("Process : the due row names no program");
                continue;
            }
            if (const char* pszField = fncFieldTooLong(tRow)) {
                // Refused whole: a cut text would reach the job as another program, path or type.
                if (tRow.strProcess.size() >= sizeof(SExecuterBuffer::name))
                    Log("Process : the program name does not fit the job queue");
                else
                    Log(FormatString("Process : the %s of %s does not fit the job queue", pszField,
                                     tRow.strProcess.c_str()));
                continue;
            }
            Log(FormatString("Process : %s %s %s %s", tRow.strProcess.c_str(), tRow.strSrcDir.c_str(),
                             tRow.strDstDir.c_str(), tRow.strCond.c_str()));
            fncEnrollProcess(tRow);
        }
        uDB.Db().ClearResult();
    }
    uDB.Close();
    int nEnrolled = guShExecuter.GetInputSequence();
    Log(FormatString("Enrolled Processes = %d", nEnrolled));
    // Only a running executer of this daemon is woken. A dead one is never started again, so
    // the jobs stay unstarted in the queue until the next pass wipes it; each such pass says so.
    if (nEnrolled != 0 && SignalWorker(EXECUTER, SIGUSR1) != 0)
        Log(FormatString("Executer is not running: the %d enrolled processes are not started", nEnrolled));
    return nEnrolled;
}

void fncPrintSchedule(const TTimeVector& tList, const char* pszTitle)
{
    Log(FormatString("[fncPrintSchedule] %s : ", pszTitle));
    for (int n : tList)
        Log(FormatString("[fncPrintSchedule] %d", n));
    Log("[fncPrintSchedule] end");
}

namespace {
int s_nSchedulerLoop = 1;
CScheduleClock s_uClock;
}  // namespace

int fncSetSignalMaskForSchduler(CWorkerLoop& uLoop)
{
    return uLoop.Open({SIGTERM, SIGUSR1});
}

void SchedulerSignalHandler(int nSignal)
{
    switch (nSignal) {
    case SIGALRM: {
        struct tm tNow;
        GetCurrentLocalTime(&tNow);
        if (s_uClock.fncCheckTime(tNow))
            LoadSchedule(tNow);
        break;
    }
    case SIGTERM:
        Log("ProcessScheduler : SIGTERM");
        s_nSchedulerLoop = 0;
        break;
    case SIGUSR1:
        break;
    default:
        Log(FormatString("ProcessScheduler : %d", nSignal));
        break;
    }
}

int ProcessScheduler()
{
    CWorkerLoop uLoop;
    if (fncSetSignalMaskForSchduler(uLoop) != 0)
        WaitWithDefaultSignals();
    auto fnHandle = [&](int nSignal) {
        SchedulerSignalHandler(nSignal);
        if (!s_nSchedulerLoop)
            uLoop.Stop();
    };
    uLoop.OnSignals({SIGTERM, SIGUSR1}, fnHandle);
    uLoop.AddTimer(kAlarmSeconds, [&] { fnHandle(SIGALRM); });
    Log("Scheduler started");
    uLoop.Run();
    printf("\nScheduler is terminated");
    fflush(stdout);
    Log("Scheduler is terminated");
    return 0;
}
