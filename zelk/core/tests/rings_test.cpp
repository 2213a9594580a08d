// The text rings: first in first out across the wrap, refusal when full or too wide (nothing
// unread is overwritten), parameters carried intact, and concurrent putters losing nothing;
// the spool files of the SQL and event-log rings: overflow in order, kept across a restart, a
// damaged tail cut; which failed statements are kept and which are dropped.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "test_util.h"
#include "testsupport.h"

namespace {

TSqlItem Item(const std::string& sql, std::vector<std::string> params = {})
{
    return TSqlItem{sql, std::move(params)};
}

class ZelkRingTest : public ::testing::Test {
protected:
    void SetUp() override { ResetRingsForTest(); }
    void TearDown() override { ResetRingsForTest(); }
};

TEST_F(ZelkRingTest, FirstInFirstOutAcrossTheWrap)
{
    // Fill, take half, fill again: the later items land in the slots freed at the front.
    int next = 0, expect = 0;
    for (; next < RING_SLOTS; ++next) {
        TSqlItem it = Item(Cat("S", next));
        ASSERT_EQ(QueueWriteRead(1, it), 1);
    }
    TSqlItem out;
    for (int i = 0; i < 600; ++i, ++expect) {
        ASSERT_EQ(QueueWriteRead(0, out), 1);
        ASSERT_EQ(out.SQL, Cat("S", expect));
    }
    for (int i = 0; i < 600; ++i, ++next) {
        TSqlItem it = Item(Cat("S", next));
        ASSERT_EQ(QueueWriteRead(1, it), 1);
    }
    while (QueueWriteRead(0, out) == 1) {
        ASSERT_EQ(out.SQL, Cat("S", expect));
        ++expect;
    }
    EXPECT_EQ(expect, next);
    EXPECT_EQ(QueuePending(0), 0);
}

TEST_F(ZelkRingTest, FullRingRefusesAndKeepsWhatIsUnread)
{
    for (int i = 0; i < RING_SLOTS; ++i) {
        std::string name = Cat("/var/REC/f", i);
        ASSERT_EQ(FileQueueWriteRead(1, name), 1);
    }
    std::string extra = "/var/REC/extra";
    EXPECT_EQ(FileQueueWriteRead(1, extra), 0);
    EXPECT_EQ(QueuePending(1), RING_SLOTS);
    std::string out;
    ASSERT_EQ(FileQueueWriteRead(0, out), 1);
    EXPECT_EQ(out, "/var/REC/f0");  // the oldest was not overwritten
    EXPECT_NE(PrintLogText().find("FILE queue full (1000). Item refused [/var/REC/extra]"), std::string::npos);
    // Once there is room again, items are taken.
    EXPECT_EQ(FileQueueWriteRead(1, extra), 1);
}

TEST_F(ZelkRingTest, ItemsWiderThanASlotAreRefused)
{
    struct Case {
        int ring;
        size_t textLen;
        std::vector<size_t> paramLens;
        bool accepted;
    } cases[] = {
        {1, 199, {}, true},             // 199 characters and the NUL fill the 200-byte slot
        {1, 200, {}, false},
        {0, 4095, {}, true},
        {0, 4000, {90, 3}, true},       // 4001 + 91 + 4 bytes: exactly the slot
        {0, 4000, {90, 4}, false},      // one byte more
        {2, 8191, {}, true},
        {2, 100, {8000, 100}, false},
    };
    for (const auto& c : cases) {
        ResetRingsForTest();
        TSqlItem it = Item(std::string(c.textLen, 'x'));
        for (size_t n : c.paramLens)
            it.params.push_back(std::string(n, 'p'));
        bool fits = c.accepted;
        int r = c.ring == 0 ? QueueWriteRead(1, it)
                : c.ring == 1 ? FileQueueWriteRead(1, it.SQL)
                              : LogQueueWriteRead(1, it);
        EXPECT_EQ(r == 1, fits) << "ring " << c.ring << " text " << c.textLen;
        EXPECT_EQ(QueuePending(c.ring), fits ? 1 : 0);
    }
}

TEST_F(ZelkRingTest, ParametersSurviveIntact)
{
    TSqlItem in = Item("INSERT INTO t VALUES ($1,$2,$3,$4)", {"it's", "", "line\nbreak", "100% 'quoted' \"x\""});
    ASSERT_EQ(LogQueueWriteRead(1, in), 1);
    TSqlItem plain = Item("select 1");
    ASSERT_EQ(LogQueueWriteRead(1, plain), 1);
    TSqlItem out = Item("stale", {"stale"});
    ASSERT_EQ(LogQueueWriteRead(0, out), 1);
    EXPECT_EQ(out.SQL, in.SQL);
    EXPECT_EQ(out.params, in.params);
    ASSERT_EQ(LogQueueWriteRead(0, out), 1);
    EXPECT_EQ(out.SQL, "select 1");
    EXPECT_TRUE(out.params.empty());
    EXPECT_EQ(LogQueueWriteRead(0, out), 0);  // empty ring
}

TEST_F(ZelkRingTest, ConcurrentPuttersLoseNothingAndKeepTheirOwnOrder)
{
    const int kThreads = 4, kEach = 240;  // 960 items fit without a taker
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                TSqlItem it = Item("t", {std::to_string(t), std::to_string(i)});
                QueueWriteRead(1, it);
            }
        });
    for (auto& th : threads)
        th.join();
    std::vector<int> last(kThreads, -1);
    TSqlItem out;
    int n = 0;
    while (QueueWriteRead(0, out) == 1) {
        int t = std::stoi(out.params[0]), i = std::stoi(out.params[1]);
        EXPECT_EQ(i, last[t] + 1);
        last[t] = i;
        ++n;
    }
    EXPECT_EQ(n, kThreads * kEach);
}

