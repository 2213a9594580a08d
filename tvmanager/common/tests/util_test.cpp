/*
 * Checks the string, time and address helpers: integer formatting in CStringWrapper and the plain
 * string functions, trimming and quote escaping, the local-time record and its formatted texts,
 * and GetLocalHostIP inside throwaway network namespaces made by RunInNetns. The time checks rely
 * on GetCurrentLocalTime keeping the full year and a month from 1 to 12, which is the same form
 * GetLocaltimeString reads back.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "netns_util.h"
#include "tvutil.h"

// Zeros pad the digits to nWidth, with the sign in front and outside the width: -5 at width 3
// gives -005, while 1234 at width 2 is never cut. The most negative long long must come out whole.
TEST(TvStringWrapper, AddIntegerPadsDigitsAndPutsTheSignInFront)
{
    struct Case {
        long long nValue;
        int nWidth;
        const char* pszExpected;
    } tCases[] = {
        {7, 0, "7"},    {7, 3, "007"},      {-5, 3, "-005"}, {1234, 2, "1234"},
        {0, 2, "00"},   {-42, 0, "-42"},    {-9223372036854775807LL - 1, 0, "-9223372036854775808"},
    };
    for (const auto& c : tCases) {
        std::string s = "x";
        CStringWrapper w(&s);
        w.AddInteger(c.nValue, c.nWidth);
        EXPECT_EQ(s, std::string("x") + c.pszExpected) << c.nValue << "/" << c.nWidth;
    }
    std::string s;
    CStringWrapper w;
    // AttachString returns the wrapper, so += can follow; each += appends the integer's text, 12
    // then -3 giving 12-3.
    w.AttachString(&s) += 12;
    w += -3;
    EXPECT_EQ(s, "12-3");
    w.DetachString();
    w += 5;  // detached: nothing to change
    EXPECT_EQ(s, "12-3");
}

TEST(TvStringHelpers, TrimsQuotesAndIntegers)
{
    std::string s = " \t\r\nab c \r\n\t ";
    LeftTrimString(s);
    EXPECT_EQ(s, "ab c \r\n\t ");
    RightTrimString(s);
    EXPECT_EQ(s, "ab c");
    std::string sBlank = " \t ";
    RightTrimString(sBlank);
    EXPECT_EQ(sBlank, "");

    std::string q = "it's 'x'";
    // Doubles every occurrence of the given character.
    CheckSpecialCharcter(q, '\'');
    EXPECT_EQ(q, "it''s ''x''");
    // The count takes only the first 3 characters, a'b, and puts a backslash before the quote.
    EXPECT_EQ(fncMakeEscape("a'b'c", 3), "a\\'b");

    std::string n = "abc";
    // ConvertIntegerToString puts the number in front of the text; AddIntegerToString appends it.
    ConvertIntegerToString(-12, n);
    AddIntegerToString(n, 34);
    EXPECT_EQ(n, "-12abc34");
}

TEST(TvTimeHelpers, LocalTimeRecordAndItsTexts)
{
    struct tm t;
    EXPECT_EQ(GetCurrentLocalTime(nullptr), -1);
    ASSERT_EQ(GetCurrentLocalTime(&t), 0);
    EXPECT_GE(t.tm_year, 2020);  // the full year, not years since 1900
    EXPECT_GE(t.tm_mon, 1);
    EXPECT_LE(t.tm_mon, 12);

    struct tm f = {};
    f.tm_year = 2012;
    f.tm_mon = 3;
    f.tm_mday = 4;
    f.tm_hour = 5;
    f.tm_min = 6;
    f.tm_sec = 7;
    EXPECT_EQ(GetLocaltimeString(&f, "YYYY-MM-DD hh:mm:ss"), "2012-03-04 05:06:07");
    EXPECT_EQ(GetLocaltimeString(&f, "YYYY-MM-DD"), "2012-03-04");
    EXPECT_EQ(GetLocaltimeString(&f, "hh:mm:ss"), "05:06:07");
    EXPECT_EQ(GetLocaltimeString(&f, nullptr), "2012/03/04 05:06:07");
    EXPECT_EQ(GetLocaltime(nullptr), -1);
}

TEST(TvLocalAddress, FirstAddressOutsideLoopbackOrFailure)
{
    // RunInNetns returns what the function printed inside a namespace holding the given address,
    // or #skip when no namespace can be made.
    std::string strOut = RunInNetns("192.0.2.77", [] {
        char szBuf[64] = {};
        int rc = tvd::GetLocalHostIP(szBuf, sizeof szBuf);
        printf("%d %s", rc, szBuf);
    });
    if (strOut == "#skip")
        GTEST_SKIP() << "no network namespace";
    EXPECT_EQ(strOut, "0 192.0.2.77");

    strOut = RunInNetns(nullptr, [] {
        char szBuf[64] = {};
        printf("%d [%s]", tvd::GetLocalHostIP(szBuf, sizeof szBuf), szBuf);
    });
    EXPECT_EQ(strOut, "1 []");  // only 127.0.0.1

    strOut = RunInNetns("192.0.2.77", [] {
        char szBuf[8] = {};  // too small for the address: refused, never overrun
        printf("%d [%s]", tvd::GetLocalHostIP(szBuf, sizeof szBuf), szBuf);
    });
    EXPECT_EQ(strOut, "1 []");
}
