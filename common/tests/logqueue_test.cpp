// CTalveroLogQueue: writers' files and lines, retention by calendar, queue behaviour.
#include "TalveroLogQueue.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <new>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "testsupport.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TLogTime At(int y, int mo, int d, int h, int mi = 0, int s = 0, int ms = 0)
{
    TLogTime t;
    t.nYear = y;
    t.nMonth = mo;
    t.nDay = d;
    t.nHour = h;
    t.nMinute = mi;
    t.nSecond = s;
    t.nMilliSecond = ms;
    return t;
}

// A clock tests can move; shared with the writer threads.
struct TestClock {
    std::mutex m;
    TLogTime now;
    TLogClock fn()
    {
        return [this] {
            std::lock_guard<std::mutex> lock(m);
            return now;
        };
    }
    void Set(const TLogTime& t)
    {
        std::lock_guard<std::mutex> lock(m);
        now = t;
    }
};

class LogQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        clock.Set(At(2024, 2, 29, 7, 5, 9, 42));
        queue.SetClock(clock.fn());
        CTalveroLogQueue::TConfig config;
        config.pfnHandler = [this](CTalveroLogQueue::TLOG_DATA* p) {
            queue.WriteFile(p->stLogPathName, p->stLogMsg.data(), p->stLogMsg.size());
        };
        config.stLogPath = dir.str();
        config.nDeleteLogDay = 0;  // retention tested on its own
        config.bDebugLogWrite = true;
        config.stQueueName = "LogQueue";
        queue.SetConfig(config);
    }
    std::string Root() const { return dir.str() + "/"; }

    TempDir dir;
    TestClock clock;
    CTalveroLogQueue queue;
};

TEST_F(LogQueueTest, EveryWriterPutsItsLineInItsFile)
{
    ASSERT_TRUE(queue.Start());
    ASSERT_TRUE(queue.IsThreadRun());
    const char* text = "100% %s %d";  // never taken as a format
    EXPECT_EQ(queue.PushLog_Hour("PRINT", "%s", text), 0);
    EXPECT_EQ(queue.WriteLog("DIRECT", "%s", text), 0);
    EXPECT_EQ(queue.WriteLog_Hour("HOUR", "%s", text), 0);
    EXPECT_EQ(queue.PushLog("DAY", "%s", text), 0);
    EXPECT_EQ(queue.PushLog(5, "CH", "%s", text), 0);
    EXPECT_EQ(queue.WriteLog(7, "WCH", "%s", text), 0);
    EXPECT_EQ(queue.WriteLog_("LOG_MSG", "%s", text), 0);
    ASSERT_TRUE(queue.Stop(10s));

    const std::string line = std::string("07:05:09:042-") + text + "\r\n";
    struct {
        const char* path;
        std::string content;
    } expected[] = {
        {"20240229/PRINT/PRINT_07.log", line},
        {"20240229/DIRECT/DIRECT_07.log", line},
        {"20240229/HOUR/HOUR_07.log", line},
        {"20240229/DAY.log", line},
        {"20240229/005/07/CH_005.log", std::string("07:05:09:042-[005]-") + text + "\r\n"},
        {"20240229/007/WCH_007.log", std::string("07:05:09:042-[007]-") + text + "\r\n"},
        {"20240229/LOG_MSG.log", line},
    };
    for (const auto& e : expected)
        EXPECT_EQ(ReadText(Root() + e.path), e.content) << e.path;
}

TEST_F(LogQueueTest, SwitchesStopWriters)
{
    queue.SetDebugLogWrite(false);
    EXPECT_EQ(queue.WriteLog_("LOG_MSG", "%s", "x"), 1);
    queue.SetLogLock(true);
    EXPECT_EQ(queue.WriteLog("A", "%s", "x"), 1);
    EXPECT_EQ(queue.PushLog_Hour("A", "%s", "x"), 1);
    EXPECT_EQ(queue.PushLog(1, "A", "%s", "x"), 1);
    EXPECT_TRUE(fs::is_empty(dir.path()));

    CTalveroLogQueue noHandler;
    EXPECT_FALSE(noHandler.Start());
    EXPECT_FALSE(noHandler.IsThreadRun());
    noHandler.SetLogPath("/var/log");
    EXPECT_EQ(noHandler.GetLogPath(), "/var/log/");
    EXPECT_EQ(CTalveroLogQueue().GetLogPath(), "/usr/talvero/log/");
}