TEST_F(ZelkRingTest, ConcurrentTakersEachGetTheirOwnItem)
{
    // The conversion workers take file names side by side: no name twice, none lost.
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < RING_SLOTS; ++i) {
            std::string name = Cat("/var/REC/f", i);
            ASSERT_EQ(FileQueueWriteRead(1, name), 1);
        }
        std::mutex lock;
        std::vector<std::string> taken;
        std::vector<std::thread> takers;
        for (int t = 0; t < 4; ++t)
            takers.emplace_back([&] {
                std::string name;
                while (FileQueueWriteRead(2, name) == 1) {
                    std::lock_guard<std::mutex> g(lock);
                    taken.push_back(name);
                }
            });
        for (auto& th : takers)
            th.join();
        ASSERT_EQ(taken.size(), static_cast<size_t>(RING_SLOTS)) << "round " << round;
        ASSERT_EQ(std::set<std::string>(taken.begin(), taken.end()).size(), static_cast<size_t>(RING_SLOTS));
    }
}

TEST_F(ZelkRingTest, MakeLogDBBuildsOneParameterisedRow)
{
    struct Case {
        int code;
        const char* ext;
        std::string text;
        bool queued;
        std::string stored;
    } cases[] = {
        {9999, "", "APP EXIT", true, "APP EXIT"},
        {1001, "2001", "it's a file", true, "it's a file"},
        {2001, "2001", "never stored", false, ""},
        {1110, nullptr, std::string(2500, 'a'), true, std::string(2000, 'a')},
        // A cut never splits a UTF-8 sequence: 1999 ASCII bytes and a 2-byte character.
        {1110, "", std::string(1999, 'a') + "\xc3\xa9" + "tail", true, std::string(1999, 'a')},
    };
    for (const auto& c : cases) {
        ResetRingsForTest();
        EXPECT_EQ(MakeLogDB(c.code, c.ext, c.text.c_str()), 1);
        TSqlItem out;
        ASSERT_EQ(LogQueueWriteRead(0, out) == 1, c.queued) << c.code;
        if (!c.queued)
            continue;
        EXPECT_EQ(out.SQL,
                  "INSERT INTO sm_log_info(r_log_date, r_log_time, r_log_type, r_log_ext, r_log_contents) VALUES "
                  "($1,$2,$3,$4,$5)");
        ASSERT_EQ(out.params.size(), 5u);
        EXPECT_EQ(out.params[0].size(), 8u);
        EXPECT_EQ(out.params[1].size(), 6u);
        EXPECT_EQ(out.params[2], std::to_string(c.code));
        EXPECT_EQ(out.params[3], c.ext ? c.ext : "");
        EXPECT_EQ(out.params[4], c.stored);
    }
}

