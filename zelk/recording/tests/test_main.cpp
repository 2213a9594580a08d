// Logs of the engine's tests go to a temporary root, never to the installed log folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "logging.h"

namespace {

class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        char szTemplate[] = "/tmp/zelk_recording_log_XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_root = szTemplate;
        ASSERT_EQ(LogStart(m_root, 0), LOG_START_OK);
    }
    void TearDown() override
    {
        LogStop(std::chrono::seconds(5));
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }

private:
    std::string m_root;
};

[[maybe_unused]] auto* g_env = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

}  // namespace
