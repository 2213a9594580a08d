// Settings as the configuration reads them from its rows: defaults for missing keys, NULL
// (read as one blank) and empty values, only a whole "Y" or "y" switching on, the log folder
// and retention rules, the keep-alive switch, the own system row and the SIP accounts.
#include <gtest/gtest.h>

#include "test_util.h"

namespace {

// The six on/off switches of GConfig that the group rows set, in the order Read fills them, so a
// case can give its expectation as one brace list.
struct Switches {
    int announce, expire, displayname, rvlog, alivelog, trace;
};

Switches Read()
{
    return {GConfig.nAnnounceRecordIs, GConfig.nSipExpireThreadIs, GConfig.nSipDisplayNameToCoIs,
            GConfig.nRvSipLogIs,       GConfig.nAliveCheckLogIs,   GConfig.nTraceLogIs};
}

// Each case starts from a reset core and the default configuration, applies its rows, then checks
// the six switches and the three texts. The empty case fixes the defaults: only the expire and
// trace switches are on.
TEST(ZelkConfigTest, ZelkGroupRows)
{
    struct Case {
        const char* name;
        TDbRows rows;
        Switches expect;
        const char* pattern;
        const char* sox;
        const char* version;
    } cases[] = {
        {"no rows: every default", {}, {0, 1, 0, 0, 0, 1}, " ", "-e gsm-full-rate", ""},
        {"Y and y switch on",
         {{"ANNOUNCE_RECORDING_YN", "Y"}, {"SIP_DISPLAYNAME_TO_CO_YN", "y"}, {"RV_SIP_LOG_YN", "Y"},
          {"ALIVE_CHECK_LOG_YN", "y"}},
         {1, 1, 1, 1, 1, 1}, " ", "-e gsm-full-rate", ""},
        {"YES, yes, N, 1 and a blank (NULL) switch off",
         {{"ANNOUNCE_RECORDING_YN", "YES"}, {"TRACE_LOG_YN", "yes"}, {"SIP_EXPIRE_THREAD_YN", "N"},
          {"RV_SIP_LOG_YN", "1"}, {"ALIVE_CHECK_LOG_YN", " "}},
         {0, 0, 0, 0, 0, 0}, " ", "-e gsm-full-rate", ""},
        {"empty values switch the default-on switches off",
         {{"SIP_EXPIRE_THREAD_YN", ""}, {"TRACE_LOG_YN", ""}}, {0, 0, 0, 0, 0, 0}, " ", "-e gsm-full-rate", ""},
        {"a later row overrides an earlier one",
         {{"TRACE_LOG_YN", "N"}, {"TRACE_LOG_YN", "y"}, {"ANNOUNCE_RECORDING_YN", "Y"}, {"ANNOUNCE_RECORDING_YN", "n"}},
         {0, 1, 0, 0, 0, 1}, " ", "-e gsm-full-rate", ""},
        {"texts are copied as they are; empty texts keep the default",
         {{"FILENAME_PATTERN", "B"}, {"SOX_OPTION", "-e u-law"}, {"ZELK_VERSION", "1.0.0"}},
         {0, 1, 0, 0, 0, 1}, "B", "-e u-law", "1.0.0"},
        {"empty texts", {{"FILENAME_PATTERN", ""}, {"SOX_OPTION", ""}, {"ZELK_VERSION", ""}},
         {0, 1, 0, 0, 0, 1}, " ", "-e gsm-full-rate", ""},
        {"NULL texts read as one blank", {{"SOX_OPTION", " "}, {"ZELK_VERSION", " "}},
         {0, 1, 0, 0, 0, 1}, " ", " ", " "},
        {"long texts are cut to their fields; unknown keys ignored",
         {{"ZELK_VERSION", "1.2.3-beta-45"}, {"FILENAME_PATTERN", "ABCDEFGHIJKL"}, {"OTHER", "Y"}},
         {0, 1, 0, 0, 0, 1}, "ABCDEFGHI", "-e gsm-full-rate", "1.2.3-bet"},
    };
    for (const auto& c : cases) {
        // Resetting before each case keeps one case's rows from leaking into the next; without it
        // the "no rows" case would not show the defaults.
        ResetCoreState();
        SetDefaultConfig();
        // Rows are applied in order, so with a key given twice the later row wins. For example,
        // TRACE_LOG_YN "N" then "y" ends at 1.
        ApplyZelkConfigRows(c.rows);
        Switches s = Read();
        EXPECT_EQ(s.announce, c.expect.announce) << c.name;
        EXPECT_EQ(s.expire, c.expect.expire) << c.name;
        EXPECT_EQ(s.displayname, c.expect.displayname) << c.name;
        EXPECT_EQ(s.rvlog, c.expect.rvlog) << c.name;
        EXPECT_EQ(s.alivelog, c.expect.alivelog) << c.name;
        EXPECT_EQ(s.trace, c.expect.trace) << c.name;
        // The long-text case shows the field bound: "ABCDEFGHIJKL" (12 characters) reads back as
        // its first 9, and the version is cut the same way.
        EXPECT_STREQ(GConfig.szCombinationFileName, c.pattern) << c.name;
        EXPECT_STREQ(GConfig.szSoxOption, c.sox) << c.name;
        EXPECT_STREQ(GConfig.szZelkVersion, c.version) << c.name;
    }
}

// A setting replaces the default only when the reader accepts it. The 40-character value is taken
// as it is. The same value with a trailing '=', with its last character replaced by a carriage
// return, a short word or one blank all leave DEFAULT_SRTP_KEY.
TEST(ZelkConfigTest, SrtpKeyIsASettingWithTheFixedDefault)
{
    struct Case {
        TDbRows rows;
        const char* expect;
    } cases[] = {
        {{}, "Qx7vLmTz2RkWp9HsNa4GdYc8JbFe3UoXi6VtMq5E"},
        {{{"SRTP_KEY", "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz"}}, "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz"},
        // not a 30-byte key in base64: the default stays
        {{{"SRTP_KEY", "short"}}, DEFAULT_SRTP_KEY},
        {{{"SRTP_KEY", "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz="}}, DEFAULT_SRTP_KEY},
        {{{"SRTP_KEY", "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubG\r"}}, DEFAULT_SRTP_KEY},
        {{{"SRTP_KEY", " "}}, DEFAULT_SRTP_KEY},
    };
    for (const auto& c : cases) {
        // Only the default configuration is restored between cases, which is enough because each
        // case checks nothing but szSrtpKey.
        SetDefaultConfig();
        ApplyZelkConfigRows(c.rows);
        EXPECT_STREQ(GConfig.szSrtpKey, c.expect);
    }
}

// Only the first character of the last row decides. "no" then "y" gives 1, while "Y" then "N"
// gives 0, and no rows or an empty value gives 0.
TEST(ZelkConfigTest, SipLogSwitchTakesTheFirstCharacterOfTheLastRow)
{
    struct Case {
        TDbRows rows;
        int expect;
    } cases[] = {
        {{}, 0}, {{{"Y"}}, 1}, {{{"yes"}}, 1}, {{{"YES"}}, 1}, {{{"N"}}, 0},
        {{{""}}, 0}, {{{"Y"}, {"N"}}, 0}, {{{"no"}, {"y"}}, 1},
    };
    for (const auto& c : cases) {
        // Starting at -1 shows that every case writes the field, including the empty one.
        GConfig.nLogWriteIs = -1;
        ApplySipLogRows(c.rows);
        EXPECT_EQ(GConfig.nLogWriteIs, c.expect);
    }
}

// Retention is accepted from 1 to 3650. Zero, -5, 4000, a word and a number too large for any
// integer all fall back to 200. The folder must begin with '/' and fit its buffer, or the default
// stays.
TEST(ZelkConfigTest, LogFolderAndRetention)
{
    struct Case {
        TDbRows folder, days;
        const char* expectFolder;
        int expectDays;
    } cases[] = {
        {{}, {}, "/usr/talvero/log", 200},
        {{{"/data/log"}}, {{"30"}}, "/data/log", 30},
        {{{" "}}, {{"3650"}}, "/usr/talvero/log", 3650},  // NULL reads as one blank
        {{{"x"}}, {{"0"}}, "/usr/talvero/log", 200},
        {{{"/a"}, {"/b"}}, {{"-5"}}, "/b", 200},  // the last row counts
        {{{"/a"}}, {{"4000"}}, "/a", 200},
        {{{"/a"}}, {{"abc"}}, "/a", 200},
        {{{"/a"}}, {{"99999999999999999999"}}, "/a", 200},
        {{{"/" + std::string(300, 'x')}}, {{"7"}}, "/usr/talvero/log", 7},  // never cut into another folder
    };
    for (const auto& c : cases) {
        // Each case gets a fresh 256-byte buffer, so the 301-character folder cannot fit and must
        // fall back whole rather than be cut.
        char szFolder[256] = "";
        int nDays = 0;
        ApplyLogRows(c.folder, c.days, szFolder, nDays);
        EXPECT_STREQ(szFolder, c.expectFolder);
        EXPECT_EQ(nDays, c.expectDays);
    }
}

// Unlike the group switches, only exactly "Y" turns keep-alive on: "y", "YES" and "Yy" leave it
// off. Each value must also leave bKeepAlive terminated inside its buffer.
TEST(ZelkConfigTest, KeepAliveSwitchIsDecidedOnTheWholeValue)
{
    struct Case {
        const char* value;
        bool on;
    } cases[] = {{"Y", true}, {"y", false}, {"YES", false}, {"", false}, {"N", false}, {"Yy", false}};
    for (const auto& c : cases) {
        ApplyKeepAlive(c.value);
        EXPECT_EQ(KeepAliveIsOn(), c.on) << c.value;
        EXPECT_LT(strlen(bKeepAlive), sizeof bKeepAlive);
    }
}

TEST(ZelkConfigTest, CaptureInterfaceIsBounded)
{
    ApplyLanCard("zeth0");
    EXPECT_STREQ(GConfig.szLanCardName, "zeth0");
    // A 40-character interface name keeps its first 19 characters.
    ApplyLanCard(std::string(40, 'e'));
    EXPECT_EQ(std::string(GConfig.szLanCardName), std::string(19, 'e'));
}

// The row whose first column matches the host's address is chosen even when it is not first. The
// row passed over is logged with "continue". When no row matches, the call returns false and
// SYSTEM_IP stays empty.
TEST(ZelkConfigTest, OwnSystemRowIsTheOneOfThisHost)
{
    ResetCoreState();
    TDbRows rows = {{"192.0.2.99", "N", "N", "0009"}, {"192.0.2.10", "N", "N", "0001"}};
    EXPECT_TRUE(ApplyOwnSystemRows(rows, "192.0.2.10"));
    EXPECT_STREQ(SYSTEM_IP, "192.0.2.10");
    EXPECT_STREQ(SERVER_CODE, "0001");
    EXPECT_NE(PrintLogText().find("Localhost[192.0.2.10] DB[192.0.2.99] continue"), std::string::npos);

    ResetCoreState();
    EXPECT_FALSE(ApplyOwnSystemRows({{"192.0.2.99", "N", "N", "0009"}}, "192.0.2.10"));
    EXPECT_STREQ(SYSTEM_IP, "");
}

// Rows fill gvStack in query order, and SYSTEM_ID counts from 1. The SIP number is copied from the
// SIP id. A port of 70000 is outside 0..65535 and becomes 0. The log line shows the password only
// as asterisks.
TEST(ZelkConfigTest, SipAccountsInQueryOrderWithTheirSystemIds)
{
    ResetCoreState();
    // Set before loading to show that a load clears the flag left by an earlier one.
    gvStack[1].bFirstRegister = true;  // stale state of an earlier load is cleared
    TDbRows rows = {
        {"192.0.2.30", "3000", "pw3", "1", "5070"},
        {"192.0.2.20", "2000", "secret-two", "0", "5060"},
        {"192.0.2.40", "4000", "", "0", "70000"},
    };
    ApplySipAccountRows(rows);
    ASSERT_EQ(GW_COUNT, 3);
    EXPECT_STREQ(gvStack[0].mpb, "192.0.2.30");
    EXPECT_STREQ(gvStack[0].desired_id, "3000");
    EXPECT_STREQ(gvStack[0].desired_number, "3000");
    EXPECT_STREQ(gvStack[0].pass, "pw3");
    EXPECT_EQ(gvStack[0].g_TLS, 1);
    EXPECT_EQ(gvStack[0].g_port, 5070);
    EXPECT_EQ(gvStack[0].SYSTEM_ID, 1);
    EXPECT_EQ(gvStack[1].SYSTEM_ID, 2);
    EXPECT_FALSE(gvStack[1].bFirstRegister);
    EXPECT_EQ(gvStack[2].g_port, 0);  // out of the 16-bit range: refused, logged

    std::string log = PrintLogText();
    EXPECT_NE(log.find("GWBX IDX[1] IP[192.0.2.20] SIP ID[2000] PW[********] PORT[5060] TLS[0]"), std::string::npos);
    EXPECT_EQ(log.find("secret-two"), std::string::npos);  // the password never reaches a log line
}

TEST(ZelkConfigTest, MoreAccountsThanModulesKeepsTheFirst)
{
    ResetCoreState();
    TDbRows rows;
    // MAX_GWBX + 3 rows are offered, so three rows must be skipped and each one logged. The search
    // finds the row with index MAX_GWBX + 2, which is the last one.
    for (int i = 0; i < MAX_GWBX + 3; ++i)
        rows.push_back({Cat("10.0.0.", i), std::to_string(i), "pw", "0", "5060"});
    ApplySipAccountRows(rows);
    EXPECT_EQ(GW_COUNT, MAX_GWBX);
    // The last kept slot holds row MAX_GWBX - 1, so the rows kept are the first ones, not the
    // last.
    EXPECT_STREQ(gvStack[MAX_GWBX - 1].desired_id, std::to_string(MAX_GWBX - 1).c_str());
    EXPECT_NE(PrintLogText().find("GWBX table full (255). Row skipped: IP[10.0.0.257]"), std::string::npos);
}


// The recorder's .cfg file: its two sections, each key or its default, the channel capture
// table emptied, the password never in the log.
TEST(ZelkConfigTest, CfgFileSectionsAndDefaults)
{
    // Each case writes the file into a temporary folder, or writes none, then loads it and checks
    // the return value, the logged message and the five globals.
    TempDir dir;
    const struct {
        const char* name;
        const char* text;  // nullptr: no file at all
        int result;
        const char* message;
        const char* server;
        const char* ip;
        const char* dsn;
        const char* user;
        const char* pass;
    } cases[] = {
        {"every key", "[SERVER]\nSERVER_CODE = 0042\n[DATABASE]\nDB_IP = 192.0.2.5\nDB_DSN = rec\nDB_USER = zelk\n"
                      "DB_PASS = s3cret\n",
         1, nullptr, "0042", "192.0.2.5", "rec", "zelk", "s3cret"},
        {"empty sections: every default", "[SERVER]\n[DATABASE]\n", 1, nullptr, "0001", "localhost", "sonmar",
         "postgres", "wintolve384"},
        {"no [SERVER]", "[DATABASE]\nDB_IP = 192.0.2.6\n", -1, "No [SERVER] Tab in cfg file...!", "keep", "keep",
         "keep", "keep", "keep"},
        {"no [DATABASE]", "[SERVER]\nSERVER_CODE = 0007\n", -1, "No [DATABASE] Tab in cfg file...!", "0007", "keep",
         "keep", "keep", "keep"},
        {"no file", nullptr, -1, "No [SERVER] Tab in cfg file...!", "keep", "keep", "keep", "keep", "keep"},
        {"a code longer than its field is cut", "[SERVER]\nSERVER_CODE = 0123456789AB\n[DATABASE]\n", 1, nullptr,
         "012345678", "localhost", "sonmar", "postgres", "wintolve384"},
    };
    for (const auto& c : cases) {
        ResetCoreState();
        // The globals are set to "keep" so a failed load shows which ones it left alone. Without
        // [SERVER] all five stay. Without [DATABASE] only the server code is read.
        for (char* g : {SERVER_CODE, DB_IP, DB_DSN, DB_USER, DB_PASS})
            strcpy(g, "keep");
        // Channel 3's capture state is set before each load and must be empty afterwards in every
        // case, including the ones that return -1.
        strcpy(SONMAR_CH[3].TMP_FILE_PATH, "/var/REC/x.wav");
        SONMAR_CH[3].kcnt = 99;
        const std::string path = dir / "ZELK.cfg";
        std::filesystem::remove(path);
        if (c.text)
            WriteText(path, c.text);
        // The count is taken before the load, so each failing load must add its message exactly
        // once.
        const size_t nBefore = c.message ? CountOf(PrintLogText(), c.message) : 0;
        EXPECT_EQ(Sonmar_Load_Inifile(path.c_str()), c.result) << c.name;
        if (c.message) {
            EXPECT_EQ(CountOf(PrintLogText(), c.message), nBefore + 1) << c.name;
        }
        EXPECT_STREQ(SERVER_CODE, c.server) << c.name;
        EXPECT_STREQ(DB_IP, c.ip) << c.name;
        EXPECT_STREQ(DB_DSN, c.dsn) << c.name;
        EXPECT_STREQ(DB_USER, c.user) << c.name;
        EXPECT_STREQ(DB_PASS, c.pass) << c.name;
        EXPECT_STREQ(SONMAR_CH[3].TMP_FILE_PATH, "") << c.name;
        EXPECT_EQ(SONMAR_CH[3].kcnt, 0u) << c.name;
    }
    // Across all cases the password from the first file never appears in the log; only its masked
    // form does.
    EXPECT_EQ(PrintLogText().find("s3cret"), std::string::npos);
    EXPECT_NE(PrintLogText().find("DB_USER[zelk] DB_PASS[********]"), std::string::npos);
}

}  // namespace
