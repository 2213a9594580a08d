// Logging front ends (LogPrintf, LogTrace, LogSave2, WriteLog) and CFileLog.
#include "logging.h"

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "paths.h"
#include "testsupport.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TLogTime Fixed()
{
    TLogTime t;
    t.nYear = 2024;
    t.nMonth = 2;
    t.nDay = 29;
    t.nHour = 10;
    t.nMinute = 15;
    t.nSecond = 2;
    t.nMilliSecond = 123;
    return t;
}

// Each test logs below its own folder on a fixed clock.
class FrontEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(LogStart(dir.str(), 200), LOG_START_OK);
        GLog.SetClock(Fixed);
        GpLogPrint->SetClock(Fixed);
        SetSipLogSwitch(false);
        SetTraceLogSwitch(true);
    }
    void TearDown() override
    {
        // Queued lines are written now, not after the folder is gone (they would make it again).
        LogStop(10s);
        GLog.SetClock(nullptr);
        GpLogPrint->SetClock(nullptr);
    }
    // Lines queued so far reach their files: the log queue is stopped (later lines are
    // written at once).
    void Flush() { ASSERT_TRUE(LogStop(10s)); }
    std::string File(const std::string& kind) const
    {
        return ReadText(dir / ("20240229/" + kind + "/" + kind + "_10.log"));
    }

    TempDir dir;
};

TEST_F(FrontEndTest, LogPrintfLineIsExact)
{
    LogPrintf(2, "PRINT", "main", 7252, "%s", "Capture complete.");
    LogPrintf(0, "PRINT", "f", 1, "GWBX[%d] IP[%s]", 3, "10.1.2.3");
    Flush();
    EXPECT_EQ(File("PRINT"),
              "10:15:02:123-[I][7252\t][main\t]-Capture complete.\r\n"
              "10:15:02:123-[E][1\t][f\t]-GWBX[3] IP[10.1.2.3]\r\n");
}

TEST_F(FrontEndTest, LevelLetters)
{
    const std::pair<int, char> levels[] = {{0, 'E'}, {1, 'W'}, {2, 'I'}, {3, 'D'}, {4, 'T'}, {5, 'E'}, {7, 'E'}, {-1, 'E'}};
    for (const auto& [level, letter] : levels)
        LogPrintf(level, "LEVELS", "f", level, "%s", "x");
    Flush();
    std::string expected;
    for (const auto& [level, letter] : levels)
        expected += "10:15:02:123-[" + std::string(1, letter) + "][" + std::to_string(level) + "\t][f\t]-x\r\n";
    EXPECT_EQ(File("LEVELS"), expected);
}

TEST_F(FrontEndTest, PercentSignsInMessagesAreWrittenUnchanged)
{
    const char* hostile = "100% done %s %d %n %x";
    LogPrintf(2, "PRINT", "f", 1, "%s", hostile);
    LogPrintf(2, "PRINT", "f", 2, "%d%%", 5);
    LogTrace("TRACE", "%s", hostile);
    GpLogPrint->WriteLog("FILELOG", "%s", hostile);
    Flush();
    EXPECT_EQ(File("PRINT"), std::string("10:15:02:123-[I][1\t][f\t]-") + hostile + "\r\n" +
                                 "10:15:02:123-[I][2\t][f\t]-5%\r\n");
    EXPECT_EQ(File("TRACE"), std::string("10:15:02.123-") + hostile + "\r\n");
    EXPECT_EQ(File("FILELOG"), std::string("10:15:02.123-") + hostile + "\r\n");
}

TEST_F(FrontEndTest, SipAndCtiLogsFollowTheSwitch)
{
    LogPrintf(2, "SIP", "f", 1, "%s", "off");
    LogPrintf(2, "IPKTS", "f", 1, "%s", "off");
    SetSipLogSwitch(true);
    EXPECT_TRUE(GetSipLogSwitch());
    LogPrintf(2, "SIP", "f", 1, "%s", "on");
    LogPrintf(2, "IPKTS", "f", 1, "%s", "on");
    Flush();
    EXPECT_EQ(File("SIP"), "10:15:02:123-[I][1\t][f\t]-on\r\n");
    EXPECT_EQ(File("IPKTS"), "10:15:02:123-[I][1\t][f\t]-on\r\n");
}