TEST_F(LogQueueTest, NewHourAndNewDayGetNewFiles)
{
    ASSERT_TRUE(queue.Start());
    clock.Set(At(2024, 2, 29, 23, 59, 59, 999));
    queue.PushLog_Hour("PRINT", "%s", "last");
    clock.Set(At(2024, 3, 1, 0, 0, 0, 0));
    queue.PushLog_Hour("PRINT", "%s", "first");
    ASSERT_TRUE(queue.Stop(10s));
    EXPECT_EQ(ReadText(Root() + "20240229/PRINT/PRINT_23.log"), "23:59:59:999-last\r\n");
    EXPECT_EQ(ReadText(Root() + "20240301/PRINT/PRINT_00.log"), "00:00:00:000-first\r\n");
}

TEST_F(LogQueueTest, ConcurrentWritersLoseAndReorderNothing)
{
    ASSERT_TRUE(queue.Start());
    const int kThreads = 4, kLines = 2000;
    std::vector<std::thread> writers;
    for (int w = 0; w < kThreads; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < kLines; ++i)
                queue.PushLog_Hour("PRINT", "T%d-%d", w, i);
        });
    for (auto& t : writers)
        t.join();
    ASSERT_TRUE(queue.Stop(30s));

    std::istringstream in(ReadText(Root() + "20240229/PRINT/PRINT_07.log"));
    std::vector<int> next(kThreads, 0);
    std::string line;
    int total = 0;
    while (std::getline(in, line)) {
        int w = -1, i = -1;
        ASSERT_EQ(sscanf(line.c_str(), "07:05:09:042-T%d-%d\r", &w, &i), 2) << line;
        ASSERT_EQ(line.back(), '\r');
        ASSERT_GE(w, 0);
        ASSERT_LT(w, kThreads);
        ASSERT_EQ(i, next[w]) << "writer " << w;
        ++next[w];
        ++total;
    }
    EXPECT_EQ(total, kThreads * kLines);
}

TEST_F(LogQueueTest, LongMessagesAreCut)
{
    std::string big(10000, 'm');
    queue.WriteLog("BIG", "%s", big.c_str());
    std::string content = ReadText(Root() + "20240229/BIG/BIG_07.log");
    EXPECT_EQ(content, "07:05:09:042-" + std::string(8191, 'm') + "\r\n");
}

TEST_F(LogQueueTest, UnwritableFileIsReportedAndDropped)
{
    WriteText(dir / "20240229", "a plain file where the day folder should be");
    testing::internal::CaptureStdout();
    queue.WriteLog("PRINT", "%s", "lost");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("<ERROR> WriteFile : Log File open fail[" + Root() + "20240229/PRINT/PRINT_07.log] Msg[07:05:09:042-lost"),
              std::string::npos)
        << out;
}

TEST(LogRetention, CutOffDateCountsRealCalendarDays)
{
    struct {
        int y, m, d, days, cut;
    } cases[] = {
        {2024, 3, 1, 1, 20240229},  // leap year
        {2023, 3, 1, 1, 20230228},  // common year: no 29 February
        {2023, 3, 5, 10, 20230223},
        {2024, 3, 5, 10, 20240224},
        {2100, 3, 1, 1, 21000228},  // century, not leap
        {2000, 3, 1, 1, 20000229},  // 400-year leap
        {2024, 5, 1, 1, 20240430},
        {2024, 1, 1, 1, 20231231},
        {2024, 3, 1, 200, 20230814},
        {2025, 3, 31, 30, 20250301},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CTalveroLogQueue::CutOffDate(c.y, c.m, c.d, c.days), c.cut) << c.y << "-" << c.m << "-" << c.d;
}

class RetentionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        queue.SetLogPath(dir.str());  // debug lines stay in the test's folder
        queue.SetDebugLogWrite(false);
    }
    void MakeDays(std::initializer_list<const char*> names)
    {
        for (const char* n : names) {
            fs::create_directories(dir.path() / n / "PRINT");
            WriteText((dir.path() / n / "PRINT" / "PRINT_00.log").string(), "x\r\n");
        }
    }
    bool Has(const char* name) const { return fs::exists(fs::symlink_status(dir.path() / name)); }

    TempDir dir;
    TestClock clock;
    CTalveroLogQueue queue;
};

