// What the agent's files share: the two modes, the fixed paths, the pair-wide ask flag and the
// four locks that each source file holds for itself.
#pragma once

#include <Poco/Mutex.h>
#include <Poco/Process.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "paths.h"

// The agent's role. The value travels in field 3 of every heartbeat ("1" or "2").
enum MODE : int32_t { MASTER = 1, SLAVE = 2 };

// PROCESS_CHECK.OBSERVATION_MODE: 1 gives ONE_MODE, anything else ALL_MODE; the scan counts
// the same way in both.
enum OBSERVATION_MODE : int32_t { ONE_MODE = 1, ALL_MODE = 2 };

// Handles of programs launched directly (Utill::processRun). The agent's own list stays null:
// its flow starts the programs through the start script and keeps no handle.
using HandlerList = std::vector<Poco::ProcessHandle>;

inline constexpr const char* INI_PATH = PATH_HA_CONFIG;
inline constexpr const char* SHELL_SCRIPT_PATH = PATH_HA_PROCESS_LIST;
inline constexpr const char* RUN_INFO_FILE_PATH = PATH_HA_RUNINFO;
inline constexpr const char* PID_FILE_PATH = PATH_TALVEROHA_PID;

// 1 once this agent has given up (or declined) the master role because of a fault of its own
// server; every heartbeat then asks the partner to take over. Never set back while the agent runs.
extern std::atomic<int> g_specialAsking;

// True while this agent, a slave with the higher heartbeat address, waits one beat before it takes
// over from a slave partner: its heartbeats show it as master meanwhile, so that the partner,
// reading them, does not take over in the same beat. Cleared when it becomes master or withdraws.
extern std::atomic<bool> g_takeOverAnnounced;

// Each source file gets its own set (internal linkage): a lock excludes only code of its file.
namespace {
[[maybe_unused]] Poco::Mutex g_handlerMutex;
[[maybe_unused]] Poco::Mutex g_pIDMutex;
[[maybe_unused]] Poco::Mutex g_modeMutex;
[[maybe_unused]] Poco::Mutex g_runTimeRecodeMutex;
}  // namespace

// Ends the agent abnormally; the caller has logged why.
[[noreturn]] void HaAbort();
