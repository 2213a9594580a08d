#include "tool_steps.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace listencore {

using namespace std::chrono;

ToolSteps::ToolSteps(const char* usage) : m_usage(usage)
{
    Add("sleep", 1, [](char** a) {
        std::this_thread::sleep_for(milliseconds(atoi(a[0])));
        return 0;
    });
    Add("await", 2, [](char** a) {
        const bool done = WaitUntil([&] { return access(a[0], F_OK) == 0; }, atoi(a[1]));
        printf("await: %s\n", done ? "ok" : "timed out");
        return done ? 0 : 3;
    });
}

void ToolSteps::Add(const std::string& name, int args, Handler handler)
{
    m_steps[name] = Step{args, std::move(handler)};
}

void ToolSteps::Usage() const
{
    fprintf(stderr, "%s", m_usage.c_str());
    exit(2);
}

int ToolSteps::Run(int argc, char** argv, int first)
{
    for (int i = first; i < argc; ++i) {
        auto it = m_steps.find(argv[i]);
        if (it == m_steps.end() || it->second.args > argc - i - 1)
            Usage();
        const int rc = it->second.handler(argv + i + 1);
        fflush(stdout);
        if (rc != 0)
            return rc;
        i += it->second.args;
    }
    return 0;
}

bool WaitUntil(const std::function<bool()>& done, unsigned secs)
{
    const auto until = steady_clock::now() + seconds(secs);
    bool ok;
    while (!(ok = done()) && steady_clock::now() < until)
        std::this_thread::sleep_for(milliseconds(10));
    return ok;
}

bool WaitQuiet(const std::function<uint64_t()>& count, unsigned ms, unsigned secs)
{
    const auto until = steady_clock::now() + seconds(secs);
    uint64_t last = count();
    auto lastChange = steady_clock::now();
    while (steady_clock::now() < until) {
        std::this_thread::sleep_for(milliseconds(10));
        const uint64_t now = count();
        if (now != last) {
            last = now;
            lastChange = steady_clock::now();
        }
        if (steady_clock::now() - lastChange >= milliseconds(ms))
            return true;
    }
    return false;
}

namespace {

int Count(const char* dir, const char* linkPrefix)
{
    int n = 0;
    DIR* d = opendir(dir);
    if (!d)
        return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        if (!linkPrefix) {
            ++n;
            continue;
        }
        char path[300], link[64] = {};
        snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
        if (readlink(path, link, sizeof link - 1) > 0 && strncmp(link, linkPrefix, strlen(linkPrefix)) == 0)
            ++n;
    }
    closedir(d);
    return n;
}

}  // namespace

std::string ProcessHolds()
{
    return "threads " + std::to_string(Count("/proc/self/task", nullptr)) + " sockets " +
           std::to_string(Count("/proc/self/fd", "socket:"));
}

}  // namespace listencore
