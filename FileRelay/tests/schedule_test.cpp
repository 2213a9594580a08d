// The schedule decision (M, W, D), the turn term and the per-destination turn counters.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "relay_test_util.h"
#include "schedule.h"

namespace {

TDB_FTPInfo Destination(const char* pszSysId, const char* pszType, const char* pszDay, const char* pszHour,
                        const char* pszTerm = "1")
{
    TDB_FTPInfo t;
    memset(&t, 0, sizeof t);
    snprintf(t.szR_SYS_ID, sizeof t.szR_SYS_ID, "%s", pszSysId);
    snprintf(t.szR_FTP_IP, sizeof t.szR_FTP_IP, "%s", "127.0.0.1");
    snprintf(t.szR_FTP_PORT, sizeof t.szR_FTP_PORT, "%s", "2121");
    snprintf(t.szR_FTP_USER, sizeof t.szR_FTP_USER, "%s", "rec");
    snprintf(t.szR_CHECK_TYPE, sizeof t.szR_CHECK_TYPE, "%s", pszType);
    snprintf(t.szR_CHECK_TERM, sizeof t.szR_CHECK_TERM, "%s", pszTerm);
    switch (pszType[0]) {
    case 'M':
        snprintf(t.szR_M_DAY, sizeof t.szR_M_DAY, "%s", pszDay);
        snprintf(t.szR_M_TIME, sizeof t.szR_M_TIME, "%s", pszHour);
        break;
    case 'W':
        snprintf(t.szR_W_NUM, sizeof t.szR_W_NUM, "%s", pszDay);
        snprintf(t.szR_W_TIME, sizeof t.szR_W_TIME, "%s", pszHour);
        break;
    default:
        snprintf(t.szR_D_TIME, sizeof t.szR_D_TIME, "%s", pszHour);
        break;
    }
    return t;
}

// Sunday 19 May 2024, given hour.
struct tm Sunday19May(int nHour)
{
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = 124;
    t.tm_mon = 4;
    t.tm_mday = 19;
    t.tm_wday = 0;
    t.tm_hour = nHour;
    t.tm_min = 30;
    return t;
}

TEST(DecimalValue, ReadsLikeAtoi)
{
    const struct {
        const char* psz;
        int n;
    } cases[] = {
        {"14", 14}, {" 7", 7}, {"07", 7}, {"+3", 3}, {"-2", -2}, {"3x", 3}, {" ", 0},
        {"", 0},    {"abc", 0}, {"x3", 0}, {"99999999999", INT_MAX}, {"-99999999999", INT_MIN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecimalValue(c.psz), c.n) << "[" << c.psz << "]";
    EXPECT_EQ(DecimalValue(nullptr), 0);
}

TEST(Schedule, MonthlyWeeklyDailyDecisions)
{
    const struct {
        const char* pszType;
        const char* pszDay;
        const char* pszHour;
        int nNowHour;
        bool bDue;
    } cases[] = {
        // monthly: day of the month and hour
        {"M", "19", "14", 14, true},
        {"M", "19", "14", 15, false},
        {"M", "18", "14", 14, false},
        {"M", " 19", "014", 14, true},  // compared as numbers
        // weekly: 0 is Sunday
        {"W", "0", "14", 14, true},
        {"W", "0", "14", 13, false},
        {"W", "1", "14", 14, false},
        {"W", "7", "14", 14, false},
        // daily
        {"D", "", "14", 14, true},
        {"D", "", "14", 0, false},
        {"D", "", "0", 0, true},
        {"D", "", " ", 0, true},   // NULL hour arrives as a space and reads as 0
        {"Daily", "", "14", 14, true},  // only the first character counts
        // any other kind is never due
        {"d", "", "14", 14, false},
        {"X", "", "14", 14, false},
        {" ", "", "14", 14, false},
        {"", "", "14", 14, false},
    };
    for (const auto& c : cases) {
        TDB_FTPInfo t = Destination("0001", c.pszType, c.pszDay, c.pszHour);
        EXPECT_EQ(IsWorkingTime(t, Sunday19May(c.nNowHour)), c.bDue)
            << c.pszType << " day[" << c.pszDay << "] hour[" << c.pszHour << "] now " << c.nNowHour;
    }
}

// Runs turns and records, per turn, the system ids that were served.
std::vector<std::string> Turns(const std::vector<std::vector<TDB_FTPInfo>>& turns, CTurnCounters& counters,
                               const struct tm& tmNow)
{
    std::vector<std::string> served;
    for (const auto& rows : turns) {
        std::string stTurn;
        RunTurn(rows, counters, tmNow, [&](const TDB_FTPInfo& t) { stTurn += std::string(t.szR_SYS_ID) + " "; });
        served.push_back(stTurn);
    }
    return served;
}

TEST(Schedule, TermCountsTurnsBetweenTests)
{
    // All due (daily at 14, now 14:30); the term decides at which turns they are served.
    std::vector<TDB_FTPInfo> rows = {
        Destination("T1", "D", "", "14", "1"),   Destination("T2", "D", "", "14", "2"),
        Destination("T3", "D", "", "14", "3"),   Destination("NUL", "D", "", "14", " "),
        Destination("ZERO", "D", "", "14", "0"), Destination("OFF", "D", "", "13", "1"),
    };
    CTurnCounters counters;
    std::vector<std::string> served = Turns(std::vector<std::vector<TDB_FTPInfo>>(6, rows), counters, Sunday19May(14));
    EXPECT_EQ(served, (std::vector<std::string>{
                          "T1 NUL ZERO ",
                          "T1 T2 NUL ZERO ",
                          "T1 T3 NUL ZERO ",
                          "T1 T2 NUL ZERO ",
                          "T1 NUL ZERO ",
                          "T1 T2 T3 NUL ZERO ",
                      }));
}

TEST(Schedule, TermTestThatIsNotDueStillRestartsTheCount)
{
    // A term of 2 reached at 13:30 (not due) restarts the count, so 14:30 is turn 1 again.
    TDB_FTPInfo t = Destination("T2", "D", "", "14", "2");
    CTurnCounters counters;
    EXPECT_EQ(Turns({{t}, {t}}, counters, Sunday19May(13)), (std::vector<std::string>{"", ""}));
    EXPECT_EQ(Turns({{t}, {t}}, counters, Sunday19May(14)), (std::vector<std::string>{"", "T2 "}));
}

TEST(Schedule, CountersFollowTheDestinationNotTheRowPosition)
{
    TDB_FTPInfo a = Destination("A", "D", "", "14", "2");
    TDB_FTPInfo b = Destination("B", "D", "", "14", "2");
    CTurnCounters counters;
    // B is added in front of A at turn 2: A reaches its term there, B only a turn later.
    EXPECT_EQ(Turns({{a}, {b, a}, {b, a}, {a, b}}, counters, Sunday19May(14)),
              (std::vector<std::string>{"", "A ", "B ", "A "}));
}

TEST(Schedule, EmptyLoadKeepsCountsAndRemovedDestinationsAreForgotten)
{
    TDB_FTPInfo a = Destination("A", "D", "", "14", "3");
    TDB_FTPInfo b = Destination("B", "D", "", "14", "3");
    CTurnCounters counters;
    EXPECT_EQ(Turns({{a, b}, {}, {a, b}}, counters, Sunday19May(14)), (std::vector<std::string>{"", "", ""}));
    EXPECT_EQ(counters.Size(), 2u);
    // B leaves the table: A goes on counting, B starts from 0 when it comes back.
    EXPECT_EQ(Turns({{a}, {a, b}, {a, b}}, counters, Sunday19May(14)), (std::vector<std::string>{"A ", "", ""}));
    EXPECT_EQ(Turns({{a, b}}, counters, Sunday19May(14)), (std::vector<std::string>{"A B "}));
}

TEST(Schedule, DuplicateRowsOfOneDestinationCountOnce)
{
    TDB_FTPInfo a = Destination("A", "D", "", "14", "2");
    CTurnCounters counters;
    EXPECT_EQ(Turns({{a, a}, {a, a}}, counters, Sunday19May(14)), (std::vector<std::string>{"", "A A "}));
}

TEST(Schedule, KeyTellsDestinationsOfOneSystemApart)
{
    TDB_FTPInfo a = Destination("0001", "D", "", "14");
    TDB_FTPInfo b = a;
    snprintf(b.szR_FTP_IP, sizeof b.szR_FTP_IP, "%s", "192.0.2.30");
    EXPECT_NE(DestinationKey(a), DestinationKey(b));
    TDB_FTPInfo c = a;
    snprintf(c.szR_FTP_PASS, sizeof c.szR_FTP_PASS, "%s", "changed");  // a new password: same destination
    EXPECT_EQ(DestinationKey(a), DestinationKey(c));
}

}  // namespace
