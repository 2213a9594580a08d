// The database layer and LogFile against a real server (see with_cluster.sh).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "dbdata.h"
#include "testsupport.h"
#include "tvenv.h"
#include "tvlog.h"
#include "tvpostgres.h"
#include "tvutil.h"

namespace {

// Returns the variable's value, or pszDefault when it is unset; a variable set to an empty text
// gives the empty text, so SetUp skips both when PGHOST is unset and when it is empty.
std::string Env(const char* pszName, const char* pszDefault = "")
{
    const char* p = getenv(pszName);
    return p ? p : pszDefault;
}

// The callers' pattern: 20 header and 20 value objects over 4096-byte buffers.
struct SBound {
    unsigned char szHeader[20][4096];
    unsigned char szField[20][4096];
    CDBData uHeader[20];
    CDBData uField[20];

    // Gives each slot its own 4096-byte buffer and registers slot n as header and value of column
    // n, so column names land in uHeader after ExecQuery and each GetNextRow fills uField; the
    // object must outlive the reads into it.
    explicit SBound(CDAPostgres& db)
    {
        for (int n = 0; n < 20; ++n) {
            EXPECT_EQ(uHeader[n].SetBuffer(szHeader[n], 4096), 0);
            EXPECT_EQ(uField[n].SetBuffer(szField[n], 4096), 0);
            db.AddHeader(n, &uHeader[n]);
            db.AddField(n, &uField[n]);
        }
    }
    // Copies the value out through CDBData's char* conversion, so it stops at the first zero byte.
    std::string Field(int n) const { return static_cast<char*>(uField[n]); }
};

class TvPgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (Env("PGHOST").empty())
            GTEST_SKIP() << "run through with_cluster.sh";
        // Login only stores the settings; Connect opens the session, and ASSERT ends the test with
        // the server's message when it fails.
        Login(m_db);
        ASSERT_EQ(m_db.Connect(), DB_SUCCESS) << m_db.PrintError();
    }
    // The default is taken at each call, from PGDATABASE or else sonmar; ConnectionStates passes
    // another name to force a failed login.
    static void Login(CDAPostgres& db, const std::string& strDatabase = Env("PGDATABASE", "sonmar"))
    {
        db.SetDBLogin(Env("PGHOST"), Env("PGPORT", "5432"), Env("PGUSER", "postgres"), "unused", strDatabase, "", "");
    }

    CDAPostgres m_db;
};

}  // namespace

TEST_F(TvPgTest, ConnectionStates)
{
    CDAPostgres db;
    EXPECT_EQ(db.IsConnected(), DB_NOT_CONNECTED);
    Login(db);
    EXPECT_EQ(db.Connect(), DB_SUCCESS);
    EXPECT_EQ(db.IsConnected(), DB_SUCCESS);
    db.Disconnect();
    EXPECT_EQ(db.IsConnected(), DB_NOT_CONNECTED);

    CDAPostgres bad;
    Login(bad, "no_such_database");
    // A failed login returns DB_NOT_CONNECTED, leaves a message naming the database, and the
    // object stays unconnected.
    EXPECT_EQ(bad.Connect(), DB_NOT_CONNECTED);
    EXPECT_NE(std::string(bad.PrintError()).find("no_such_database"), std::string::npos) << bad.PrintError();
    EXPECT_EQ(bad.IsConnected(), DB_NOT_CONNECTED);
}

TEST_F(TvPgTest, RowsReachTheBoundObjects)
{
    SBound b(m_db);
    ASSERT_EQ(m_db.ExecQuery("create temp table t (a text, b text, c text, n int)"), DB_SUCCESS);
    ASSERT_EQ(m_db.ExecQuery("insert into t values ('1', 'x', 'full', 70), ('2', 'y', '', 7), ('3', 'z', null, null)"),
              DB_SUCCESS);
    // The alias, not the column name, fills header slot 2, and FindHeader gives a header's index,
    // or -1 for an unknown name.
    ASSERT_EQ(m_db.ExecQuery("select a, b, c as third, n from t order by a"), DB_SUCCESS);
    EXPECT_EQ(m_db.GetColumnCount(), 4);
    EXPECT_STREQ(static_cast<char*>(b.uHeader[2]), "third");
    EXPECT_EQ(m_db.FindHeader("third"), 2);
    EXPECT_EQ(m_db.FindHeader("nope"), -1);

    std::vector<std::string> tRows;
    while (m_db.GetNextRow() != DB_NO_MORE_ROWS)
        tRows.push_back(b.Field(0) + "|" + b.Field(1) + "|" + b.Field(2) + "|" + std::to_string(b.uField[3].MakeInteger()));
    // An empty or NULL third column leaves an empty text whatever the row before held.
    EXPECT_EQ(tRows, (std::vector<std::string>{"1|x|full|70", "2|y||7", "3|z||0"}));
    // GetRowCount gives the size of the whole result, reading past the end keeps returning
    // DB_NO_MORE_ROWS, and ClearResult takes the count back to 0.
    EXPECT_EQ(m_db.GetRowCount(), 3);
    EXPECT_EQ(m_db.GetNextRow(), DB_NO_MORE_ROWS);
    m_db.ClearResult();
    EXPECT_EQ(m_db.GetRowCount(), 0);
}