TEST(ZelkMessageFileTest, MakeLogFileAppendsStampedLinesToTheDailyFileOfItsKind)
{
    TempDir dir;
    const struct {
        int type;
        int direction;
        const char* address;
        const char* text;
        const char* ext;
        const char* tail;
    } cases[] = {
        {1, 1, "192.0.2.20", "0106 login", "IPKTS", "[SEND][192.0.2.20] 0106 login\r\n"},
        {1, 0, "192.0.2.20", "0107", "IPKTS", "[RECV][192.0.2.20] 0107\r\n"},
        {2, 1, "192.0.2.21:5060", "REGISTER sip:x SIP/2.0", "SIP", "[SEND][192.0.2.21:5060] REGISTER sip:x SIP/2.0\r\n"},
        {0, 2, nullptr, nullptr, "SIP", "[RECV][] \r\n"},
    };
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char day[16];
    strftime(day, sizeof day, "%Y%m%d", &t);
    std::string expect[2];
    for (const auto& c : cases) {
        EXPECT_EQ(MakeLogFileTo(dir.str().c_str(), c.type, c.direction, c.address, c.text), 1);
        expect[c.type == 1 ? 0 : 1] += c.tail;
    }
    for (int k = 0; k < 2; ++k) {
        std::string text = ReadText(dir / (std::string(day) + (k == 0 ? ".IPKTS" : ".SIP")));
        // Each line: "YYYY/MM/DD/hh-mm-ss-mmmm:" then its marks; the stamp by its form.
        std::string rest;
        size_t at = 0;
        while (at < text.size()) {
            const size_t end = text.find("\r\n", at);
            ASSERT_NE(end, std::string::npos) << text;
            const std::string line = text.substr(at, end + 2 - at);
            ASSERT_GE(line.size(), 25u) << line;
            std::string stamp = line.substr(0, 25);
            for (char& ch : stamp)
                if (ch >= '0' && ch <= '9')
                    ch = '9';
            EXPECT_EQ(stamp, "9999/99/99/99-99-99-9999:") << line;
            EXPECT_EQ(line.substr(0, 10), std::string(day).insert(4, "/").insert(7, "/")) << line;
            rest += line.substr(25);
            at = end + 2;
        }
        EXPECT_EQ(rest, expect[k]);
    }
    EXPECT_EQ(MakeLogFileTo((dir / "missing").c_str(), 1, 1, "a", "b"), 0);
}

TEST_F(ZelkRingTest, FullRingSpillsToItsSpoolFileInOrder)
{
    TempDir dir;
    ASSERT_TRUE(ZelkOpenRingSpools(dir.str().c_str()));
    const std::string spool = dir / "ZELK_SQL.spool";
    EXPECT_TRUE(std::filesystem::exists(dir / "ZELK_LOGSQL.spool"));
    // 2500 items: the ring's 1000, then the file; taking and putting in between keeps the order.
    int next = 0, expect = 0;
    TSqlItem out;
    for (; next < 1800; ++next) {
        TSqlItem it = Item("S", {Cat("p", next), "it's"});
        ASSERT_EQ(QueueWriteRead(1, it), 1) << next;
    }
    EXPECT_GT(std::filesystem::file_size(spool), 1800u * 10u);  // everything moved into the file
    for (int i = 0; i < 500; ++i, ++expect) {
        ASSERT_EQ(QueueWriteRead(0, out), 1);
        ASSERT_EQ(out.params, (std::vector<std::string>{Cat("p", expect), "it's"}));
    }
    for (; next < 2500; ++next) {
        TSqlItem it = Item("S", {Cat("p", next), "it's"});
        ASSERT_EQ(QueueWriteRead(1, it), 1);
    }
    EXPECT_EQ(QueuePending(0), 2000);
    while (QueueWriteRead(0, out) == 1) {
        ASSERT_EQ(out.params.at(0), Cat("p", expect));
        ++expect;
    }
    EXPECT_EQ(expect, 2500);
    // Read to its end, the file is cut back to its header and new items go to the ring again.
    EXPECT_EQ(std::filesystem::file_size(spool), 16u);
    TSqlItem it = Item("after");
    ASSERT_EQ(QueueWriteRead(1, it), 1);
    EXPECT_EQ(std::filesystem::file_size(spool), 16u);
    ASSERT_EQ(QueueWriteRead(0, out), 1);
    EXPECT_EQ(out.SQL, "after");
}

