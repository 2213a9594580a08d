// The pending-recordings cut-off, the configuration file, event rows and secret masking.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "relay_test_util.h"
#include "relayconfig.h"
#include "relaylog.h"
#include "worker.h"

namespace {

// Sets TZ for one test and, when the scope ends, restores the previous value or removes TZ if it
// had none. tzset makes local-time code see each change at once.
class ScopedTZ {
public:
    explicit ScopedTZ(const char* pszTZ)
    {
        const char* psz = getenv("TZ");
        // m_bHad tells an unset TZ from an empty one, so the destructor can unset it rather than
        // set it to empty.
        m_bHad = psz != nullptr;
        if (psz)
            m_stOld = psz;
        setenv("TZ", pszTZ, 1);
        tzset();
    }
    ~ScopedTZ()
    {
        if (m_bHad)
            setenv("TZ", m_stOld.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool m_bHad = false;
    std::string m_stOld;
};

// Builds a UTC instant from calendar fields with timegm, which ignores TZ, so the same instant can
// be checked under different zones.
time_t Utc(int nYear, int nMonth, int nDay, int nHour, int nMinute)
{
    struct tm t = {};
    t.tm_year = nYear - 1900;
    t.tm_mon = nMonth - 1;
    t.tm_mday = nDay;
    t.tm_hour = nHour;
    t.tm_min = nMinute;
    return timegm(&t);
}

// Each case puts the cut-off two hours before now, in local time. The cases near midnight move the
// date to the day before, across a month end, a leap-year February, a non-leap February and a year
// end.
TEST(PendingCutOff, TwoHoursBackAcrossDayMonthAndYear)
{
    ScopedTZ tz("UTC");
    const struct {
        time_t tNow;
        const char* pszDate;
        int nHour;
    } cases[] = {
        {Utc(2024, 5, 19, 14, 30), "20240519", 12},
        {Utc(2024, 5, 19, 2, 0), "20240519", 0},
        // the hours that hour-minus-two alone could never reach
        {Utc(2024, 5, 19, 1, 59), "20240518", 23},
        {Utc(2024, 5, 19, 0, 5), "20240518", 22},
        {Utc(2024, 3, 1, 0, 5), "20240229", 22},
        {Utc(2023, 3, 1, 1, 0), "20230228", 23},
        {Utc(2024, 1, 1, 1, 59), "20231231", 23},
    };
    for (const auto& c : cases) {
        TPendingCutOff cut = PendingCutOff(c.tNow);
        EXPECT_STREQ(cut.szDate, c.pszDate) << c.tNow;
        EXPECT_EQ(cut.nHour, c.nHour) << c.tNow;
    }
    // The pending query takes the system id, then the cut-off date and hour as text: now 01:00
    // gives the previous day and hour "23".
    EXPECT_EQ(PendingQueryParams("0001", Utc(2024, 5, 19, 1, 0)),
              (std::vector<std::string>{"0001", "20240518", "23"}));
}

// Two hours back is counted in elapsed time, not by subtracting 2 from the wall-clock hour.
TEST(PendingCutOff, LocalTimeAcrossDaylightSavingChange)
{
    ScopedTZ tz("Europe/Berlin");
    // 03:30 summer time on 31 March 2024 is 01:30 UTC; two hours earlier it was 00:30 winter time.
    TPendingCutOff cut = PendingCutOff(Utc(2024, 3, 31, 1, 30));
    EXPECT_STREQ(cut.szDate, "20240331");
    // Subtracting 2 from the wall-clock hour 3 would give 1. The two elapsed hours cross the
    // skipped hour and land on 0.
    EXPECT_EQ(cut.nHour, 0);
    // 02:30 winter time on 27 October 2024, the second one (01:30 UTC): 01:30 summer time before.
    cut = PendingCutOff(Utc(2024, 10, 27, 1, 30));
    EXPECT_STREQ(cut.szDate, "20241027");
    EXPECT_EQ(cut.nHour, 1);
}

// One configuration case: the file text, and the folder, deletion days and console echo that
// ReadLogConfig must leave.
struct ConfigCase {
    const char* pszName;
    const char* pszText;  // null: no file
    const char* pszFolder;
    int nDeleteDay;
    int nConsole;
};

TEST(LogConfig, SectionKeysAndDefaults)
{
    // As the cases show, the folder falls back to its default when missing or empty. Days outside
    // 0 to 3650 fall back to 200, while a missing or non-numeric value gives 0. Echo is on only
    // for a single Y or y.
    const ConfigCase cases[] = {
        {"no file", nullptr, "/usr/talvero/log/ftp", 200, 0},
        {"no LOG section", "[OTHER]\nLOG_FOLDER = /x\n", "/usr/talvero/log/ftp", 200, 0},
        {"all keys", "[LOG]\nLOG_FOLDER = /var/log/relay\nLOG_DELETE_DAY = 30\nLOG_CONSOLE_PRINT_YN = Y\n",
         "/var/log/relay", 30, 1},
        {"lower-case y", "[LOG]\nLOG_FOLDER=/a\nLOG_DELETE_DAY=3650\nLOG_CONSOLE_PRINT_YN=y\n", "/a", 3650, 1},
        {"echo off", "[LOG]\nLOG_FOLDER=/a\nLOG_DELETE_DAY=0\nLOG_CONSOLE_PRINT_YN=Yes\n", "/a", 0, 0},
        {"negative days", "[LOG]\nLOG_FOLDER=/a\nLOG_DELETE_DAY=-1\n", "/a", 200, 0},
        {"too many days", "[LOG]\nLOG_FOLDER=/a\nLOG_DELETE_DAY=3651\n", "/a", 200, 0},
        {"days missing: never delete", "[LOG]\nLOG_FOLDER=/a\n", "/a", 0, 0},
        {"days not a number", "[LOG]\nLOG_FOLDER=/a\nLOG_DELETE_DAY=abc\n", "/a", 0, 0},
        {"folder missing", "[LOG]\nLOG_DELETE_DAY=10\n", "/usr/talvero/log/ftp", 10, 0},
        {"folder empty", "[LOG]\nLOG_FOLDER=\nLOG_DELETE_DAY=10\n", "/usr/talvero/log/ftp", 10, 0},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh folder, so a file written for one case is never read by the next.
        TempDir dir;
        std::string stFile = dir / "FTP_config.ini";
        if (c.pszText)
            WriteText(stFile, c.pszText);
        TConfig tConfig;
        ReadLogConfig(stFile.c_str(), tConfig);
        EXPECT_STREQ(tConfig.szLogFolder, c.pszFolder) << c.pszName;
        EXPECT_EQ(tConfig.nLogDeleteDay, c.nDeleteDay) << c.pszName;
        EXPECT_EQ(tConfig.nIsLogConsolePrint, c.nConsole) << c.pszName;
    }
}

TEST(LogConfig, OverlongFolderIsCutToItsField)
{
    TempDir dir;
    std::string stFile = dir / "FTP_config.ini";
    WriteText(stFile, "[LOG]\nLOG_FOLDER=/" + std::string(400, 'a') + "\n");
    TConfig tConfig;
    ReadLogConfig(stFile.c_str(), tConfig);
    // A folder value longer than the field is cut to the field size minus one, which leaves room
    // for the terminator.
    EXPECT_EQ(strlen(tConfig.szLogFolder), sizeof tConfig.szLogFolder - 1);
}

TEST(TurnPeriod, SixtySecondsUnlessShortenedForTests)
{
    const struct {
        const char* pszValue;  // null: unset
        long nSeconds;
    } cases[] = {{nullptr, 60}, {"", 60}, {"2", 2}, {"60", 60}, {"61", 60}, {"0", 60}, {"-5", 60}, {"2s", 60}};
    for (const auto& c : cases) {
        if (c.pszValue)
            setenv("FILERELAY_TURN_SECONDS", c.pszValue, 1);
        else
            unsetenv("FILERELAY_TURN_SECONDS");
        EXPECT_EQ(TurnPeriod().count(), c.nSeconds) << (c.pszValue ? c.pszValue : "(unset)");
    }
    // The variable is removed again so that later tests see the default.
    unsetenv("FILERELAY_TURN_SECONDS");
}

// An in-memory result shaped like the destinations query.
PGresult* FTPInfoResult(const std::vector<std::vector<const char*>>& rows)
{
    // Thirteen columns in the destinations query's order. Format 0 is text and typlen -1 is
    // variable length.
    static const char* const names[] = {"r_sys_id", "r_ftp_ip", "r_ftp_user", "r_ftp_pass", "r_ftp_port",
                                        "r_ftp_protocol", "r_check_type", "r_m_day", "r_m_time", "r_w_num",
                                        "r_w_time", "r_d_time", "r_check_term"};
    PGresult* pRes = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
    PGresAttDesc attrs[13] = {};
    for (int i = 0; i < 13; ++i) {
        attrs[i].name = const_cast<char*>(names[i]);
        attrs[i].format = 0;
        attrs[i].typlen = -1;
        attrs[i].atttypmod = -1;
    }
    PQsetResultAttrs(pRes, 13, attrs);
    // Each row must hold 13 values. PQsetvalue copies each value with its length, so the caller's
    // strings may go away afterwards.
    for (size_t r = 0; r < rows.size(); ++r)
        for (int c = 0; c < 13; ++c)
            PQsetvalue(pRes, static_cast<int>(r), c, const_cast<char*>(rows[r][c]),
                       static_cast<int>(strlen(rows[r][c])));
    return pRes;
}

TEST(FTPInfoRow, ValuesUpToTheirLengthKeptLongerRowsRefused)
{
    // These lengths sit at and just past the field limits shown below: 10 for the system id, 30
    // for the address, 20 for the password, and 21 is one too long.
    std::string st10(10, 's');
    std::string st20(20, 'p');
    std::string st21(21, 'p');
    std::string st30(30, 'h');
    PGresult* pRes = FTPInfoResult({
        {st10.c_str(), st30.c_str(), "rec", st20.c_str(), "", "FTP", "D", " ", " ", " ", " ", "14", " "},
        {"0001", "127.0.0.1", "rec", st21.c_str(), "2121", "FTP", "D", " ", " ", " ", " ", "14", "1"},
    });
    TDB_FTPInfo tInfo;
    ASSERT_TRUE(CopyFTPInfoRow(pRes, 0, tInfo));
    EXPECT_EQ(std::string(tInfo.szR_SYS_ID), st10);
    EXPECT_EQ(std::string(tInfo.szR_FTP_IP), st30);
    EXPECT_EQ(std::string(tInfo.szR_FTP_PASS), st20);
    EXPECT_STREQ(tInfo.szR_FTP_PORT, "");  // a NULL port arrives as empty text
    EXPECT_STREQ(tInfo.szR_D_TIME, "14");
    EXPECT_STREQ(tInfo.szR_CHECK_TERM, " ");
    EXPECT_FALSE(CopyFTPInfoRow(pRes, 1, tInfo));  // a password one character too long
    // A refused row leaves the system id empty, so the previous row's values do not carry over.
    EXPECT_STREQ(tInfo.szR_SYS_ID, "");
    PQclear(pRes);
}

TEST(EventRow, DateTimeTypeTextAndSystem)
{
    ScopedTZ tz("UTC");
    // 07:05 becomes "070500", with seconds, and the text gets the "[FTP] " prefix.
    TDBExecItem item = MakeEventRow(Utc(2024, 5, 9, 7, 5), "8000", "0001", "FTP Backup Start. Backup file count[3]");
    EXPECT_EQ(item.stQuery, "INSERT INTO sm_log_info (r_log_date, r_log_time, r_log_type, r_log_contents, r_sys_id) "
                            "values ($1, $2, $3, $4, $5)");
    EXPECT_EQ(item.vParams, (std::vector<std::string>{"20240509", "070500", "8000",
                                                      "[FTP] FTP Backup Start. Backup file count[3]", "0001"}));
    // A null system id becomes an empty fifth parameter.
    EXPECT_EQ(MakeEventRow(0, "8000", nullptr, "x").vParams[4], "");
}

TEST(MaskSecret, EveryOccurrenceHidden)
{
    // Every occurrence becomes four stars, whatever the secret's length; an empty secret changes
    // nothing.
    EXPECT_EQ(MaskSecret("user:pw and pw", "pw"), "user:**** and ****");
    EXPECT_EQ(MaskSecret("nothing here", "pw"), "nothing here");
    EXPECT_EQ(MaskSecret("keep", ""), "keep");
}

}  // namespace
