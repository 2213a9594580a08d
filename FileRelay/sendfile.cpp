/*
 * Checks the fields of one recording and one FTP destination, then turns them into a local file
 * path and a remote folder URL. It also builds curl's argument vectors and the login text that
 * curl reads from its standard input, and starts a program without a shell. Both builders share
 * CheckDateHour, so they refuse the same malformed date or hour and put the reason in stReason.
 * RunProgram feeds the login text to the child while draining the child's error output in one poll
 * loop. It then reaps the child and reports how it ended in a TProgramResult.
 */
#include "sendfile.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

// Passed to posix_spawnp so that the child inherits the relay's environment, PATH included.
extern char** environ;

namespace {

// Returns true when each of the first nCount bytes is a decimal digit, and also when nCount is 0,
// so callers must check the length first. The cast to unsigned char keeps isdigit defined for
// bytes above 127.
bool AllDigits(const char* psz, size_t nCount)
{
    for (size_t i = 0; i < nCount; ++i)
        if (!isdigit(static_cast<unsigned char>(psz[i])))
            return false;
    return true;
}

bool CheckDateHour(const TFTPSendFileInfo& tFile, std::string& stReason)
{
    // The length must be exactly 8 before AllDigits reads 8 bytes, so a shorter date never makes
    // it read past the terminator. "2024051" and "2024-5-1" fail here.
    if (strlen(tFile.szREC_DATE) != 8 || !AllDigits(tFile.szREC_DATE, 8)) {
        stReason = "record date is not YYYYMMDD";
        return false;
    }
    // Only the first two characters are checked, and only they become the hour folder. "120102"
    // gives "12", while "1", " " and "x2" are refused. The rest of the time is never looked at.
    if (strlen(tFile.szREC_TIME) < 2 || !AllDigits(tFile.szREC_TIME, 2)) {
        stReason = "record time does not begin with the hour";
        return false;
    }
    return true;
}

bool IsHostName(const std::string& st)
{
    // A leading '-' or '.' is refused. Dotted IPv4 addresses pass because they hold only digits
    // and dots. Any '/', '@', space or '$' makes the check fail.
    if (st.empty() || st.size() > 253 || st.front() == '-' || st.front() == '.')
        return false;
    for (char c : st)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
            return false;
    return true;
}

bool IsIPv6(const std::string& st)
{
    // Requires at least one colon and allows only hex digits, colons and dots. "::1" passes, and
    // the text is not parsed any further.
    if (st.size() < 2 || st.find(':') == std::string::npos)
        return false;
    for (char c : st)
        if (!isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
            return false;
    return true;
}

// Closes a valid descriptor and sets it to -1. A second call on the same variable does nothing,
// and the poll loop tests fd >= 0 to see which pipe ends are still open.
void CloseFd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

}  // namespace

bool BuildLocalPath(const char* pszRecRoot, const TFTPSendFileInfo& tFile, std::string& stPath,
                    std::string& stReason)
{
    // Date and hour are checked before the name, so the reason names the first bad field.
    if (!CheckDateHour(tFile, stReason))
        return false;
    std::string stName = tFile.szFILE_NAME;
    // Any "..", even inside a name such as "a..wav", is refused, as is any '/'. A lone "." is
    // refused, but a leading dot as in ".hidden.wav" is accepted. Shell characters are kept
    // because the path reaches curl as one argument.
    if (stName.empty() || stName == "." || stName.find('/') != std::string::npos ||
        stName.find("..") != std::string::npos) {
        stReason = "file name is empty or holds \"/\" or \"..\"";
        return false;
    }
    stPath = pszRecRoot;
    // A slash is added only when missing, so a root with or without a trailing '/' gives one
    // separator. An empty root yields a path that starts at "/".
    if (stPath.empty() || stPath.back() != '/')
        stPath += '/';
    // append(szREC_TIME, 2) takes the hour alone. For example, date D, time "120102" and name
    // "a.wav" give <root>/D/12/a.wav.
    stPath.append(tFile.szREC_DATE).append("/").append(tFile.szREC_TIME, 2).append("/").append(stName);
    return true;
}

bool BuildRemoteUrl(const TDB_FTPInfo& tInfo, const TFTPSendFileInfo& tFile, std::string& stUrl,
                    std::string& stReason)
{
    if (!CheckDateHour(tFile, stReason))
        return false;
    std::string stHost = tInfo.szR_FTP_IP;
    // IPv6 is tested first because "::1" would fail the host-name check. The brackets keep the
    // address's colons apart from the port colon that follows.
    if (IsIPv6(stHost)) {
        stHost = "[" + stHost + "]";
    } else if (!IsHostName(stHost)) {
        stReason = "FTP address is no host name or address";
        return false;
    }
    std::string stPort = tInfo.szR_FTP_PORT;
    // An empty port leaves curl's FTP default. The five-digit limit keeps stoi within int range,
    // and "0", "65536", "-1", " " and "21/x" are all refused.
    if (!stPort.empty()) {
        if (stPort.size() > 5 || !AllDigits(stPort.c_str(), stPort.size()) || std::stoi(stPort) < 1 ||
            std::stoi(stPort) > 65535) {
            stReason = "FTP port is not a number from 1 to 65535";
            return false;
        }
        stHost += ":" + stPort;
    }
    // The URL names only the folder and ends in "/", so the file name never enters it. With -T,
    // curl appends the local file's name to such a URL.
    stUrl = "ftp://" + stHost + "/";
    stUrl.append(tFile.szREC_DATE).append("/").append(tFile.szREC_TIME, 2).append("/");
    return true;
}

std::string CurlLoginConfig(const std::string& stUser, const std::string& stPassword)
{
    // A quoted configuration value takes backslash escapes; everything else is literal.
    std::string stOut = "user = \"";
    // Copies each character of "user:password", escaping backslash, quote and the listed control
    // characters. For example, the password s3cr"t\x becomes s3cr\"t\\x.
    for (char c : stUser + ":" + stPassword) {
        switch (c) {
        case '\\': stOut += "\\\\"; break;
        case '"': stOut += "\\\""; break;
        case '\n': stOut += "\\n"; break;
        case '\r': stOut += "\\r"; break;
        case '\t': stOut += "\\t"; break;
        case '\v': stOut += "\\v"; break;
        default: stOut += c; break;
        }
    }
    // The closing quote and newline end the single configuration line.
    stOut += "\"\n";
    return stOut;
}

std::vector<std::string> CurlCreateDirsArgs(const std::string& stUrl)
{
    // -q first: no curlrc of the account changes what runs.
    return {"curl", "-q", "--silent", "--show-error", "--globoff", "--config", "-", "--ftp-create-dirs", stUrl};
}

std::vector<std::string> CurlUploadArgs(const std::string& stLocalPath, const std::string& stUrl)
{
    // "--config -" makes curl read the login from standard input, and -T uploads the local file
    // into the folder URL.
    return {"curl", "-q", "--silent", "--show-error", "--globoff", "--config", "-", "-T", stLocalPath, stUrl};
}

// Joins with single spaces and no quoting, so the line is for reading only and cannot reliably be
// split back into arguments.
std::string JoinArgs(const std::vector<std::string>& vArgs)
{
    std::string stOut;
    for (const std::string& st : vArgs) {
        if (!stOut.empty())
            stOut += ' ';
        stOut += st;
    }
    return stOut;
}

TProgramResult RunProgram(const std::vector<std::string>& vArgs, const std::string& stStdin)
{
    // Caps how much error output is kept; the rest is still read and dropped.
    const size_t kMaxStderr = 1000;
    TProgramResult result;
    // An empty vector has no program name, so EINVAL is reported with bStarted left false.
    if (vArgs.empty()) {
        result.nErrno = EINVAL;
        return result;
    }
    std::vector<char*> argv;
    // posix_spawnp takes non-const char pointers. The strings belong to vArgs, which outlives the
    // spawn call.
    for (const std::string& st : vArgs)
        argv.push_back(const_cast<char*>(st.c_str()));
    argv.push_back(nullptr);

    int inPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    // O_CLOEXEC keeps the parent's pipe ends out of the child, and the dup2 actions below give the
    // child its own copies on descriptors 0 and 2. Without it, the child would hold the write end
    // of its own stdin and never see EOF.
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        result.nErrno = errno;
        CloseFd(inPipe[0]);
        CloseFd(inPipe[1]);
        CloseFd(errPipe[0]);
        CloseFd(errPipe[1]);
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
    // Standard output goes to /dev/null, so nothing printed there has to be drained.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    // The child gets an empty signal mask and SIGPIPE at its default action, whatever the relay
    // itself blocks or ignores.
    sigset_t sigEmpty;
    sigset_t sigDefault;
    sigemptyset(&sigEmpty);
    sigemptyset(&sigDefault);
    sigaddset(&sigDefault, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &sigEmpty);
    posix_spawnattr_setsigdefault(&attr, &sigDefault);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // posix_spawnp returns its error instead of setting errno; a missing program gives ENOENT.
    int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The child's ends are closed in the parent after success and failure alike. This lets the
    // error pipe reach EOF once the child and everything it started have exited.
    CloseFd(inPipe[0]);
    CloseFd(errPipe[1]);
    if (rc != 0) {
        result.nErrno = rc;
        CloseFd(inPipe[1]);
        CloseFd(errPipe[0]);
        return result;
    }
    result.bStarted = true;

    // Feed standard input and drain the error output together, so neither side can block
    // the other. SIGPIPE stays blocked meanwhile: a child that ends without reading its input
    // gives EPIPE here, and the pending signal is taken back before the mask is restored.
    sigset_t sigPipe;
    sigset_t sigOld;
    sigemptyset(&sigPipe);
    sigaddset(&sigPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigPipe, &sigOld);
    bool bBrokenPipe = false;
    size_t nWritten = 0;
    // With nothing to write, the input end is closed at once so the child reads EOF immediately.
    if (stStdin.empty())
        CloseFd(inPipe[1]);
    // Loops until both parent ends are closed. The input end closes after all bytes are written or
    // a write fails, and the error end closes after EOF or a read error.
    while (inPipe[1] >= 0 || errPipe[0] >= 0) {
        struct pollfd fds[2];
        int nFds = 0;
        if (inPipe[1] >= 0)
            fds[nFds++] = {inPipe[1], POLLOUT, 0};
        if (errPipe[0] >= 0)
            fds[nFds++] = {errPipe[0], POLLIN, 0};
        // A timeout of -1 waits without limit. A signal restarts the poll, and any other poll
        // error ends the loop.
        if (poll(fds, nFds, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < nFds; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == inPipe[1]) {
                // A write may take only part of the rest, and nWritten carries the offset into the
                // next POLLOUT round. For example, 1 MB to a child that reads nothing goes out in
                // several rounds until EPIPE closes the end.
                ssize_t n = write(inPipe[1], stStdin.data() + nWritten, stStdin.size() - nWritten);
                if (n > 0)
                    nWritten += static_cast<size_t>(n);
                if (n < 0 && errno == EPIPE)
                    bBrokenPipe = true;
                // The end is closed once everything is written or on a hard error. EINTR and
                // EAGAIN keep it open for another round.
                if ((n < 0 && errno != EINTR && errno != EAGAIN) || nWritten == stStdin.size())
                    CloseFd(inPipe[1]);
            } else {
                char buf[512];
                ssize_t n = read(errPipe[0], buf, sizeof buf);
                if (n > 0) {
                    // The result's size never exceeds kMaxStderr, so the subtraction cannot wrap.
                    // Once 1000 bytes are held, nKeep is 0 and reads only drain.
                    size_t nKeep = std::min(static_cast<size_t>(n), kMaxStderr - result.stStderr.size());
                    result.stStderr.append(buf, nKeep);
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    CloseFd(errPipe[0]);
                }
            }
        }
    }
    // Also closes any ends left open when poll failed with an error other than EINTR.
    CloseFd(inPipe[1]);
    CloseFd(errPipe[0]);
    // This runs only when the caller had SIGPIPE unblocked; a zero timeout takes the pending
    // signal without waiting. If the caller had it blocked, the pending state is left as it was.
    if (bBrokenPipe && !sigismember(&sigOld, SIGPIPE)) {
        struct timespec tsZero = {0, 0};
        sigtimedwait(&sigPipe, nullptr, &tsZero);
    }
    pthread_sigmask(SIG_SETMASK, &sigOld, nullptr);

    int nStatus = 0;
    // Retried on EINTR so that the child is always reaped. Any other error returns with bStarted
    // true and bExited false.
    while (waitpid(pid, &nStatus, 0) < 0) {
        if (errno != EINTR) {
            result.nErrno = errno;
            return result;
        }
    }
    // A normal exit sets bExited and the status. A death by signal leaves bExited false and
    // records the signal, for example SIGKILL after kill -9.
    if (WIFEXITED(nStatus)) {
        result.bExited = true;
        result.nExitStatus = WEXITSTATUS(nStatus);
    } else if (WIFSIGNALED(nStatus)) {
        result.nSignal = WTERMSIG(nStatus);
    }
    return result;
}
