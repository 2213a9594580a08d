#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "netns_util.h"
#include "testsupport.h"
#include "tvenv.h"
#include "tvlog.h"
#include "tvutil.h"

namespace {

struct SKey {
    const char* pszSection;
    const char* pszKey;
    const char* pszValue;
};

const std::vector<SKey> kComplete = {
    {"DATABASE", "host", "db.example"},
    {"DATABASE", "port", "5432"},
    {"DATABASE", "account", "postgres"},
    {"DATABASE", "password", "se'cret"},
    {"DATABASE", "database", "sonmar"},
    {"BACKUP", "src mount", "/var/REC"},
    {"BACKUP", "dst mount", "/backup"},
    {"MONITOR", "recording process", "ZELK"},
    {"MONITOR", "recording pid", "ZELK.pid"},
    {"MONITOR", "ftp process", "FileRelay"},
    {"MONITOR", "ftp pid", "FileRelay.pid"},
    {"MONITOR", "recording check", "10"},
    {"MONITOR", "ftp check", "20"},
    {"MONITOR", "system check", "30"},
};

// The complete configuration without one key or section, and with some values replaced.
std::string ConfText(const std::string& strDrop, const std::map<std::string, std::string>& tValues = {})
{
    std::string strText, strSection;
    for (const auto& k : kComplete) {
        if (strDrop == k.pszSection)
            continue;
        if (strSection != k.pszSection) {
            strSection = k.pszSection;
            strText += "[" + strSection + "]\n";
        }
        if (strDrop == k.pszKey)
            continue;
        auto it = tValues.find(k.pszKey);
        strText += std::string(k.pszKey) + " = " + (it != tValues.end() ? it->second : k.pszValue) + "\n";
    }
    return strText;
}

// Loads in a namespace whose only outside address is 192.0.2.77; the printed reason, then
// "#rc=" and the result.
std::string Load(const TempDir& dir, const std::string& strConf, const char* pszDbInfo = nullptr,
                 const char* pszAddress = "192.0.2.77")
{
    WriteText(dir / "tvdaemon.conf", strConf);
    std::filesystem::remove(dir / "DB_INFO.ini");
    if (pszDbInfo)
        WriteText(dir / "DB_INFO.ini", pszDbInfo);
    std::string strConfFile = dir / "tvdaemon.conf", strDbInfo = dir / "DB_INFO.ini";
    return RunInNetns(pszAddress, [&] {
        int rc = LoadEnvironmentFrom(strConfFile.c_str(), strDbInfo.c_str());
        const SVariables& v = *GetEnvVariables();
        printf("#rc=%d", rc);
        if (rc == 0)
            printf(" ip=%s multi=%u sys=%s dbip=%s pw=%s checks=%u/%u/%u", v.strLocalIP.c_str(), v.nMultiUse,
                   v.strSysID.c_str(), v.strMultiHostname.c_str(), v.strPassword.c_str(), v.nRecordingCheck,
                   v.nCTICheck, v.nSystemCheck);
    });
}

}  // namespace

TEST(TvLoadEnvironment, EachMissingSettingGivesItsMessageAndFails)
{
    TempDir dir;
    struct Case {
        const char* pszDrop;
        const char* pszMessage;
    } tCases[] = {
        {"DATABASE", "\nno [server] section in configuration"},
        {"host", "\nno host in configuration"},
        {"port", "\nno port in configuration"},
        {"account", "\nno account in configuration"},
        {"password", "\nno passwd in configuration"},
        {"database", "\nno database in configuration"},
        {"BACKUP", "\nno [server] section in configuration"},
        {"src mount", "\nno source mount location in configuration"},
        {"dst mount", "\nno destination mount location in configuration"},
        {"MONITOR", "\nno [MONITOR] section in configuration"},
        {"recording process", "\nno recording process in configuration"},
        {"recording pid", "\nno recording pid in configuration"},
        {"ftp process", "\nno cti process in configuration"},
        {"ftp pid", "\nno cti pid in configuration"},
        {"recording check", "\nno recording checking duration in configuration"},
        {"ftp check", "\nno cti checking duration in configuration"},
        {"system check", "\nno system checking duration in configuration"},
    };
    std::string strOut = Load(dir, ConfText(""));
    if (strOut == "#skip")
        GTEST_SKIP() << "no network namespace";
    EXPECT_EQ(strOut, "#rc=0 ip=192.0.2.77 multi=0 sys= dbip= pw=se'cret checks=10/20/30");

    for (const auto& c : tCases)
        EXPECT_EQ(Load(dir, ConfText(c.pszDrop)), std::string(c.pszMessage) + "#rc=-1") << c.pszDrop;

    // A missing file fails at the first section; "passwd" is not the password key.
    std::filesystem::remove(dir / "tvdaemon.conf");
    std::string strConfFile = dir / "tvdaemon.conf", strDbInfo = dir / "DB_INFO.ini";
    EXPECT_EQ(RunInNetns("192.0.2.77", [&] { printf("#rc=%d", LoadEnvironmentFrom(strConfFile.c_str(), strDbInfo.c_str())); }),
              "\nno [server] section in configuration#rc=-1");
    std::string strPasswd = ConfText("password");
    strPasswd.insert(strPasswd.find("database ="), "passwd = plain\n");
    EXPECT_EQ(Load(dir, strPasswd), "\nno passwd in configuration#rc=-1");
}

