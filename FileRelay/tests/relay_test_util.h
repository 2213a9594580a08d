// Helpers of the relay's unit tests: a temporary folder, and a test environment that sends
// every log line of the code under test into one (never below /usr/talvero).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "FileRelay.h"

class RelayTempDir {
public:
    RelayTempDir()
    {
        char szTemplate[] = "/tmp/filerelay_test_XXXXXX";
        if (!mkdtemp(szTemplate))
            throw std::runtime_error("mkdtemp failed");
        m_path = szTemplate;
    }
    ~RelayTempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    RelayTempDir(const RelayTempDir&) = delete;
    RelayTempDir& operator=(const RelayTempDir&) = delete;

    std::string str() const { return m_path.string(); }
    std::string operator/(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

inline void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class RelayLogEnvironment : public ::testing::Environment {
public:
    void SetUp() override { GLog.SetLogPath(m_dir.str()); }

private:
    RelayTempDir m_dir;
};

// Registers the environment once per test program.
inline const bool g_bRelayLogEnvironment [[maybe_unused]] =
    (::testing::AddGlobalTestEnvironment(new RelayLogEnvironment), true);
