// What the tests of the agent's routines need of a host: its fixed folders, the log in a file,
// programs to supervise and waits with room for a busy machine.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TalveroLog.h"
#include "Utill.h"
#include "ha_test_config.h"

// Before main the test program enters a mount namespace of its own where empty tmpfs cover
// /usr/talvero (with the folders the agent writes to) and /run/netns (`ip netns add`), and
// sysfs is mounted again so that /sys/class/net shows the program's own network namespace.
// Nothing reaches the host's folders and everything goes with the process. One object at
// namespace scope, after OwnNetwork. Needs root; else the program ends (2).
struct OwnFolders {
    OwnFolders()
    {
        // mount points must exist; they stay empty on the host
        mkdir("/usr/talvero", 0755);
        mkdir("/run/netns", 0755);
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            Fail("a mount namespace of its own");
        if (mount("tvha", "/usr/talvero", "tmpfs", 0, "mode=755") != 0 ||
            mount("tvnetns", "/run/netns", "tmpfs", 0, "mode=755") != 0)
            Fail("tmpfs over /usr/talvero and /run/netns");
        if (umount2("/sys", MNT_DETACH) != 0 || mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
            Fail("sysfs of its own network namespace");
        for (const char* d : {"/usr/talvero/bin/ini", "/usr/talvero/bin/log", "/usr/talvero/log", "/usr/talvero/pid"})
            std::filesystem::create_directories(d);
    }

private:
    [[noreturn]] static void Fail(const char* pszWhat)
    {
        fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, pszWhat, strerror(errno));
        _exit(2);
    }
};

// Polls ready() every 100 ms for up to tenths tenths of a second.
template <class F>
bool WaitFor(F ready, int tenths = 200)
{
    for (int i = 0; i < tenths; ++i) {
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return ready();
}

// The agent's log in a file of its own while the object lives.
class LogCapture {
public:
    LogCapture() : m_pBefore(talveroLog)
    {
        HaTestConfig().setString("LOG.PATH", m_dir / "ha.log");
        if (m_log.init())
            talveroLog = &m_log;
    }
    ~LogCapture() { talveroLog = m_pBefore; }
    std::string text() const { return ReadText(m_dir / "ha.log"); }
    bool has(const std::string& line) const { return text().find(line) != std::string::npos; }
    int count(const std::string& piece) const
    {
        std::string t = text();
        int n = 0;
        for (size_t at = t.find(piece); at != std::string::npos; at = t.find(piece, at + piece.size()))
            ++n;
        return n;
    }

private:
    TempDir m_dir{"/usr/talvero/log"};
    TalveroLog m_log;
    TalveroLog* m_pBefore;
};

// Names of processes unique to this test program (the kernel keeps 15 characters of a name).
inline std::string ProgramName(const std::string& tag)
{
    return "tv" + tag + std::to_string(getpid());
}

// A copy of sleep under another name, for programs the test starts with an argument.
inline std::string CopyOfSleep(const TempDir& dir, const std::string& name)
{
    std::string path = dir / name;
    std::filesystem::copy_file("/bin/sleep", path);
    chmod(path.c_str(), 0755);
    return path;
}

// A program that runs without arguments (as the start script and direct launches start
// them) for two minutes at most, so that one a failed test leaves behind ends by itself.
inline std::string LingeringProgram(const TempDir& dir, const std::string& name)
{
    std::string path = dir / name;
    WriteText(path, "#!/bin/sh\ni=0\nwhile [ $i -lt 120 ]; do sleep 1; i=$((i + 1)); done\n");
    chmod(path.c_str(), 0755);
    return path;
}

// Live processes of this name on the host.
inline int ProcessesNamed(const std::string& name)
{
    std::vector<int> counts = Utill::countProcesses("/proc", {name});
    return counts.empty() ? 0 : counts[0];
}

// Ends every process of these names (programs started by a script are no children of the test).
inline void KillNamed(const std::vector<std::string>& names)
{
    for (const std::string& name : names)
        RunCommand({"pkill", "-KILL", "-x", name});
}

// Configures these program paths as the supervised programs.
inline void SetPrograms(const std::vector<std::string>& paths)
{
    Configuraion& conf = HaTestConfig();
    conf.setInt("PROCESS_CHECK.PROCESS_NUM", static_cast<int>(paths.size()));
    for (size_t i = 0; i < paths.size(); ++i)
        conf.setString("PROCESS_CHECK.PROCESS_PATH" + std::to_string(i + 1), paths[i]);
}

// Ends a death-test child: the reasons on standard error, status 0 when there are none.
[[noreturn]] inline void ExitWithFailures(const std::string& failures)
{
    fprintf(stderr, "%s", failures.empty() ? "all held\n" : failures.c_str());
    fflush(stderr);
    _exit(failures.empty() ? 0 : 1);
}