TEST(TvLoadEnvironment, IntervalsBelowThreeSecondsAreRefused)
{
    TempDir dir;
    const char* pszSystem = "\nsystem checking duration error in configuration. min = 3 sconds.#rc=-1";
    struct Case {
        const char* pszKey;
        const char* pszValue;
        std::string strExpected;
    } tCases[] = {
        {"system check", "2", pszSystem},
        {"system check", "0", pszSystem},
        {"system check", "-5", pszSystem},
        {"system check", "abc", pszSystem},
        {"system check", "3", "checks=10/20/3"},
        {"system check", "45s", "checks=10/20/45"},
        {"system check", "99999999999", "checks=10/20/4294967295"},
        {"recording check", "1", "\nrecording checking duration error in configuration. min = 3 sconds.#rc=-1"},
        {"ftp check", "2", "\ncti checking duration error in configuration. min = 3 sconds.#rc=-1"},
    };
    for (const auto& c : tCases) {
        std::string strOut = Load(dir, ConfText("", {{c.pszKey, c.pszValue}}));
        if (strOut == "#skip")
            GTEST_SKIP() << "no network namespace";
        if (c.strExpected.rfind("checks=", 0) == 0)
            EXPECT_NE(strOut.find(c.strExpected), std::string::npos) << c.pszKey << "=" << c.pszValue << ": " << strOut;
        else
            EXPECT_EQ(strOut, c.strExpected) << c.pszKey << "=" << c.pszValue;
    }
}

TEST(TvLoadEnvironment, OwnAddressMissingFailsBeforeTheIntervals)
{
    TempDir dir;
    std::string strOut = Load(dir, ConfText("system check"), nullptr, nullptr);
    if (strOut == "#skip")
        GTEST_SKIP() << "no network namespace";
    EXPECT_EQ(strOut, "\nlocalhost address error#rc=-1");
}

TEST(TvLoadEnvironment, DbInfoChoosesTheEventDatabase)
{
    TempDir dir;
    struct Case {
        const char* pszDbInfo;
        std::string strExpected;
    } tCases[] = {
        {nullptr, "#rc=0 ip=192.0.2.77 multi=0 sys= dbip="},
        {"[INFO]\nSYS_ID = 0001\nDB_IP = 192.0.2.20\n", "#rc=0 ip=192.0.2.77 multi=1 sys=0001 dbip=192.0.2.20"},
        {"[INFO]\nDB_IP = 192.0.2.20\n", "#rc=0 ip=192.0.2.77 multi=1 sys= dbip=192.0.2.20"},
        {"[INFO]\nSYS_ID = 0001\n", "\nno host in configuration#rc=0 ip=192.0.2.77 multi=0 sys=0001 dbip="},
        {"[OTHER]\nDB_IP = 192.0.2.20\n", "#rc=0 ip=192.0.2.77 multi=0 sys= dbip="},
    };
    for (const auto& c : tCases) {
        std::string strOut = Load(dir, ConfText(""), c.pszDbInfo);
        if (strOut == "#skip")
            GTEST_SKIP() << "no network namespace";
        EXPECT_EQ(strOut.substr(0, c.strExpected.size()), c.strExpected) << (c.pszDbInfo ? c.pszDbInfo : "none");
    }
}

TEST(TvFaultCodes, FirstLinePerTargetWinsAndBlanksAreTrimmed)
{
    TempDir dir;
    WriteText(dir / "faultcode.conf",
              "MONITOR = 7300\n"
              " \tSCHEDULER=7100 \r\n"
              "MONITOR=9999\n"
              "a line without the sign\n"
              "EXECUTER =  72 00 \t\r\n"
              "LISTENER=7400=x\n");
    m_tFaultCode = {{"OLD", "1"}};
    MakeFaultCodeFrom((dir / "faultcode.conf").c_str());
    std::map<std::string, std::string> tExpected = {
        {"MONITOR", "7300"}, {"SCHEDULER", "7100"}, {"EXECUTER", "72 00"}, {"LISTENER", "7400=x"}};
    EXPECT_EQ(m_tFaultCode, tExpected);

    // Without the file the map keeps what it holds.
    MakeFaultCodeFrom((dir / "missing.conf").c_str());
    EXPECT_EQ(m_tFaultCode, tExpected);
    m_tFaultCode.clear();
}

class TvLogFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_tFaultCode.clear();
        m_uVariables = SVariables();
        m_strPrefix = m_dir / "log";
    }
    void TearDown() override
    {
        m_tFaultCode.clear();
        m_uVariables = SVariables();
    }
    std::string FallbackName() const
    {
        struct tm t;
        GetCurrentLocalTime(&t);
        return "log" + FormatString("%04d%02d%02d.txt", t.tm_year, t.tm_mon, t.tm_mday);
    }

    TempDir m_dir;
    std::string m_strPrefix;
};

TEST_F(TvLogFileTest, WithoutFaultCodesOnlyPrints)
{
    m_uVariables.strHostname = "/nonexistent";
    testing::internal::CaptureStdout();
    EXPECT_EQ(LogFile(m_strPrefix.c_str(), "MONITOR", "Monitor started"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "tvdaemon: [MONITOR] [Monitor started]\n");
    EXPECT_FALSE(std::filesystem::exists(m_dir / FallbackName()));
}

TEST_F(TvLogFileTest, WithoutHostNoRowAndNoFile)
{
    m_tFaultCode = {{"TVMANAGER", "7900"}};
    testing::internal::CaptureStdout();
    EXPECT_EQ(LogFile(m_strPrefix.c_str(), "TVMANAGER", "tvdaemon is stopped"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "tvdaemon: [TVMANAGER] [tvdaemon is stopped]\n");
    EXPECT_FALSE(std::filesystem::exists(m_dir / FallbackName()));
}

TEST_F(TvLogFileTest, UnreachableDatabaseAppendsTheStatementWithQuotesDoubled)
{
    m_tFaultCode = {{"MONITOR", "7300"}};
    m_uVariables.strHostname = m_dir / "nosocket";  // a socket folder nobody serves
    m_uVariables.strPort = "5432";
    testing::internal::CaptureStdout();
    EXPECT_EQ(LogFile(m_strPrefix.c_str(), "MONITOR", "it's down"), -1);
    EXPECT_EQ(LogFile(m_strPrefix.c_str(), "NEWTARGET", "second", "77'1"), -1);
    testing::internal::GetCapturedStdout();

    std::string strFile = ReadText(m_dir / FallbackName());
    EXPECT_NE(strFile.find("insert into sm_log_info (r_log_date, r_log_time, r_log_type, r_log_contents) values ('"),
              std::string::npos)
        << strFile;
    EXPECT_NE(strFile.find("', '7300', '[MONITOR] it''s down')\n"), std::string::npos) << strFile;
    EXPECT_NE(strFile.find("', '77''1', '[NEWTARGET] second')\n"), std::string::npos) << strFile;
    // An unknown target joins the map with an empty code.
    ASSERT_EQ(m_tFaultCode.count("NEWTARGET"), 0u);  // the code argument was given
    testing::internal::CaptureStdout();
    LogFile(m_strPrefix.c_str(), "OTHER", "x");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(m_tFaultCode.at("OTHER"), "");

    // Multi-database mode: the row names the system and goes to DB_IP.
    m_uVariables.nMultiUse = 1;
    m_uVariables.strSysID = "S'1";
    m_uVariables.strMultiHostname = m_dir / "nosocket2";
    testing::internal::CaptureStdout();
    EXPECT_EQ(LogFile(m_strPrefix.c_str(), "MONITOR", "multi"), -1);
    testing::internal::GetCapturedStdout();
    strFile = ReadText(m_dir / FallbackName());
    EXPECT_NE(strFile.find("insert into sm_log_info (r_sys_id, r_log_date, r_log_time, r_log_type, r_log_contents) "
                           "values ('S''1', '"),
              std::string::npos)
        << strFile;
}

TEST_F(TvLogFileTest, FallbackThatCannotBeOpenedIsReported)
{
    m_tFaultCode = {{"MONITOR", "7300"}};
    m_uVariables.strHostname = m_dir / "nosocket";
    std::string strPrefix = m_dir / "missing/dir/log";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    LogFile(strPrefix.c_str(), "MONITOR", "x");
    testing::internal::GetCapturedStdout();
    std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_NE(strErr.find("[MONITOR] log file <" + strPrefix), std::string::npos) << strErr;
    EXPECT_NE(strErr.find(".txt> open error\n"), std::string::npos) << strErr;
}

TEST(TvFallbackFileName, RelativePrefixesGoToTheLogFolder)
{
    struct tm t = {};
    t.tm_year = 2024;
    t.tm_mon = 2;
    t.tm_mday = 9;
    EXPECT_EQ(MakeFallbackFileName("/usr/talvero/log/log", t), "/usr/talvero/log/log20240209.txt");
    EXPECT_EQ(MakeFallbackFileName("LISTENER", t), "/usr/talvero/log/LISTENER20240209.txt");
    EXPECT_EQ(MakeFallbackFileName("", t), "/usr/talvero/log/20240209.txt");
}