TEST_F(RetentionTest, RemovesOnlyOldDayFoldersBelowTheRoot)
{
    MakeDays({"20240228", "20240229", "20240301", "2024", "abc", "123456789", "0", "00000000"});
    WriteText(dir / "20240101", "a plain file");
    TempDir outside;
    fs::create_directories(outside.path() / "keep");
    fs::create_directory_symlink(outside.path(), dir.path() / "20230101");

    EXPECT_TRUE(queue.DeleteDayFolder(dir.str(), 20240229));
    EXPECT_FALSE(Has("20240228"));
    EXPECT_FALSE(Has("20240229"));
    EXPECT_FALSE(Has("2024"));
    for (const char* kept : {"20240301", "abc", "123456789", "0", "00000000", "20240101", "20230101"})
        EXPECT_TRUE(Has(kept)) << kept;
    EXPECT_TRUE(fs::exists(outside.path() / "keep"));  // a link is never followed

    // A relative root is refused: it would depend on the working folder.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.str().c_str()), 0);
    EXPECT_FALSE(queue.DeleteDayFolder(".", 20991231));
    EXPECT_FALSE(queue.DeleteDayFolder("", 20991231));
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(Has("20240301"));
    EXPECT_FALSE(queue.DeleteDayFolder(dir / "missing", 20991231));
}

TEST_F(RetentionTest, RunsOnceDuringHourZeroAndCountsFebruaryRight)
{
    queue.SetLogPath(dir.str());
    queue.SetClock(clock.fn());
    queue.SetLogDeleteDay(10);
    queue.SetDebugLogWrite(false);

    // 5 March of a common year, 10 days: cut-off 23 February (a 29-day February would
    // wrongly give the 24th).
    MakeDays({"20230222", "20230223", "20230224", "20230305"});
    clock.Set(At(2023, 3, 5, 1));
    queue.RetentionCheck();
    EXPECT_TRUE(Has("20230222"));  // not hour 00
    clock.Set(At(2023, 3, 5, 0, 30));
    queue.RetentionCheck();
    EXPECT_FALSE(Has("20230222"));
    EXPECT_FALSE(Has("20230223"));
    EXPECT_TRUE(Has("20230224"));
    EXPECT_TRUE(Has("20230305"));

    // Once per hour 00: a second check in the same hour removes nothing new.
    MakeDays({"20230101"});
    clock.Set(At(2023, 3, 5, 0, 59));
    queue.RetentionCheck();
    EXPECT_TRUE(Has("20230101"));
    clock.Set(At(2023, 3, 5, 1));
    queue.RetentionCheck();
    clock.Set(At(2023, 3, 6, 0, 0));
    queue.RetentionCheck();
    EXPECT_FALSE(Has("20230101"));

    // Leap year: from 5 March 2024, 10 days back is 24 February.
    MakeDays({"20240223", "20240224", "20240225"});
    clock.Set(At(2024, 3, 5, 2));
    queue.RetentionCheck();
    clock.Set(At(2024, 3, 5, 0));
    queue.RetentionCheck();
    EXPECT_FALSE(Has("20240224"));
    EXPECT_TRUE(Has("20240225"));

    // Retention 0 switches removal off.
    MakeDays({"20000101"});
    queue.SetLogDeleteDay(0);
    clock.Set(At(2024, 3, 6, 1));
    queue.RetentionCheck();
    clock.Set(At(2024, 3, 6, 0));
    queue.RetentionCheck();
    EXPECT_TRUE(Has("20000101"));
}