TEST_F(ZelkRingTest, SpoolFileIsReplayedAfterARestartAndADamagedTailIsCut)
{
    TempDir dir;
    ASSERT_TRUE(ZelkOpenRingSpools(dir.str().c_str()));
    for (int i = 0; i < 1200; ++i) {
        TSqlItem it = Item(Cat("INSERT ", i), {std::string(i % 7, 'x')});
        ASSERT_EQ(LogQueueWriteRead(1, it), 1);
    }
    TSqlItem out;
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(LogQueueWriteRead(0, out), 1);
    // The process ends; a crash left half a record at the end.
    ResetRingsForTest();
    {
        std::ofstream f(dir / "ZELK_LOGSQL.spool", std::ios::binary | std::ios::app);
        f.write("TVRQ\x40\x00\x00\x00", 8);
    }
    ASSERT_TRUE(ZelkOpenRingSpools(dir.str().c_str()));
    EXPECT_EQ(QueuePending(2), 900);
    EXPECT_NE(PrintLogText().find("damaged tail of 8 bytes cut"), std::string::npos);
    TSqlItem it = Item("newer");
    ASSERT_EQ(LogQueueWriteRead(1, it), 1);  // behind the older ones
    for (int i = 300; i < 1200; ++i) {
        ASSERT_EQ(LogQueueWriteRead(0, out), 1);
        ASSERT_EQ(out.SQL, Cat("INSERT ", i));
        ASSERT_EQ(out.params, std::vector<std::string>{std::string(i % 7, 'x')});
    }
    ASSERT_EQ(LogQueueWriteRead(0, out), 1);
    EXPECT_EQ(out.SQL, "newer");
    EXPECT_EQ(LogQueueWriteRead(0, out), 0);

    // A file that is no spool file is started anew; a folder that cannot be made is refused.
    ResetRingsForTest();
    { std::ofstream(dir / "ZELK_SQL.spool") << "something else entirely"; }
    ASSERT_TRUE(ZelkOpenRingSpools(dir.str().c_str()));
    EXPECT_EQ(QueuePending(0), 0);
    ResetRingsForTest();
    EXPECT_FALSE(ZelkOpenRingSpools((dir / "ZELK_SQL.spool/sub").c_str()));
}

TEST(ZelkSqlFailure, OutagesAreKeptAndRefusedStatementsDropped)
{
    struct {
        bool connOk;
        const char* state;
        ESqlFailure want;
    } cases[] = {
        {false, nullptr, ESqlFailure::DatabaseAway},   // connection lost, no answer
        {false, "57P01", ESqlFailure::DatabaseAway},   // server shut down under the statement
        {true, nullptr, ESqlFailure::DatabaseAway},    // no answer from the server
        {true, "08006", ESqlFailure::DatabaseAway},
        {true, "57P03", ESqlFailure::DatabaseAway},    // starting up
        {true, "53100", ESqlFailure::DatabaseAway},    // disk full
        {true, "40P01", ESqlFailure::DatabaseAway},    // deadlock
        {true, "25006", ESqlFailure::DatabaseAway},    // read-only standby
        {true, "42P01", ESqlFailure::Refused},         // no such table
        {true, "42601", ESqlFailure::Refused},         // syntax
        {true, "22021", ESqlFailure::Refused},         // bad encoding in a value
        {true, "23505", ESqlFailure::Refused},         // duplicate key
        {true, "57014", ESqlFailure::Refused},         // cancelled
        {true, "XX000", ESqlFailure::Refused},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClassifySqlFailure(c.connOk, c.state), c.want) << (c.state ? c.state : "none") << " " << c.connOk;
}

}  // namespace
