// Logs of the tests go to a temporary root, never to the installed log folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "logging.h"
#include "test_util.h"

namespace {

std::string g_root;

class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        char szTemplate[] = "/tmp/zelk_core_test_XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        g_root = szTemplate;
        ASSERT_EQ(LogStart(g_root, 0), LOG_START_OK);
    }
    void TearDown() override
    {
        LogStop(std::chrono::seconds(5));
        std::error_code ec;
        std::filesystem::remove_all(g_root, ec);
    }
};

[[maybe_unused]] auto* g_env = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

}  // namespace

std::string PrintLogText()
{
    // Written at once: stop the queue so that what was queued reaches its file.
    LogStop(std::chrono::seconds(5));
    std::string all;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(g_root, ec)) {
        if (e.is_regular_file() && e.path().parent_path().filename() == "PRINT") {
            std::ifstream in(e.path(), std::ios::binary);
            all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    return all;
}
