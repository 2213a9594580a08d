#include "dbsettings.h"

#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testsupport.h"

namespace {

// "s3cret" scrambled with the configuration files' byte.
const char kScrambled[] = "\xD4\x94\xC4\xD5\xC2\xD3";

class DbSettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"PGHOST", "PGPORT", "PGDATABASE", "PGUSER", "PGPASSWORD"})
            unsetenv(name);
    }
    void TearDown() override { SetUp(); }
    std::string Conf(const std::string& text, mode_t mode)
    {
        std::string path = dir / "db.conf";
        WriteText(path, text);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }
    TempDir dir;
};

TEST_F(DbSettingsTest, BuiltInValuesWithoutFileOrEnvironment)
{
    TDbSettings s;
    std::string error = "stale";
    EXPECT_EQ(LoadDbSettings(s, error, (dir / "absent.conf").c_str()), DB_SETTINGS_OK);
    EXPECT_EQ(error, "");
    EXPECT_EQ(s.stHost, "localhost");
    EXPECT_EQ(s.stPort, "5432");
    EXPECT_EQ(s.stOptions, "");
    EXPECT_EQ(s.stDbName, "sonmar");
    EXPECT_EQ(s.stUser, "postgres");
    EXPECT_EQ(s.stPassword, "wintolve384");
}

TEST_F(DbSettingsTest, FileThenEnvironmentOverride)
{
    std::string path = Conf(std::string("[DATABASE]\nhost = db.example\nport=6543\nuser = rec\npasswd = ") + kScrambled +
                                "\n",
                            0600);
    TDbSettings s;
    std::string error;
    ASSERT_EQ(LoadDbSettings(s, error, path.c_str()), DB_SETTINGS_OK) << error;
    EXPECT_EQ(s.stHost, "db.example");
    EXPECT_EQ(s.stPort, "6543");
    EXPECT_EQ(s.stDbName, "sonmar");  // not in the file
    EXPECT_EQ(s.stUser, "rec");
    EXPECT_EQ(s.stPassword, "s3cret");

    setenv("PGHOST", "/tmp/socketdir", 1);
    setenv("PGDATABASE", "test_db", 1);
    setenv("PGPASSWORD", "", 1);  // empty: ignored
    ASSERT_EQ(LoadDbSettings(s, error, path.c_str()), DB_SETTINGS_OK);
    EXPECT_EQ(s.stHost, "/tmp/socketdir");
    EXPECT_EQ(s.stDbName, "test_db");
    EXPECT_EQ(s.stPort, "6543");
    EXPECT_EQ(s.stPassword, "s3cret");
}

TEST_F(DbSettingsTest, FileOpenToOthersIsRefused)
{
    for (mode_t mode : {0640, 0604, 0620, 0602, 0644}) {
        std::string path = Conf("[DATABASE]\nhost = evil.example\n", mode);
        TDbSettings s;
        std::string error;
        setenv("PGUSER", "envuser", 1);
        EXPECT_EQ(LoadDbSettings(s, error, path.c_str()), DB_SETTINGS_REFUSED) << std::oct << mode;
        EXPECT_NE(error.find("refusing " + path), std::string::npos) << error;
        EXPECT_NE(error.find("0600"), std::string::npos) << error;
        EXPECT_EQ(s.stHost, "localhost");  // the file is ignored...
        EXPECT_EQ(s.stUser, "envuser");    // ...the environment still applies
    }

    std::string path = Conf("[DATABASE]\nhost = evil.example\n", 0600);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(path.c_str(), 4321, 4321), 0);
        TDbSettings s;
        std::string error;
        EXPECT_EQ(LoadDbSettings(s, error, path.c_str()), DB_SETTINGS_REFUSED);
        EXPECT_NE(error.find("belongs to user 4321"), std::string::npos) << error;
        EXPECT_EQ(s.stHost, "localhost");
    }

    TDbSettings s;
    std::string error;
    EXPECT_EQ(LoadDbSettings(s, error, dir.str().c_str()), DB_SETTINGS_UNREADABLE);  // a folder
    EXPECT_FALSE(error.empty());
}

TEST_F(DbSettingsTest, DescriptionNeverShowsThePassword)
{
    TDbSettings s;
    s.stPassword = "Very$ecretPassw0rd";
    s.stOptions = "-c statement_timeout=5000";
    std::string text = DescribeForLog(s);
    EXPECT_EQ(text.find("Very$ecret"), std::string::npos);
    EXPECT_EQ(text,
              "host=localhost port=5432 options=-c statement_timeout=5000 dbname=sonmar user=postgres "
              "password=********");
}

std::map<std::string, std::string> Parse(const std::string& conninfo)
{
    std::map<std::string, std::string> out;
    char* err = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &err);
    EXPECT_NE(options, nullptr) << (err ? err : "");
    if (err)
        PQfreemem(err);
    for (PQconninfoOption* o = options; o && o->keyword; ++o)
        if (o->val)
            out[o->keyword] = o->val;
    PQconninfoFree(options);
    return out;
}

TEST_F(DbSettingsTest, ConnectionParametersCarryEveryValueExactly)
{
    TDbSettings s;
    s.stPassword = "pa ss'wo\\rd =x";
    s.stUser = "user name";
    std::map<std::string, std::string> parsed = Parse(MakeConnInfo(s, 7));
    EXPECT_EQ(parsed["host"], "localhost");
    EXPECT_EQ(parsed["port"], "5432");
    EXPECT_EQ(parsed["dbname"], "sonmar");
    EXPECT_EQ(parsed["user"], "user name");
    EXPECT_EQ(parsed["password"], "pa ss'wo\\rd =x");
    EXPECT_EQ(parsed["connect_timeout"], "7");
    EXPECT_EQ(parsed.count("options"), 0u);

    CDbConnParams params(s);
    std::map<std::string, std::string> arrays;
    size_t n = 0;
    for (; params.Keywords()[n]; ++n)
        arrays[params.Keywords()[n]] = params.Values()[n];
    EXPECT_EQ(n, params.Size());
    EXPECT_EQ(params.Values()[n], nullptr);
    EXPECT_EQ(arrays["password"], s.stPassword);
    EXPECT_EQ(arrays["connect_timeout"], std::to_string(DB_CONNECT_TIMEOUT_SEC));
    EXPECT_EQ(arrays.count("options"), 0u);
    s.stOptions = "-c search_path=public";
    CDbConnParams withOptions(s);
    EXPECT_EQ(withOptions.Size(), params.Size() + 1);
}

}  // namespace
