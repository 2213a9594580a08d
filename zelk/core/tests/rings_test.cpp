// The text rings: first in first out across the wrap, refusal when full or too wide (nothing
// unread is overwritten), parameters carried intact, and concurrent putters losing nothing.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "test_util.h"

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

}  // namespace
