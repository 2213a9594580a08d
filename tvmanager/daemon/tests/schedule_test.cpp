#include <gtest/gtest.h>

#include <cstring>

#include "monitor.h"
#include "process.h"
#include "schedule.h"

namespace {

struct tm At(int nMonth, int nDay, int nHour, int nMin)
{
    struct tm t = {};
    t.tm_mon = nMonth;  // counted from 1, as GetCurrentLocalTime gives
    t.tm_mday = nDay;
    t.tm_hour = nHour;
    t.tm_min = nMin;
    return t;
}

}  // namespace

TEST(TvSchedule, PatternsBecomeValueLists)
{
    struct Case {
        const char* pszPattern;
        TTimeVector tValues;
    } tCases[] = {
        {"0", {0}},
        {"0,30", {0, 30}},
        {"1-5", {1, 2, 3, 4, 5}},
        {"8-10,22", {8, 9, 10, 22}},
        {"5-3", {5}},
        {"1, 15", {1, 15}},
        {"30,", {30}},
        {"59", {59}},
        {"60", {}},
        {"1,60", {}},
        {",5", {}},
        {"-5", {}},
        {"1,,2", {}},
        {"1--3", {}},
        {"", {}},
        {"abc", {}},
    };
    for (const auto& c : tCases) {
        TTimeVector tList = {99};
        fncParseField(c.pszPattern, tList);
        EXPECT_EQ(tList, c.tValues) << "'" << c.pszPattern << "'";
    }
}

TEST(TvSchedule, RowsAreDueOnlyWhenAllFourPatternsMatch)
{
    SScheduleRow tHalfHour = {"*", "*", " *", "0,30", "job", "/src", "/dst", "c", "t"};
    EXPECT_TRUE(fncParseSchedule(tHalfHour, At(3, 5, 10, 0)));
    EXPECT_TRUE(fncParseSchedule(tHalfHour, At(12, 31, 23, 30)));
    EXPECT_FALSE(fncParseSchedule(tHalfHour, At(3, 5, 10, 15)));

    SScheduleRow tNever13 = {"13", "*", "*", "*", "job", "", "", "", ""};
    SScheduleRow tNeverDay0 = {"*", "0", "*", "*", "job", "", "", "", ""};
    SScheduleRow tNeverMin60 = {"*", "*", "*", "60", "job", "", "", "", ""};
    for (int nMonth = 1; nMonth <= 12; ++nMonth) {
        for (int nMin : {0, 59}) {
            EXPECT_FALSE(fncParseSchedule(tNever13, At(nMonth, 1, 0, nMin)));
            EXPECT_FALSE(fncParseSchedule(tNeverDay0, At(nMonth, 1, 0, nMin)));
            EXPECT_FALSE(fncParseSchedule(tNeverMin60, At(nMonth, 1, 0, nMin)));
        }
    }
    SScheduleRow tExact = {"3", "5", "10", "30", "job", "", "", "", ""};
    EXPECT_TRUE(fncParseSchedule(tExact, At(3, 5, 10, 30)));
    EXPECT_FALSE(fncParseSchedule(tExact, At(4, 5, 10, 30)));
    EXPECT_FALSE(fncParseSchedule(tExact, At(3, 5, 11, 30)));
}

TEST(TvSchedule, EachMinuteIsEvaluatedOnceAtItsFirstAlarm)
{
    CScheduleClock uClock;
    int nDue = 0;
    // Alarms every 10 s over three minutes, starting at 10:29:55.
    for (int nSecond = 29 * 60 + 55; nSecond < 32 * 60 + 55; nSecond += 10) {
        struct tm t = At(3, 5, 10, nSecond / 60);
        t.tm_sec = nSecond % 60;
        if (uClock.fncCheckTime(t))
            ++nDue;
    }
    EXPECT_EQ(nDue, 4);  // 10:29 (the first alarm), 10:30, 10:31, 10:32
}