TEST_F(TvPgTest, EmptyResultsCommandsAndFailures)
{
    SBound b(m_db);
    // Needs the table sm_log_info in the test database; a query that matches nothing still reports
    // its two columns and ends at the first GetNextRow.
    ASSERT_EQ(m_db.ExecQuery("select r_log_date, r_log_time from sm_log_info where false"), DB_SUCCESS);
    EXPECT_EQ(m_db.GetColumnCount(), 2);
    EXPECT_EQ(m_db.GetNextRow(), DB_NO_MORE_ROWS);
    EXPECT_EQ(m_db.GetRowCount(), 0);

    EXPECT_EQ(m_db.ExecQuery("update sm_log_info set r_log_type = 'x' where false"), DB_SUCCESS);

    EXPECT_EQ(m_db.ExecQuery("select * from no_such_table"), DB_QUERY_FAILED);
    // The text is fixed and holds the libpq status name, not the server's own message.
    EXPECT_STREQ(m_db.PrintError(), "PGRES_FATAL_ERROR in Executing Query");
    EXPECT_EQ(m_db.ExecQuery(""), DB_QUERY_FAILED);  // empty query
    EXPECT_EQ(m_db.ExecQuery("select 1"), DB_SUCCESS);  // the connection survives

    // A value longer than the caller's buffer is cut at 4095 bytes.
    ASSERT_EQ(m_db.ExecQuery("select repeat('x', 5000)"), DB_SUCCESS);
    ASSERT_EQ(m_db.GetNextRow(), DB_SUCCESS);
    // 4095 is the 4096-byte buffer less one byte for the terminating zero that Field reads up to.
    EXPECT_EQ(b.Field(0), std::string(4095, 'x'));

    // Values from outside go as parameters.
    ASSERT_EQ(m_db.ExecParams("select $1::text || $2::text", {"it's ", "'quoted'"}), DB_SUCCESS);
    // ExecParams sent each value apart from the statement text, so the quotes reached the server
    // untouched and come back joined.
    ASSERT_EQ(m_db.GetNextRow(), DB_SUCCESS);
    EXPECT_EQ(b.Field(0), "it's 'quoted'");
}

namespace {

class TvLogFilePg : public TvPgTest {
protected:
    void SetUp() override
    {
        TvPgTest::SetUp();
        // GTEST_SKIP in the base SetUp only leaves that function, so the skip must be checked here
        // before the database is touched.
        if (IsSkipped())
            return;
        // Targets listed here get their code written as r_log_type when the caller passes none;
        // UNKNOWN is absent and gets an empty type.
        m_tFaultCode = {{"MONITOR", "7300"}, {"TVDAEMON", "7000"}};
        // m_uVariables is the process-wide settings record that LogFile reads, filled from the
        // same environment as the fixture's own login.
        m_uVariables = SVariables();
        m_uVariables.strHostname = Env("PGHOST");
        m_uVariables.strPort = Env("PGPORT", "5432");
        m_uVariables.strAccount = Env("PGUSER", "postgres");
        m_uVariables.strPassword = "unused";
        m_uVariables.strDatabase = Env("PGDATABASE", "sonmar");
        // Empties the table so Rows sees only this test's entries.
        m_db.ExecQuery("delete from sm_log_info");
        m_strPrefix = m_dir / "log";
    }
    void TearDown() override
    {
        // Both are globals, so they are reset for the tests that follow.
        m_tFaultCode.clear();
        m_uVariables = SVariables();
    }
    // sys id | type | contents of every row, in insert order
    std::vector<std::string> Rows()
    {
        SBound b(m_db);
        std::vector<std::string> tRows;
        // coalesce shows a NULL r_sys_id as '-'; ctid, the row's physical place, gives the order
        // of the inserts into this table emptied at SetUp.
        if (m_db.ExecQuery("select coalesce(r_sys_id, '-'), r_log_type, r_log_contents, r_log_date, r_log_time "
                           "from sm_log_info order by ctid") != DB_SUCCESS)
            return tRows;
        while (m_db.GetNextRow() == DB_SUCCESS) {
            // Date and time are checked only by their lengths, 8 and 6 characters.
            EXPECT_EQ(b.Field(3).size(), 8u);
            EXPECT_EQ(b.Field(4).size(), 6u);
            tRows.push_back(b.Field(0) + "|" + b.Field(1) + "|" + b.Field(2));
        }
        return tRows;
    }
    int Log(const char* pszTarget, const char* pszMessage, const char* pszCode = nullptr)
    {
        // LogFile's console output is captured and dropped so it does not mix with the test
        // report.
        testing::internal::CaptureStdout();
        int rc = LogFile(m_strPrefix.c_str(), pszTarget, pszMessage, pszCode);
        testing::internal::GetCapturedStdout();
        return rc;
    }

