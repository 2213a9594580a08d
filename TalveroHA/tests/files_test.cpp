// The agent's files: configuration reads, the run-information rewriter, the start script and
// the log's line layout.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex.h>

#include "CAgent.h"
#include "CHeartSender.h"
#include "TalveroLog.h"
#include "ha_test_config.h"
#include "initialization.h"

// Reads go through the one shared instance that HaTestConfig returns, so switches set here stay
// for any later test in the same process.
TEST(Configuraion, ReadsSectionDotKeyWithoutRegardToCase)
{
    Configuraion& conf = HaTestConfig();
    EXPECT_EQ(conf.getInt("AGENT.MODE"), 1);
    EXPECT_EQ(conf.getInt("agent.heart_beat_receive_port"), 7701);
    EXPECT_EQ(conf.getString("AGENT.VIRTUAL_IP"), "192.0.2.99");
    EXPECT_EQ(conf.getString("AGENT.RELATED_PROCESS"), "");
    // A second getInstance with another path hands back the same object, so only the first path
    // loaded counts.
    EXPECT_EQ(Configuraion::getInstance("/nowhere/else.ini"), &conf);  // later paths are ignored
    // Each of these four spellings must read as true, and "0" reads as false.
    for (const char* yes : {"yes", "true", "1", "on"}) {
        conf.setString("AGENT.TEST_SWITCH", yes);
        EXPECT_TRUE(conf.getBool("AGENT.TEST_SWITCH")) << yes;
    }
    conf.setString("AGENT.TEST_SWITCH", "0");
    EXPECT_FALSE(conf.getBool("AGENT.TEST_SWITCH"));
}

TEST(ConfiguraionDeathTest, MissingKeyOrNonNumberEndsTheAgent)
{
    // The threadsafe style re-runs the test binary for each death check, so the child does not
    // carry over the state of threads already started.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Configuraion& conf = HaTestConfig();
    EXPECT_DEATH(conf.getString("AGENT.NO_SUCH_KEY"), "AGENT.NO_SUCH_KEY");
    // A value that is not a number ends the process as well; the empty pattern accepts any
    // message.
    EXPECT_DEATH(conf.getInt("AGENT.VIRTUAL_IP"), "");
    conf.setString("AGENT.TEST_SWITCH", "maybe");
    // "maybe" is none of the accepted spellings, so getBool ends the process instead of picking a
    // side.
    EXPECT_DEATH(conf.getBool("AGENT.TEST_SWITCH"), "");
}