TEST_F(FrontEndTest, PrintKindIsEchoedToStandardOutput)
{
    testing::internal::CaptureStdout();
    LogPrintf(1, "PRINT", "f", 1, "%s", "shown");
    LogPrintf(1, "ERRSQL", "f", 1, "%s", "not shown");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[W]-shown\r\n");
}

TEST_F(FrontEndTest, TraceFollowsItsSwitch)
{
    SetTraceLogSwitch(false);
    EXPECT_FALSE(GetTraceLogSwitch());
    EXPECT_EQ(LogTrace("TRACE", "%s", "hidden"), 0);
    SetTraceLogSwitch(true);
    EXPECT_EQ(LogTrace("TRACE_THREAD", "%s", "TraceLogCheckThread"), 0);
    EXPECT_FALSE(fs::exists(dir / "20240229/TRACE"));
    EXPECT_EQ(File("TRACE_THREAD"), "10:15:02.123-TraceLogCheckThread\r\n");
}

TEST_F(FrontEndTest, AfterStopLinesAreWrittenAtOnce)
{
    LogPrintf(2, "PRINT", "f", 1, "%s", "queued");
    Flush();
    EXPECT_FALSE(GLog.IsThreadRun());
    LogPrintf(2, "PRINT", "f", 2, "%s", "direct");
    EXPECT_EQ(File("PRINT"), "10:15:02:123-[I][1\t][f\t]-queued\r\n10:15:02:123-[I][2\t][f\t]-direct\r\n");
}

TEST_F(FrontEndTest, LongMessagesAreCut)
{
    std::string big(9000, 'z');
    LogPrintf(2, "PRINT", "f", 1, "%s", big.c_str());
    Flush();
    // The message is cut at 8190 characters, the composed line at 8191; the line end stays.
    const std::string prefix = "[I][1\t][f\t]-";
    std::string expected = "10:15:02:123-" + prefix + std::string(8191 - prefix.size(), 'z') + "\r\n";
    std::string written = File("PRINT");
    EXPECT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected);
}

TEST(FileLog, WritesOnlyWithKindRootAndFileOutput)
{
    TempDir dir;
    CFileLog log;
    log.SetClock(Fixed);
    EXPECT_EQ(log.WriteLog("TRACE", "%s", "no root"), 1);
    log.SetLogPath(dir.str());
    EXPECT_EQ(log.GetLogPath(), dir.str() + "/");
    EXPECT_EQ(log.WriteLog("", "%s", "no kind"), 1);
    log.SetLogFileWrite(false);
    EXPECT_EQ(log.WriteLog("TRACE", "%s", "off"), 1);
    EXPECT_TRUE(fs::is_empty(dir.path()));
    log.SetLogFileWrite(true);
    log.SetLogConsolePrint(true);
    testing::internal::CaptureStdout();
    EXPECT_EQ(log.WriteLog("TRACE", "%s", "on"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "on\n");
    EXPECT_EQ(ReadText(dir / "20240229/TRACE/TRACE_10.log"), "10:15:02.123-on\r\n");
}

TEST(FileLog, MakeDirectoryCreatesEveryFolderOfThePath)
{
    TempDir dir;
    EXPECT_TRUE(CFileLog::MakeDirectory(dir.str() + "/a/./b//c/../d/file.log"));
    EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
    EXPECT_TRUE(fs::is_directory(dir / "a/b/d"));
    EXPECT_FALSE(fs::exists(dir / "a/b/d/file.log"));
    EXPECT_TRUE(CFileLog::MakeDirectory(dir.str() + "/a/b"));  // existing folders are fine
    testing::internal::CaptureStdout();
    WriteText(dir / "blocker", "file");
    CFileLog::WriteFile(dir / "blocker/x/y.log", "line\r\n", 6);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "<ERROR> WriteFile : Log File open fail[" + (dir / "blocker/x/y.log") + "]\n");
}

