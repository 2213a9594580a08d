// Every ZELK unit test program runs in a network namespace of its own (fixed ports such as 5060,
// 6300 up, 5800 and the servers' never meet another test run) and logs below a temporary root,
// never to the installed log folder.
#include "zelk_test_main.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <utility>

#include "logging.h"
#include "testsupport.h"

namespace {

OwnNetwork g_ownNetwork;

std::optional<TempDir> g_root;

// Where each log file stood when the running test began: a test reads only its own lines, so
// the tests of one program pass run together, in any order and repeated.
std::map<std::filesystem::path, std::uintmax_t> g_marks;

class LogMarks : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override
    {
        if (!g_root)
            return;
        LogStop(std::chrono::seconds(5));  // what earlier tests queued reaches its file first
        g_marks.clear();
        std::error_code ec;
        for (auto& e : std::filesystem::recursive_directory_iterator(g_root->path(), ec))
            if (e.is_regular_file())
                g_marks[e.path()] = e.file_size();
    }
};

class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_root.emplace();
        SetSipLogSwitch(true);
        ASSERT_EQ(LogStart(g_root->str(), 0), LOG_START_OK);
        static bool bMarks = false;  // set up again at each repeat; one listener is enough
        if (!std::exchange(bMarks, true))
            ::testing::UnitTest::GetInstance()->listeners().Append(new LogMarks);
    }
    void TearDown() override
    {
        LogStop(std::chrono::seconds(5));
        g_root.reset();
    }
};

[[maybe_unused]] auto* g_env = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

}  // namespace

std::string LogKindText(const char* pszKind)
{
    LogStop(std::chrono::seconds(5));
    std::string all;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(g_root->path(), ec))
        if (e.is_regular_file() && e.path().parent_path().filename() == pszKind) {
            std::string text = ReadText(e.path());
            auto mark = g_marks.find(e.path());
            all += mark == g_marks.end() || mark->second > text.size() ? text : text.substr(mark->second);
        }
    return all;
}

std::vector<TEvent> TakeEvents()
{
    std::vector<TEvent> ev;
    TSqlItem item;
    while (LogQueueWriteRead(0, item) == 1)
        ev.push_back({atoi(item.params.at(2).c_str()), item.params.at(3), item.params.at(4)});
    return ev;
}

std::vector<TSqlItem> TakeStatements()
{
    std::vector<TSqlItem> rows;
    TSqlItem item;
    while (QueueWriteRead(0, item) == 1)
        rows.push_back(item);
    return rows;
}