TEST(TvSchedule, EnrolmentCopiesWholeFieldsRefusesLongOnesAndStopsAtTheCapacity)
{
    int nID = guShExecuter.GetMemory(EXECUTER_TABLE_SIZE);
    ASSERT_GE(nID, 0);
    ASSERT_EQ(guShExecuter.AttachMemory(nID), nID);
    guShExecuter.RemoveMemory();
    guShExecuter.ResetMemory();

    // Every field at its longest: copied whole.
    SScheduleRow tRow = {"*", "*", "*", "*", std::string(255, 'n'), std::string(255, 's'), std::string(255, 'd'),
                         std::string(255, 'c'), "012345678"};
    EXPECT_EQ(fncEnrollProcess(tRow), 1);
    const SExecuterBuffer& tJob = guShExecuter[0];
    EXPECT_EQ(std::string(tJob.name), tRow.strProcess);
    EXPECT_EQ(std::string(tJob.first), tRow.strSrcDir);
    EXPECT_EQ(std::string(tJob.second), tRow.strDstDir);
    EXPECT_EQ(std::string(tJob.third), tRow.strCond);
    EXPECT_STREQ(tJob.fourth, "012345678");
    EXPECT_EQ(tJob.state, 0u);
    EXPECT_EQ(fncFieldTooLong(tRow), nullptr);

    // One character more in any field would reach the job as another path or type: refused,
    // nothing appended, the field named for the log.
    struct {
        std::string SScheduleRow::*pField;
        size_t nLength;
        const char* pszName;
    } tLong[] = {
        {&SScheduleRow::strProcess, 256, "program name"},   {&SScheduleRow::strSrcDir, 256, "source folder"},
        {&SScheduleRow::strDstDir, 256, "destination folder"}, {&SScheduleRow::strCond, 256, "condition"},
        {&SScheduleRow::strType, 10, "type"},
    };
    for (const auto& c : tLong) {
        SScheduleRow tBad = tRow;
        tBad.*c.pField = std::string(c.nLength, 'x');
        ASSERT_NE(fncFieldTooLong(tBad), nullptr) << c.pszName;
        EXPECT_STREQ(fncFieldTooLong(tBad), c.pszName);
        EXPECT_EQ(fncEnrollProcess(tBad), -1) << c.pszName;
    }
    SScheduleRow tNoName = tRow;
    tNoName.strProcess = "";
    EXPECT_EQ(fncEnrollProcess(tNoName), -1);
    EXPECT_EQ(guShExecuter.GetInputSequence(), 1);
    EXPECT_EQ(guShExecuter[1].name[0], '\0');

    for (int i = 1; i < EXECUTER_TABLE_SIZE; ++i)
        ASSERT_EQ(fncEnrollProcess(tRow), i + 1);
    EXPECT_EQ(fncEnrollProcess(tRow), -1);
    EXPECT_EQ(guShExecuter.GetInputSequence(), EXECUTER_TABLE_SIZE);
    guShExecuter.ResetMemory();
}

TEST(TvMonitorTiming, DueMasksFollowTheIntervals)
{
    // All three at 10 s, alarms every 3 s: the first alarm starts the clocks, the 5th (12 s
    // later) runs all three checks together because the ftp interval is due.
    SMonitorTimes t;
    std::vector<int> tMasks;
    for (int nAlarm = 1; nAlarm <= 9; ++nAlarm)
        tMasks.push_back(fncMCheckTime(t, 1000 + 3 * (nAlarm - 1), 10, 10, 10));
    EXPECT_EQ(tMasks, (std::vector<int>{0, 0, 0, 0, CTI | SYSTEM, 0, 0, 0, CTI | SYSTEM}));

    // Recording 5, ftp 60, system 60: every recorder run (mask 1) also runs the relay check.
    SMonitorTimes u;
    EXPECT_EQ(fncMCheckTime(u, 100, 5, 60, 60), 0);
    EXPECT_EQ(fncMCheckTime(u, 103, 5, 60, 60), 0);
    EXPECT_EQ(fncMCheckTime(u, 106, 5, 60, 60), RECORDING);
    EXPECT_EQ(fncMCheckTime(u, 109, 5, 60, 60), 0);
    EXPECT_EQ(fncMCheckTime(u, 112, 5, 60, 60), RECORDING);
    EXPECT_EQ(fncMCheckTime(u, 161, 5, 60, 60), CTI | SYSTEM);
    EXPECT_TRUE(RECORDING & 3);  // the relay check's condition
}