TEST(RunInfo, RewriteReplacesAddsAndKeepsTheRest)
{
    // Section and key names match without regard to case. A replaced line is written as "KEY =
    // value", using the upper-case name given. A missing key goes after its section's last line,
    // before any blank line. A missing section is appended at the end, after a newline is added to
    // text that lacks one.
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    } cases[] = {
        {"spaced line", "[TRACE]\nLAST_RUN_TIME = 1\n", "[TRACE]\nLAST_RUN_TIME = 20240102030405\n"},
        {"no blanks", "[TRACE]\nLAST_RUN_TIME=1\nOTHER=2\n", "[TRACE]\nLAST_RUN_TIME = 20240102030405\nOTHER=2\n"},
        {"same key elsewhere untouched", "[X]\nLAST_RUN_TIME = 9\n[TRACE]\nLAST_RUN_TIME = 1\n",
         "[X]\nLAST_RUN_TIME = 9\n[TRACE]\nLAST_RUN_TIME = 20240102030405\n"},
        {"longer name is another key", "[TRACE]\nLAST_RUN_TIME_OLD = 1\n",
         "[TRACE]\nLAST_RUN_TIME_OLD = 1\nLAST_RUN_TIME = 20240102030405\n"},
        {"key missing: added to its section", "[TRACE]\nA = 1\n\n[NEXT]\nB = 2\n",
         "[TRACE]\nA = 1\nLAST_RUN_TIME = 20240102030405\n\n[NEXT]\nB = 2\n"},
        {"section missing: added", "; comment\n[X]\nA = 1", "; comment\n[X]\nA = 1\n[TRACE]\nLAST_RUN_TIME = 20240102030405\n"},
        {"empty file", "", "[TRACE]\nLAST_RUN_TIME = 20240102030405\n"},
        {"names without regard to case", "[trace]\nlast_run_time = 1\n", "[trace]\nLAST_RUN_TIME = 20240102030405\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(initialization::rewrite(c.before, "TRACE.LAST_RUN_TIME", "20240102030405"), c.after) << c.name;
}

TEST(RunInfo, ChangeINIReplacesTheFileWholeAndCreatesAMissingOne)
{
    TempDir dir;
    std::string path = dir / "runinfo.txt";
    WriteText(path, "[TRACE]\nLAST_RUN_TIME=0\n");
    // The inode taken before and after shows whether the file was changed in place or replaced.
    struct stat before {};
    stat(path.c_str(), &before);
    initialization ini;
    ini.loadFile(path);
    ASSERT_EQ(ini.changeINI("TRACE.LAST_RUN_TIME", "20240102030405"), 1);
    struct stat after {};
    stat(path.c_str(), &after);
    EXPECT_NE(before.st_ino, after.st_ino);  // a new file renamed over the old one
    EXPECT_EQ(ReadText(path), "[TRACE]\nLAST_RUN_TIME = 20240102030405\n");
    // No ".tmp" file is left beside the target once the replacement is in place.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    initialization reread;
    reread.loadFile(path);
    EXPECT_EQ(reread.getString("TRACE.LAST_RUN_TIME"), "20240102030405");

    initialization fresh;
    // With no loadFile, the path is set directly, and changeINI writes a file holding only the one
    // section and key.
    fresh.iniPath = dir / "new.txt";
    ASSERT_EQ(fresh.changeINI("TRACE.LAST_RUN_TIME", "1"), 1);
    EXPECT_EQ(ReadText(dir / "new.txt"), "[TRACE]\nLAST_RUN_TIME = 1\n");

    initialization nowhere;
    nowhere.iniPath = dir / "no/such/folder.txt";
    // When the folder does not exist, changeINI returns 0; it neither ends the process nor throws.
    EXPECT_EQ(nowhere.changeINI("TRACE.LAST_RUN_TIME", "1"), 0);
}

TEST(RunInfo, TypedReads)
{
    TempDir dir;
    std::string path = dir / "runinfo.txt";
    WriteText(path, "[TRACE]\nLAST_RUN_TIME = 20240102030405\nCOUNT = -3\nPORT = 7701\nSHARE = 0.25\nSEEN = yes\n");
    initialization ini;
    ini.loadFile(path);
    EXPECT_EQ(ini.getString("TRACE.LAST_RUN_TIME"), "20240102030405");
    EXPECT_EQ(ini.getInt("TRACE.COUNT"), -3);
    EXPECT_DOUBLE_EQ(ini.getDouble("TRACE.SHARE"), 0.25);
    EXPECT_TRUE(ini.getBool("TRACE.SEEN"));
    EXPECT_EQ(ini.getUInt("trace.port"), 7701u);  // names without regard to case
    // Unlike Configuraion, which ends the agent, initialization throws Poco exceptions: a
    // fractional value read as an int gives a syntax error, and an absent key gives a not-found
    // error.
    EXPECT_THROW(ini.getInt("TRACE.SHARE"), Poco::SyntaxException);
    EXPECT_THROW(ini.getString("TRACE.MISSING"), Poco::NotFoundException);
}

TEST(StartScript, DirectoryAndLinesPerProgram)
{
    // getProcessLocation keeps everything up to and including the last slash, and a name with no
    // slash gives an empty folder; "/a//b" shows that only the last slash counts.
    struct Case {
        const char* path;
        const char* dir;
    } cases[] = {
        {"/opt/x/prog", "/opt/x/"}, {"/prog", "/"}, {"prog", ""}, {"rel/dir/prog", "rel/dir/"}, {"/a//b", "/a//"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CAgent::getProcessLocation(c.path), c.dir) << c.path;
    // Each program gets a cd to its folder and a line that starts it in the background; the bare
    // name gets a cd with an empty argument.
    EXPECT_EQ(CAgent::processRunScript({"/usr/talvero/bin/ZELK", "FileRelay"}),
              "cd /usr/talvero/bin/\n/usr/talvero/bin/ZELK &\ncd \nFileRelay &\n");
    EXPECT_EQ(CAgent::processRunScript({}), "");
}

TEST(Heartbeat, TextOfTheSender)
{
    // Fields are the first flag as 1 or 0, MASTER as 1 and SLAVE as 2, the time text, then the
    // last number, each closed by a slash: 9+2+2+15+2 = 30 characters for a 14-digit time.
    EXPECT_EQ(CHeartSender::beatText(true, MASTER, "20240102030405", 0), "/process/1/1/20240102030405/0/");
    EXPECT_EQ(CHeartSender::beatText(false, SLAVE, "20240102030405", 1), "/process/0/2/20240102030405/1/");
    EXPECT_EQ(CHeartSender::beatText(true, MASTER, "20240102030405", 0).size(), 30u);
}

TEST(TalveroLog, FormatsLongTextsWhole)
{
    // A 5000-character argument checks that varFormat returns the whole formatted string, not a
    // cut one.
    std::string stLong(5000, 'x');
    // varFormat takes a va_list, so a variadic lambda builds one, with va_end after the call.
    auto fmt = [](const char* f, ...) {
        va_list args;
        va_start(args, f);
        std::string s = TalveroLog::varFormat(f, args);
        va_end(args);
        return s;
    };
    EXPECT_EQ(fmt("[%s]", stLong.c_str()), "[" + stLong + "]");
    EXPECT_EQ(fmt("%d-%s", 7, "a"), "7-a");
}

TEST(TalveroLog, FileLinesCarryTimeProcessThreadSourceAndPriority)
{
    TempDir dir;
    std::string path = dir / "ha.log";
    // LOG.PATH is set before init so that the log file goes into the temporary folder.
    HaTestConfig().setString("LOG.PATH", path);
    TalveroLog log;
    ASSERT_TRUE(log.init());
    // The LOG_ macros write through the global talveroLog pointer, which is put back before the
    // file is read so that later tests log where they did before.
    TalveroLog* pBefore = talveroLog;
    talveroLog = &log;
    LOG_DEBUG("debug %d", 1);
    LOG_NOTICE("notice %d", 2);
    LOG_INFORMATION("info %d", 3);
    LOG_ERROR("error %d", 4);
    talveroLog = pBefore;
    std::string text = ReadText(path);
    regex_t line;
    // The debug line must hold the date, the time with one or two fractional digits, process and
    // thread ids, this source file and its line, then the priority and text; REG_NEWLINE lets ^
    // and $ match at each line of the file.
    ASSERT_EQ(regcomp(&line,
                      "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{1,2} "
                      "\\[[0-9]+:[0-9]+\\]\\[files_test\\.cpp:[0-9]+\\] <D> debug 1$",
                      REG_EXTENDED | REG_NEWLINE | REG_NOSUB),
              0);
    EXPECT_EQ(regexec(&line, text.c_str(), 0, nullptr, 0), 0) << text;
    regfree(&line);
    EXPECT_NE(text.find("<D> notice 2"), std::string::npos);  // notices at debug priority
    EXPECT_NE(text.find("<I> info 3"), std::string::npos);
    EXPECT_NE(text.find("<E> error 4"), std::string::npos);
}
