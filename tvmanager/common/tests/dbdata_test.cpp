#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dbdata.h"
#include "dbdatatype.h"
#include "tvpostgres.h"

TEST(TvDBData, SetDataCopiesBoundedAndAlwaysTerminates)
{
    unsigned char szBuf[8];
    memset(szBuf, 'Z', sizeof szBuf);
    CDBData d(0, 0, nullptr);
    EXPECT_EQ(d.SetBuffer(nullptr, 8), -1);
    EXPECT_EQ(d.SetBuffer(szBuf, 0), -1);
    ASSERT_EQ(d.SetBuffer(szBuf, sizeof szBuf), 0);
    EXPECT_EQ(d.SetData("abc", 3), -1);  // no type code yet
    d.SetFieldType(DTVARCHAR);

    struct Case {
        const char* pszIn;
        int nLen;
        int nResult;
        const char* pszStored;
    } tCases[] = {
        {"abc", 3, 3, "abc"},
        {"", 0, 0, ""},
        {"1234567", 7, 7, "1234567"},
        {"123456789", 9, 7, "1234567"},  // cut to the buffer, never past it
    };
    for (const auto& c : tCases) {
        EXPECT_EQ(d.SetData(c.pszIn, c.nLen), c.nResult) << c.pszIn;
        EXPECT_STREQ(static_cast<char*>(d), c.pszStored) << c.pszIn;
        EXPECT_EQ(d.GetFieldLength(), c.nResult);
    }
    EXPECT_EQ(d.SetData(nullptr, 1), -1);

    d.ResetData();
    EXPECT_EQ(d.GetFieldType(), 0);
    EXPECT_EQ(d.GetFieldLength(), 0);
    for (unsigned char c : szBuf)
        EXPECT_EQ(c, 0);
}

TEST(TvDBData, MakeIntegerReadsPlainDigits)
{
    unsigned char szBuf[64];
    CDBData d(DTVARCHAR, sizeof szBuf, szBuf);
    struct Case {
        const char* pszText;
        int nValue;
    } tCases[] = {{"70", 70}, {"070", 70}, {"", 0}, {"7", 7}, {"123456", 123456}};
    for (const auto& c : tCases) {
        d.SetData(c.pszText, static_cast<int>(strlen(c.pszText)));
        EXPECT_EQ(d.MakeInteger(), c.nValue) << c.pszText;
        EXPECT_EQ(static_cast<int>(d), c.nValue);
    }
    // A long text wraps instead of overflowing.
    d.SetData("99999999999999999999", 20);
    (void)d.MakeInteger();
}