// A write that fails after the open (a full disk, a file at its size limit) loses the line or its
// tail: that is a failure, reported as one, not a line written.
TEST(FileLog, AWriteCutShortAfterTheOpenFails)
{
    TempDir dir;
    const std::string line = "10:15:02.123-" + std::string(300, 'x') + "\r\n";
    struct TCase {
        const char* name;
        std::string path;
        rlim_t limit;  // file size limit during the write (RLIM_INFINITY: none)
        size_t kept;   // bytes of the line that reach the file
    };
    const TCase cases[] = {
        {"full disk", "/dev/full", RLIM_INFINITY, 0},
        {"tail past the size limit", dir / "limit.log", 100, 100},
        {"whole line", dir / "whole.log", RLIM_INFINITY, line.size()},
    };
    for (const TCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        struct rlimit saved;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        struct rlimit lim = saved;
        lim.rlim_cur = tc.limit;
        auto oldHandler = signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
        const bool ok = CFileLog::AppendFile(tc.path, line.data(), line.size());
        testing::internal::CaptureStdout();
        CFileLog::WriteFile(tc.path, line.data(), line.size());
        const std::string out = testing::internal::GetCapturedStdout();
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, oldHandler);

        const bool whole = tc.kept == line.size();
        EXPECT_EQ(ok, whole);
        EXPECT_EQ(out, whole ? "" : "<ERROR> WriteFile : Log File open fail[" + tc.path + "]\n");
        if (tc.path != "/dev/full") {
            EXPECT_EQ(ReadText(tc.path), whole ? line + line : line.substr(0, tc.kept));
        }
    }
}

// The text with every digit turned into '9', to compare time stamps by their form.
std::string Shape(std::string text)
{
    for (char& c : text)
        if (c >= '0' && c <= '9')
            c = '9';
    return text;
}

std::string Today(const char* format)
{
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char sz[32];
    strftime(sz, sizeof sz, format, &t);
    return sz;
}

TEST(LogSave2, AppendsADailyLine)
{
    TempDir dir;
    std::string day = Today("%Y%m%d");
    EXPECT_EQ(LogSave2To(dir.str().c_str(), "USER[", "kim] CH[3]", "LOGINX"), 1);
    std::string text = ReadText(dir / (day + ".LOGINX"));
    EXPECT_EQ(Shape(text), "9999/99/99/99-99-99-999:USER[kim] CH[9]\r\n");

    std::string big(5000, 'b');
    EXPECT_EQ(LogSave2To(dir.str().c_str(), "", big.c_str(), "BIG"), 1);
    std::string line = ReadText(dir / (day + ".BIG"));
    EXPECT_EQ(line.size(), 1999u);
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    EXPECT_EQ(LogSave2To((dir / "missing").c_str(), "a", "b", "X"), 0);
}

TEST(WriteLogModule, DatedFileAndLineForm)
{
    TempDir dir;
    WriteLogInit(dir.str().c_str());
    EXPECT_EQ(std::string(g_logPath), dir.str());
    std::string day = Today("%Y.%m.%d");
    EXPECT_EQ(WriteLog("EXT", "%s", "hello %s"), 0);
    EXPECT_EQ(WriteLog("EXT", "%s", "\r\nafter a line end"), 0);
    EXPECT_EQ(WriteLog(nullptr, "%s", std::string(3000, 'q').c_str()), 0);

    std::string hour = Today("%H");
    std::string text = ReadText(dir / (day + "/EXT." + hour + ".log"));
    EXPECT_EQ(Shape(text), "[99/99/99 99:99:99:999] hello %s\r\n\r\n[99/99/99 99:99:99:999] after a line end\r\n");
    std::string cut = ReadText(dir / (day + "/null." + hour + ".log"));
    EXPECT_EQ(cut.substr(cut.size() - 6), " ...\r\n");
    EXPECT_LT(cut.size(), 2100u);

    WriteLogInit((dir / "file").c_str());
    WriteText(dir / "file", "not a folder");
    EXPECT_EQ(WriteLog("EXT", "%s", "x"), -1);
}

}  // namespace