TEST_F(RetentionTest, TheQueueThreadRemovesAtStartDuringHourZero)
{
    MakeDays({"20240229", "20240301"});
    clock.Set(At(2024, 3, 1, 0, 30));
    CTalveroLogQueue::TConfig config;
    config.pfnHandler = [](CTalveroLogQueue::TLOG_DATA*) {};
    config.stLogPath = dir.str();
    config.nDeleteLogDay = 1;
    config.bDebugLogWrite = false;
    queue.SetConfig(config);
    queue.SetClock(clock.fn());
    ASSERT_TRUE(queue.Start());
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Has("20240229") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(Has("20240229"));
    EXPECT_TRUE(Has("20240301"));
    auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(queue.Stop(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);  // the 1-s wait is cut short
}

TEST_F(RetentionTest, DebugLinesGoToTheQueuesOwnLog)
{
    MakeDays({"20240101"});
    queue.SetLogPath(dir.str());
    queue.SetClock(clock.fn());
    queue.SetLogDeleteDay(1);
    queue.SetDebugLogWrite(true);
    clock.Set(At(2024, 3, 1, 0, 0, 0, 5));
    testing::internal::CaptureStdout();
    queue.RetentionCheck();
    testing::internal::GetCapturedStdout();
    std::string log = ReadText(dir / "20240301/LOG_MSG.log");
    EXPECT_NE(log.find("00:00:00:005-Log delete check. Set day[20240229]\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("-Delete folder. Now[20240101] Del[20240229] Path[" + dir.str() + "/20240101]\r\n"),
              std::string::npos)
        << log;
}

}  // namespace

namespace {

TEST_F(RetentionTest, ReadsTheRootWithAPausePerEntryAndRemovesWhatItFound)
{
    // 80 entries that stay (plain files and names that are no day) and two old days.
    for (int i = 0; i < 40; ++i) {
        WriteText(dir / ("note" + std::to_string(i)), "x");
        fs::create_directories(dir.path() / ("folder" + std::to_string(i)));
    }
    MakeDays({"20240101", "20240102", "20240301"});
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(queue.DeleteDayFolder(dir.str(), 20240229));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_GE(ms.count(), 83) << "one pause of 1 ms per entry";
    EXPECT_FALSE(Has("20240101"));
    EXPECT_FALSE(Has("20240102"));
    EXPECT_TRUE(Has("20240301"));
    EXPECT_TRUE(Has("note39"));
    EXPECT_TRUE(Has("folder0"));
}

TEST_F(RetentionTest, AStopOfTheQueueEndsTheReadingEarly)
{
    for (int i = 0; i < 3000; ++i)
        WriteText(dir / ("n" + std::to_string(i)), "");
    MakeDays({"20240101"});
    const auto t0 = std::chrono::steady_clock::now();
    std::thread t([&] { EXPECT_TRUE(queue.DeleteDayFolder(dir.str(), 20240229)); });
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(queue.Stop(5s));
    t.join();
    // 3000 pauses take 3 s: the reading ended when the stop was asked.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
}

// A writer that fails while it composes its line (here: its clock throws) ends with the text
// that names it, and leaves the queue usable.
TEST_F(LogQueueTest, AWriterThatFailsWhileComposingNamesItself)
{
    std::atomic<bool> bFail{true};
    queue.SetClock([&] {
        if (bFail)
            throw std::bad_alloc();
        return At(2024, 2, 29, 7, 5, 9, 42);
    });
    ASSERT_TRUE(queue.Start());
    const struct {
        const char* what;
        std::function<int()> write;
    } cases[] = {
        {"PushLog_Hour: Arguments exception", [&] { return queue.PushLog_Hour("A", "%s", "x"); }},
        {"WriteLog: Arguments exception", [&] { return queue.WriteLog("A", "%s", "x"); }},
        {"WriteLog_Hour: Arguments exception", [&] { return queue.WriteLog_Hour("A", "%s", "x"); }},
        {"PushLog: Arguments exception", [&] { return queue.PushLog("A", "%s", "x"); }},
        {"PushLog: Arguments exception", [&] { return queue.PushLog(3, "A", "%s", "x"); }},
        {"WriteLog: Arguments exception", [&] { return queue.WriteLog(3, "A", "%s", "x"); }},
        {"WriteLog_: Arguments exception", [&] { return queue.WriteLog_("A", "%s", "x"); }},
    };
    testing::internal::CaptureStdout();
    for (const auto& c : cases) {
        try {
            c.write();
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.what);
        }
    }
    bFail = false;
    EXPECT_EQ(queue.WriteLog("AFTER", "%s", "fine"), 0);  // the writers' lock was released
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(queue.Stop(10s));
    EXPECT_EQ(ReadText(Root() + "20240229/AFTER/AFTER_07.log"), "07:05:09:042-fine\r\n");
    EXPECT_FALSE(fs::exists(Root() + "20240229/A"));
}

TEST(FileLogFailure, AWriteThatFailsWhileComposingNamesWriteLog)
{
    TempDir dir;
    CFileLog log;
    log.SetLogPath(dir.str());
    log.SetClock([]() -> TLogTime { throw std::bad_alloc(); });
    try {
        log.WriteLog("TRACE", "%s", "x");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "WriteLog: Arguments exception");
    }
    log.SetClock([] { return At(2024, 2, 29, 7); });
    EXPECT_EQ(log.WriteLog("TRACE", "%s", "x"), 0);
    EXPECT_EQ(ReadText(dir / "20240229/TRACE/TRACE_07.log"), "07:00:00.000-x\r\n");
}

}  // namespace
