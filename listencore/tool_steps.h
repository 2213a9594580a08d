// What the Linux listening tools (SonmarRM/tools/sonmarrm_listen, SonmarRMX/tools/rmx_listen)
// share: a command line of steps, each a name and its arguments, run in order (a step's own
// status other than 0 ends the run), the waits the steps use, a counter of dropped pieces, and
// the closing line's count of what the process still holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform.h"
#include "playout_ring.h"

namespace listencore {

class ToolSteps {
public:
    // A step's handler gets its arguments (count as given to Add); returns 0 or the run's status.
    using Handler = std::function<int(char** args)>;
    // "sleep MS" and "await FILE SECS" (until FILE exists, at most SECS s: a test's go-ahead)
    // are there from the start.
    explicit ToolSteps(const char* usage);
    void Add(const std::string& name, int args, Handler handler);
    // Runs argv[first..]; an unknown step or one short of arguments prints the usage (status 2).
    int Run(int argc, char** argv, int first);
    [[noreturn]] void Usage() const;

private:
    struct Step {
        int args;
        Handler handler;
    };
    std::string m_usage;
    std::map<std::string, Step> m_steps;
};

// Waits (10-ms steps) until done() or secs have passed; done()'s last answer.
bool WaitUntil(const std::function<bool()>& done, unsigned secs);
// Waits until count() has not moved for ms (at most secs s).
bool WaitQuiet(const std::function<uint64_t()>& count, unsigned ms, unsigned secs);

// Counts the pieces a ring dropped for a held slot.
struct DropCounter : Notifier {
    std::atomic<uint64_t> dropped{0};
    void Post(int code, intptr_t) override
    {
        if (code == kRingFull)
            ++dropped;
    }
    void Send(int code, intptr_t value) override { Post(code, value); }
};

// "threads N sockets N": the threads and sockets this process holds.
std::string ProcessHolds();

}  // namespace listencore