    TempDir m_dir;
    std::string m_strPrefix;
};

}  // namespace

TEST_F(TvLogFilePg, QuotesAndCodesAreStoredAsGiven)
{
    // The quotes and the SQL-like tail must come back as plain text in r_log_contents, after the
    // target in brackets.
    EXPECT_EQ(Log("MONITOR", "it's a 'quoted' message; drop table sm_log_info; --"), 0);
    EXPECT_EQ(Log("TVDAEMON", "coded", "7'1"), 0);
    EXPECT_EQ(Log("UNKNOWN", "no code"), 0);
    // With nMultiUse set the row carries strSysID as r_sys_id; strMultiHostname names the same
    // server, so Rows still finds the row.
    m_uVariables.nMultiUse = 1;
    m_uVariables.strSysID = "S'01";
    m_uVariables.strMultiHostname = Env("PGHOST");
    EXPECT_EQ(Log("MONITOR", "multi"), 0);
    EXPECT_EQ(Rows(), (std::vector<std::string>{
                          "-|7300|[MONITOR] it's a 'quoted' message; drop table sm_log_info; --",
                          "-|7'1|[TVDAEMON] coded",
                          "-||[UNKNOWN] no code",
                          "S'01|7300|[MONITOR] multi",
                      }));
    EXPECT_TRUE(std::filesystem::is_empty(m_dir.path()));  // no fall-back file
}

TEST_F(TvLogFilePg, FallbackLineReplaysToTheSameRow)
{
    // In a child, whose connections are its own and opened afresh against a dead host.
    fflush(nullptr);
    // Flushing first keeps output buffered in the parent from being written again by the child,
    // and settings changed in the child never reach the parent. Both hosts are a path that libpq
    // takes as a socket directory that does not exist, so each LogFile returns -1 and leaves its
    // statement in the fall-back file; _exit skips the parent's test cleanup.
    pid_t nPid = fork();
    if (nPid == 0) {
        m_uVariables.strHostname = m_dir / "nosocket";
        int rc1 = LogFile(m_strPrefix.c_str(), "MONITOR", "it's kept");
        m_uVariables.nMultiUse = 1;
        m_uVariables.strSysID = "S'02";
        m_uVariables.strMultiHostname = m_dir / "nosocket";
        int rc2 = LogFile(m_strPrefix.c_str(), "MONITOR", "multi 'kept'");
        fflush(stdout);
        _exit(rc1 == -1 && rc2 == -1 ? 0 : 1);
    }
    int nStatus = 0;
    waitpid(nPid, &nStatus, 0);
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);

    struct tm t;
    GetCurrentLocalTime(&t);
    // The fall-back file is the prefix plus the local date as YYYYMMDD and .txt;
    // GetCurrentLocalTime already gives the full year and a month from 1, so the fields go in
    // unchanged.
    std::string strFile = ReadText(m_dir / ("log" + FormatString("%04d%02d%02d.txt", t.tm_year, t.tm_mon, t.tm_mday)));
    size_t nPos = 0;
    int nLines = 0;
    // Each line is one complete statement; running them here must give the same rows a reachable
    // server would have stored, quotes included.
    while ((nPos = strFile.find('\n')) != std::string::npos) {
        EXPECT_EQ(m_db.ExecQuery(strFile.substr(0, nPos)), DB_SUCCESS) << strFile.substr(0, nPos);
        strFile.erase(0, nPos + 1);
        ++nLines;
    }
    EXPECT_EQ(nLines, 2);
    EXPECT_EQ(Rows(), (std::vector<std::string>{"-|7300|[MONITOR] it's kept", "S'02|7300|[MONITOR] multi 'kept'"}));
}

TEST_F(TvLogFilePg, ForkedChildOpensItsOwnConnection)
{
    ASSERT_EQ(Log("MONITOR", "parent before"), 0);
    fflush(nullptr);
    pid_t nPid = fork();
    // The child logs after the parent already has; exit status 0 means LogFile returned 0 there.
    if (nPid == 0) {
        int rc = LogFile(m_strPrefix.c_str(), "MONITOR", "child");
        fflush(stdout);
        _exit(rc == 0 ? 0 : 1);
    }
    int nStatus = 0;
    waitpid(nPid, &nStatus, 0);
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
    // The parent's session was not disturbed by the child.
    EXPECT_EQ(Log("MONITOR", "parent after"), 0);
    // The three rows in this order show the child's insert landed between the parent's two.
    EXPECT_EQ(Rows(), (std::vector<std::string>{"-|7300|[MONITOR] parent before", "-|7300|[MONITOR] child",
                                                "-|7300|[MONITOR] parent after"}));
}
