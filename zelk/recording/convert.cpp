// The conversion thread: takes finished temporary recordings from the file-name ring and
// converts each with sox into the recording folder (same date and hour, "_Temp" dropped).
// sox runs through posix_spawn with an argument vector: SOX_OPTION is split into words and no
// shell sees a file name. It is told the input is a WAV file, so the header's format (mu-law
// or A-law) decides the decoding and the header bytes are not heard as audio.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "logging.h"
#include "paths.h"
#include "recording_internal.h"
#include "utils.h"
#include "zelkcore.h"

extern char** environ;

std::vector<std::string> SplitWords(const char* pszText)
{
    std::vector<std::string> words;
    std::string cur;
    for (const char* p = pszText ? pszText : ""; *p; ++p) {
        if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
            if (!cur.empty())
                words.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty())
        words.push_back(cur);
    return words;
}

int RunProgram(const std::vector<std::string>& args)
{
    if (args.empty())
        return -1;
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int err = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (err != 0) {
        LogPrintf(0, "PRINT", __func__, __LINE__, "Cannot start [%s] [%s]", argv[0], strerror(err));
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ConvertOneFile(const std::string& stTempName)
{
    const std::string stFinal = FinalPathOf(stTempName);
    const std::string stSource = replace(stTempName.c_str(), "wav", "ulaw");
    rename(stTempName.c_str(), stSource.c_str());  // a failure shows as sox's

    std::vector<std::string> args = {"sox", "-t", "wav", stSource};
    for (std::string& w : SplitWords(GConfig.szSoxOption))
        args.push_back(std::move(w));
    args.push_back(stFinal);
    int status = RunProgram(args);
    if (status != 0) {
        LogPrintf(0, "PRINT", __func__, __LINE__, "sox failed. Status[%d] File[%s] Option[%s]", status,
                  stSource.c_str(), GConfig.szSoxOption);
        return false;
    }
    std::error_code ec;
    std::filesystem::remove(stSource, ec);
    return true;
}

void* ConvertProcessingThread(void*)
{
    LogTrace("TRACE", "%s", __func__);
    while (ZelkSleepMs(100)) {
        if (QueuePending(1) == 0)
            continue;
        std::string stName;
        if (FileQueueWriteRead(2, stName) == 1 && !stName.empty())
            ConvertOneFile(stName);
    }
    return nullptr;
}
