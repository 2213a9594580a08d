// The relay's unit tests send every log line of the code under test into a temporary folder
// (never below /usr/talvero).
#pragma once

#include <gtest/gtest.h>

#include "FileRelay.h"
#include "testsupport.h"

class RelayLogEnvironment : public ::testing::Environment {
public:
    void SetUp() override { GLog.SetLogPath(m_dir.str()); }

private:
    TempDir m_dir;
};

// Registers the environment once per test program.
inline const bool g_bRelayLogEnvironment [[maybe_unused]] =
    (::testing::AddGlobalTestEnvironment(new RelayLogEnvironment), true);
