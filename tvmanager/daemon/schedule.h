// The backup schedule: the four time patterns of a sm_backup_setting row, the pattern
// parser and the enrolment of a due job into the shared job queue.
#pragma once

#include <ctime>
#include <string>
#include <vector>

typedef std::vector<int> TTimeVector;

// One row of sm_backup_setting, all columns as text.
struct SScheduleRow {
    std::string strMonth;
    std::string strDay;
    std::string strHour;
    std::string strMin;
    std::string strProcess;
    std::string strSrcDir;
    std::string strDstDir;
    std::string strCond;
    std::string strType;
};

// A pattern such as "0,30", "1-5" or "8-10,22" as its list of values; the empty list for a
// pattern that is void (a number of 60 or more, a misplaced ',' or '-').
void fncParseField(const std::string& strPattern, TTimeVector& tList);
bool fncFindTimeInVector(const TTimeVector& tList, int nValue);
// Leading blanks dropped, '*' matches every value, anything else its list.
bool fncMatchPattern(const std::string& strPattern, int nValue);
// Month, day, hour and minute of tNow (month counted from 1, as GetCurrentLocalTime gives)
// against the row's patterns: true when the job is due.
bool fncParseSchedule(const SScheduleRow& tRow, const struct tm& tNow);

// The first of the row's texts that is longer than its field of the job queue ("program
// name", "source folder", "destination folder", "condition", "type"), or null when all fit.
const char* fncFieldTooLong(const SScheduleRow& tRow);
// Fills a record of the job queue from the row and appends it: the new input sequence, or -1
// when the queue is full, the row names no program or a text does not fit its field (a cut
// text would name another program, folder or type).
int fncEnrollProcess(const SScheduleRow& tRow);

// The scheduler's clock: true when tNow starts a minute not evaluated yet (the first alarm,
// or a minute other than the previous alarm's). tNow becomes the previous time.
class CScheduleClock {
public:
    bool fncCheckTime(const struct tm& tNow);

private:
    bool m_bHavePrevious = false;
    struct tm m_tPrevious = {};
};

// Reads every row of sm_backup_setting and enrols the jobs due at tNow; the number enrolled.
int LoadSchedule(const struct tm& tNow);
// Logs a list of values (a debugging aid; nothing calls it).
void fncPrintSchedule(const TTimeVector& tList, const char* pszTitle);