TEST(TvDBData, BindKindsAndQueryLiterals)
{
    unsigned char szBuf[64];
    CDBData d(0, sizeof szBuf, szBuf);
    struct Kind {
        int nType;
        int nSize;
        int nKind;
    } tKinds[] = {
        {DTCHAR, 0, CHARBIND},          {DTVARCHAR, 5, NTBSTRINGBIND}, {DTTEXT, 1, CHARBIND},
        {DTDATETIMN, 0, NTBSTRINGBIND}, {DTINT1, 0, TINYBIND},         {DTINT2, 0, SMALLBIND},
        {DTINT4, 0, INTBIND},           {DTFLT4, 0, FLT4BIND},         {DTFLT8, 0, FLT8BIND},
        {DTDATETIME, 0, DATETIMEBIND},  {DTBIT, 0, BITBIND},           {DTDATETIME4, 0, SMALLDATETIMEBIND},
        {DTBINARY, 0, BINARYBIND},      {DTNUMERIC, 0, NUMERICBIND},   {DTDECIMAL, 0, DECIMALBIND},
        {DTINT8, 0, -1},                {25, 0, -1},
    };
    for (const auto& k : tKinds) {
        d.SetFieldType(k.nType).SetFieldSize(k.nSize);
        EXPECT_EQ(d.ConvertBindType(), k.nKind) << k.nType;
    }

    struct Literal {
        int nType;
        int nSize;
        const char* pszText;
        const char* pszLiteral;
    } tLiterals[] = {
        {DTVARCHAR, 0, "it's", "'it''s'"},
        {DTDATETIME, 0, "2012", "'2012'"},
        {DTINT4, 0, "42", "42"},
        {DTFLT8, 4, "3.1400001", "3.14"},
        {DTFLT8, 20, "3.1400001", "3.1400001"},
        {DTFLT8, 2, "300", "300"},
        {25, 0, "x'y", "x'y"},
    };
    for (const auto& l : tLiterals) {
        d.SetFieldType(l.nType).SetFieldSize(l.nSize);
        d.SetData(l.pszText, static_cast<int>(strlen(l.pszText)));
        EXPECT_EQ(d.GetQueryData(), l.pszLiteral) << l.pszText;
    }
    d.SetNull();
    EXPECT_EQ(d.GetQueryData(), "NULL");
    d.ResetNull();

    d.SetFieldType(DTVARCHAR);
    d.SetData("ab|cd", 5);
    EXPECT_EQ(d.RemoveWith('|'), 0);
    EXPECT_STREQ(static_cast<char*>(d), "ab");
    EXPECT_EQ(d.RemoveWith('|'), -1);

    d.SetFieldSize(3);
    EXPECT_EQ(d.SetFieldLen(10), 3);
    EXPECT_EQ(d.SetFieldLen(1), 1);

    MakePostgresTypeInformation();
    EXPECT_EQ(gdbPostgresType.size(), 23u);
    EXPECT_EQ(gdbPostgresType.at(DTVARCHAR), "DTCHAR");
    EXPECT_EQ(gdbPostgresType.at(DTDATETIMN), "DTDATETIMN");
}

TEST(TvDAPostgres, BindingAndStateWithoutAServer)
{
    CDAPostgres db;
    unsigned char szBuf[2][16];
    CDBData a(0, 16, szBuf[0]), b(0, 16, szBuf[1]);
    EXPECT_EQ(db.IsConnected(), DB_NOT_CONNECTED);
    EXPECT_EQ(db.AddField(0, &a), 0);
    EXPECT_EQ(db.AddField(0, &b), -1);  // position taken
    EXPECT_EQ(db.AddField(1, nullptr), -1);
    EXPECT_EQ(db.AddHeader(3, &b), 3);
    EXPECT_EQ(db.GetField(0), &a);
    EXPECT_EQ(db.GetHeader(1), nullptr);
    EXPECT_EQ(db.ResetHeader(1), -1);
    EXPECT_EQ(db.FindHeader(""), -1);
    EXPECT_EQ(db.ExecQuery("select 1"), DB_QUERY_FAILED);
    EXPECT_STREQ(db.PrintError(), "PGRES_FATAL_ERROR in Executing Query");
    EXPECT_EQ(db.GetNextRow(), DB_NO_MORE_ROWS);
}

TEST(TvDAPostgres, ConnectToAServerThatNeverAnswersTimesOut)
{
    // The kernel completes the handshake from the backlog; nothing ever answers.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    ASSERT_EQ(listen(s, 4), 0);
    socklen_t len = sizeof sin;
    getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len);

    CDAPostgres db;
    db.SetDBLogin("127.0.0.1", std::to_string(ntohs(sin.sin_port)), "postgres", "x", "sonmar", "", "");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(db.Connect(), DB_NOT_CONNECTED);
    auto dt = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(dt, std::chrono::seconds(DB_CONNECT_TIMEOUT_SECONDS + 3));
    EXPECT_GE(dt, std::chrono::seconds(DB_CONNECT_TIMEOUT_SECONDS - 1));
    EXPECT_NE(std::string(db.PrintError()).find("timeout"), std::string::npos) << db.PrintError();
    EXPECT_EQ(db.IsConnected(), DB_NOT_CONNECTED);
    close(s);
}
