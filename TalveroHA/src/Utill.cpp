#include "Utill.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Process.h>
#include <Poco/StringTokenizer.h>
#include <Poco/Thread.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

#include "Configuraion.h"
#include "TalveroLog.h"

int Utill::virtualIPCountdown = 4;

namespace {

// The kernel keeps a process name of at most 15 characters.
constexpr size_t COMM_LEN = 15;

// Starts path with these arguments, the agent's standard input and error, its standard output
// going to outFd when that is not -1, and no other descriptor of the agent: the log file (which
// the logging library opens without close-on-exec), sockets and the like would otherwise stay
// open in the program for as long as it runs. The program begins with no signal blocked and
// every signal at its default action: the library's threads, the receiver's among them, block
// SIGTERM, SIGQUIT and SIGPIPE, and whoever started the agent may have left signals ignored; a
// program must not take either over, or a kill command's signal would not end it. The pid, or
// -1 with errno set.
pid_t Spawn(const char* path, const char* const argv[], int outFd)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    rc = posix_spawnattr_init(&attr);
    if (rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        errno = rc;
        return -1;
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0 && outFd >= 0)
        rc = posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = -1;
    if (rc == 0)
        rc = posix_spawn(&pid, path, &actions, &attr, const_cast<char* const*>(argv), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

// Starts "sh -c command" (see Spawn), its standard output going to outFd when that is not -1.
// The pid, or -1.
pid_t SpawnShell(const std::string& command, int outFd)
{
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    return Spawn("/bin/sh", argv, outFd);
}

// The wait status of the child, or -1.
int WaitStatus(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

// A command's standard output, read as popen gives it, from a shell started by SpawnShell.
class ShellPipe {
public:
    explicit ShellPipe(const std::string& command)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        m_pid = SpawnShell(command, fds[1]);
        ::close(fds[1]);
        if (m_pid < 0 || !(m_fp = fdopen(fds[0], "r"))) {
            ::close(fds[0]);
            if (m_pid >= 0)
                WaitStatus(m_pid);
            m_pid = -1;
        }
    }
    ShellPipe(const ShellPipe&) = delete;
    ShellPipe& operator=(const ShellPipe&) = delete;
    ~ShellPipe() { close(); }

    FILE* fp() const { return m_fp; }
    // Closes the pipe and waits for the shell: its wait status, or -1.
    int close()
    {
        if (!m_fp)
            return -1;
        fclose(m_fp);
        m_fp = nullptr;
        return WaitStatus(m_pid);
    }

private:
    FILE* m_fp = nullptr;
    pid_t m_pid = -1;
};

}  // namespace

std::vector<std::string> Utill::getProcessList()
{
    std::vector<std::string> list;
    int n = Conf().getInt("PROCESS_CHECK.PROCESS_NUM");
    for (int i = 1; i <= n; ++i)
        list.push_back(Conf().getString("PROCESS_CHECK.PROCESS_PATH" + intToString(i)));
    return list;
}

OBSERVATION_MODE Utill::getObservationMode()
{
    return Conf().getInt("PROCESS_CHECK.OBSERVATION_MODE") == 1 ? ONE_MODE : ALL_MODE;
}

std::string Utill::intToString(int value)
{
    return std::to_string(value);
}

std::vector<int> Utill::countProcesses(const std::string& procRoot, const std::vector<std::string>& names)
{
    std::vector<int> counts(names.size(), 0);
    std::vector<std::string> comms;
    for (const std::string& name : names)
        comms.push_back(name.substr(0, COMM_LEN));
    DIR* dir = opendir(procRoot.c_str());
    if (!dir) {
        LOG_ERROR("NO_DIR(%s)", procRoot.c_str());
        return {};
    }
    while (dirent* ent = readdir(dir)) {
        if (ent->d_name[0] < '0' || ent->d_name[0] > '9')
            continue;
        std::string stPath = procRoot + "/" + ent->d_name + "/status";
        FILE* fp = fopen(stPath.c_str(), "rte");
        if (!fp) {
            LOG_ERROR("Can't read file [%s]", stPath.c_str());  // ended between the two reads
            continue;
        }
        char szLine[128] = "";
        bool bRead = fgets(szLine, sizeof szLine, fp) != nullptr;
        // a zombie has ended: it is no running program
        bool bZombie = false;
        char szMore[128];
        for (int i = 0; i < 4 && fgets(szMore, sizeof szMore, fp); ++i) {
            if (strncmp(szMore, "State:", 6) == 0) {
                bZombie = strchr(szMore, 'Z') != nullptr;
                break;
            }
        }
        fclose(fp);
        if (!bRead || bZombie || strncmp(szLine, "Name:", 5) != 0)
            continue;
        std::string stName = szLine + 5;
        size_t b = stName.find_first_not_of(" \t");
        size_t e = stName.find_last_not_of(" \t\r\n");
        stName = b == std::string::npos ? std::string() : stName.substr(b, e - b + 1);
        for (size_t i = 0; i < comms.size(); ++i)
            if (!comms[i].empty() && stName == comms[i])
                ++counts[i];
    }
    closedir(dir);
    return counts;
}

bool Utill::isProcessRunning(OBSERVATION_MODE)
{
    std::vector<std::string> names;
    for (const std::string& path : getProcessList())
        names.push_back(getProcessName(path));
    if (names.empty())
        return true;
    std::vector<int> counts = countProcesses("/proc", names);
    if (counts.empty())
        return false;
    int nTotal = 0;
    for (int c : counts) {
        if (c == 0)
            return false;
        nTotal += c;
    }
    if (nTotal > static_cast<int>(names.size()))
        LOG_DEBUG(" %dprocesses are running at the same time", nTotal);
    return true;
}

bool Utill::voidProcessRun(bool start)
{
    LOG_DEBUG("try to start virtual ip");
    if (!start && !startVirtualIP())
        return false;
    int nWait = Conf().getInt("AGENT.WAITING_TIME_BEFORE_PROCESS_RUN");
    for (; nWait > 0; --nWait) {
        printf("process is waiting for ip setup:%d\n", nWait);
        fflush(stdout);
        Poco::Thread::sleep(1000);
    }
    LOG_DEBUG("try to run processes");
    (void)chmod(SHELL_SCRIPT_PATH, 0755);
    pid_t pid = SpawnShell(SHELL_SCRIPT_PATH, -1);
    int status = pid < 0 ? -1 : WaitStatus(pid);
    int code = status == -1 ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : status);
    if (code == 127 || code == -1) {
        LOG_ERROR("can't run processes[%d]", code);
        HaAbort();
    }
    const std::string stLine(54, '=');
    LOG_ERROR("\n%s\n================ process run =========================\n%s", stLine.c_str(), stLine.c_str());
    return true;
}

bool Utill::processKill()
{
    std::string stKill = Conf().getString("ADVENCE.PROCESS_KILL_COMMAND");
    for (const std::string& path : getProcessList())
        shellCommand(stKill + " " + getProcessName(path));
    return true;
}

namespace {

// A handle for a program started here: the library's handles come only from its own launch,
// which passes on the calling thread's blocked signals.
struct SpawnedHandle : Poco::ProcessHandle {
    explicit SpawnedHandle(pid_t pid) : Poco::ProcessHandle(new Poco::ProcessHandleImpl(pid)) {}
};

// Starts the program without arguments (see Spawn): its pid, or -1 after an error line.
pid_t SpawnProgram(const std::string& path)
{
    const char* argv[] = {path.c_str(), nullptr};
    pid_t pid = Spawn(path.c_str(), argv, -1);
    if (pid < 0)
        LOG_ERROR("%s: %s", path.c_str(), strerror(errno));
    return pid;
}

// Launches each program directly, without arguments. A path that is no executable file is
// refused here, with the reason.
HandlerList LaunchEach(const std::vector<std::string>& paths)
{
    HandlerList list;
    for (const std::string& path : paths) {
        if (access(path.c_str(), X_OK) != 0) {
            LOG_ERROR("%s: %s", path.c_str(), strerror(errno));
            continue;
        }
        pid_t pid = SpawnProgram(path);
        if (pid < 0)
            continue;
        list.push_back(SpawnedHandle(pid));
        LOG_DEBUG("%s started run..", path.c_str());
    }
    if (list.size() < paths.size())
        LOG_ERROR("some of processes did not start");
    return list;
}

// The whole of a small file ("" when it cannot be read), not inherited by programs started meanwhile.
std::string ReadSmallFile(const std::string& path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < 65536)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// The command line of each live process below procRoot, its arguments joined by blanks
// ("[name]" when it has none).
std::vector<std::string> CommandLines(const std::string& procRoot)
{
    std::vector<std::string> lines;
    DIR* dir = opendir(procRoot.c_str());
    if (!dir) {
        LOG_ERROR("NO_DIR(%s)", procRoot.c_str());
        return lines;
    }
    while (dirent* ent = readdir(dir)) {
        if (ent->d_name[0] < '0' || ent->d_name[0] > '9')
            continue;
        std::string stDir = procRoot + "/" + ent->d_name;
        std::istringstream status(ReadSmallFile(stDir + "/status"));
        std::string stLine, stName;
        bool bState = false, bZombie = false;
        while (std::getline(status, stLine)) {
            if (stLine.compare(0, 5, "Name:") == 0) {
                size_t b = stLine.find_first_not_of(" \t", 5);
                stName = b == std::string::npos ? std::string() : stLine.substr(b);
            } else if (stLine.compare(0, 6, "State:") == 0) {
                bState = true;
                bZombie = stLine.find('Z') != std::string::npos;
                break;
            }
        }
        if (!bState || bZombie)
            continue;  // ended meanwhile, or an ended program not yet reaped
        std::string stArgs = ReadSmallFile(stDir + "/cmdline");
        while (!stArgs.empty() && stArgs.back() == '\0')
            stArgs.pop_back();
        for (char& c : stArgs)
            if (c == '\0')
                c = ' ';
        lines.push_back(stArgs.empty() ? "[" + stName + "]" : stArgs);
    }
    closedir(dir);
    return lines;
}

}  // namespace

HandlerList Utill::processRun(const std::vector<std::string>& paths)
{
    HandlerList list = LaunchEach(paths);
    const std::string stLine(54, '=');
    LOG_ERROR("%s", stLine.c_str());
    LOG_ERROR("================ process run =========================");
    LOG_ERROR("%s", stLine.c_str());
    return list;
}

HandlerList Utill::processRun()
{
    HandlerList list = LaunchEach(getProcessList());
    const std::string stLine(55, '=');
    LOG_ERROR("\n%s\n===================  failover  ==========================\n%s", stLine.c_str(), stLine.c_str());
    return list;
}

bool Utill::processKill(HandlerList* pList)
{
    if (!pList)
        return true;
    for (auto it = pList->rbegin(); it != pList->rend(); ++it) {
        try {
            Poco::Process::kill(*it);
        } catch (const Poco::Exception& e) {
            LOG_ERROR("%s", e.displayText().c_str());  // it may have ended by itself: still waited for
        }
        try {
            it->wait();
            LOG_DEBUG("[%d] killed", static_cast<int>(it->id()));
        } catch (const Poco::Exception& e) {
            LOG_ERROR("%s", e.displayText().c_str());
        }
    }
    pList->clear();
    return true;
}

bool Utill::isProcessRunning(HandlerList*)
{
    LOG_ERROR("isProcessRunning: a handle list cannot be checked");
    HaAbort();
}

int Utill::advenceRunCheck(int)
{
    std::string stKeyWord = Conf().getString("ADVENCE.KEYWORD");
    std::vector<std::string> names;
    for (const std::string& path : getProcessList())
        names.push_back(getProcessName(path));
    return advenceRunCheck("/proc", names, stKeyWord);
}

int Utill::advenceRunCheck(const std::string& procRoot, const std::vector<std::string>& names,
                           const std::string& keyWord)
{
    std::vector<std::string> lines = CommandLines(procRoot);
    for (const std::string& name : names) {
        if (name.empty())
            continue;
        for (const std::string& line : lines)
            if (stringFinder(line, name) && stringFinder(line, keyWord))
                return 0;
    }
    return 1;
}

bool Utill::shellFileRun(const std::string& key)
{
    std::string stPath = Conf().getString(key);
    if (access(stPath.c_str(), X_OK) != 0) {
        LOG_ERROR("%s: %s", stPath.c_str(), strerror(errno));
        return false;
    }
    pid_t pid = SpawnProgram(stPath);
    if (pid < 0)
        return false;
    // Nobody else waits for it (the agent leaves SIGCHLD alone, for the shell commands'
    // statuses): collected here when it ends, so that it does not stay a zombie.
    try {
        std::thread([pid] { WaitStatus(pid); }).detach();
    } catch (const std::system_error& e) {
        // it runs all the same: only its end goes uncollected
        LOG_ERROR("%s: no thread to collect it when it ends (%s): it stays a zombie until the agent ends",
                  stPath.c_str(), e.what());
    }
    return true;
}

bool DBFileCheck()
{
    return true;
}

bool isDBOn(const std::atomic<MODE>*)
{
    for (int nTry = 1; nTry <= 100; ++nTry) {
        if (DBFileCheck()) {
            LOG_DEBUG("DB is working");
            return true;
        }
        Poco::Thread::sleep(1000);
        printf("waiting database...: %d\n", nTry);
        fflush(stdout);
    }
    LOG_DEBUG("DB is not working");
    return false;
}

double calculateDefferentTime(const std::string& first, const std::string& second)
{
    return string2double(second) - string2double(first);
}

int Utill::startVirtualIP(const std::atomic<MODE>*)
{
    std::string stStart = Conf().getString("AGENT.VIRTUAL_IP_START_COMMAND");
    stopVirtualIP();
    for (int nTry = 1; nTry <= VIRTUAL_IP_START_TRIES; ++nTry) {
        if (isMyVirtualIPWorking())
            return 1;
        for (int t = virtualIPCountdown; t >= 0; --t) {
            printf("virtual ip starting..: %d\n", t);
            fflush(stdout);
            Poco::Thread::sleep(1000);
        }
        int status = -1;
        std::string stOut = shellCommand(stStart, &status);
        // Done only when the command printed nothing, ended with status 0 and the address is here.
        if (stOut.empty() && status == 0 && waitngForVirtualIPSet() && isMyVirtualIPWorking())
            return 1;
        LOG_ERROR("can't start virtual ip: %s", stOut.c_str());
        if (stOut.empty())
            LOG_ERROR("virtual ip start command ended with status %d [try %d/%d]",
                      status == -1 ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)), nTry,
                      VIRTUAL_IP_START_TRIES);
        Poco::Thread::sleep(500);
    }
    if (isMyVirtualIPWorking())
        return 1;
    LOG_ERROR("virtual ip not started after %d tries", VIRTUAL_IP_START_TRIES);
    return 0;
}

bool Utill::stopVirtualIP()
{
    return shellCommand(Conf().getString("AGENT.VIRTUAL_IP_STOP_COMMAND")) != "talveroErr";
}

bool Utill::waitngForVirtualIPSet()
{
    LOG_DEBUG("set virtual ip...");
    try {
        int n = pingAnswers(Conf().getString("AGENT.VIRTUAL_IP"), 10);
        LOG_DEBUG("ping: %d", n);
        if (n == 0)
            Poco::Thread::sleep(1000);
        return true;
    } catch (const Poco::Exception& e) {
        LOG_ERROR("set virtual ip failed: %s", e.displayText().c_str());
        return false;
    }
}

bool ifconfigListsAddress(const std::string& ifconfigOutput, const std::string& address)
{
    if (address.empty())
        return false;
    std::istringstream in(ifconfigOutput);
    std::string stWord;
    while (in >> stWord) {
        if (stWord.compare(0, 5, "addr:") == 0)
            stWord.erase(0, 5);
        if (stWord == address)
            return true;
    }
    return false;
}

bool isMyVirtualIPWorking()
{
    std::string stVip = Conf().getString("AGENT.VIRTUAL_IP");
    ShellPipe sh(" ifconfig");
    if (!sh.fp()) {
        LOG_ERROR("popen error");
        return false;
    }
    bool bFound = false;
    char szLine[128];
    while (fgets(szLine, sizeof szLine, sh.fp())) {
        if (!bFound && ifconfigListsAddress(szLine, stVip)) {
            LOG_DEBUG("myVirtualIP working");
            bFound = true;
        }
    }
    sh.close();
    if (!bFound)
        LOG_DEBUG("myVirtualIP not working");
    return bFound;
}

namespace {

// ICMP's checksum (RFC 1071) of a packet of even length.
uint16_t IcmpChecksum(const unsigned char* p, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += (p[i] << 8) | p[i + 1];
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

}  // namespace

// Not Poco's client: it takes any packet that carries its identifier (the pid) for an answer,
// and another pinger's packet from another address spoils its wait. The partner's agent pings
// this server with the same identifier wherever the two pids are equal (twin servers, or each
// agent alone in a pid namespace), and our own threads ping side by side: a try would fail
// whenever such a packet came first. Here only an echo reply from the address, with this call's
// identifier and the sequence number of this try or an earlier one (late), is an answer; any
// other packet is read past until the try's time is up.
int pingAnswers(const std::string& address, int count, int timeoutMs)
{
    Poco::Net::SocketAddress sa(address, 0);
    if (sa.family() != Poco::Net::IPAddress::IPv4)
        throw Poco::Net::NetException("not an IPv4 address", address);
    const sockaddr_in target = *reinterpret_cast<const sockaddr_in*>(sa.addr());
    int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0)
        throw Poco::Net::NetException("ICMP socket", strerror(errno), errno);
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* p) { close(*p); });
    int ttl = 128;
    (void)setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    const uint16_t id = static_cast<uint16_t>(std::random_device{}());

    int nAnswers = 0;
    for (int seq = 0; seq < count; ++seq) {
        unsigned char req[8 + 48] = {ICMP_ECHO, 0, 0, 0, static_cast<unsigned char>(id >> 8),
                                     static_cast<unsigned char>(id), static_cast<unsigned char>(seq >> 8),
                                     static_cast<unsigned char>(seq)};
        for (size_t i = 8; i < sizeof req; ++i)
            req[i] = static_cast<unsigned char>(i);
        uint16_t sum = IcmpChecksum(req, sizeof req);
        req[2] = static_cast<unsigned char>(sum >> 8);
        req[3] = static_cast<unsigned char>(sum);
        if (sendto(fd, req, sizeof req, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0)
            throw Poco::Net::NetException("ICMP echo to " + address, strerror(errno), errno);

        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd pfd{fd, POLLIN, 0};
            int r = poll(&pfd, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            unsigned char buf[1500];
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n < 1)
                continue;
            size_t ihl = (buf[0] & 0x0f) * 4u;
            if (static_cast<size_t>(n) < ihl + 8 || from.sin_addr.s_addr != target.sin_addr.s_addr)
                continue;
            const unsigned char* icmp = buf + ihl;
            int gotSeq = (icmp[6] << 8) | icmp[7];
            if (icmp[0] == ICMP_ECHOREPLY && ((icmp[4] << 8) | icmp[5]) == id && gotSeq <= seq) {
                ++nAnswers;
                break;
            }
        }
    }
    return nAnswers;
}

namespace {

// Whether the address answers any of 10 echo requests; a ping that cannot be made is logged
// with the caller's error format and counts as no answer.
bool AnswersPing(const std::string& address, const char* pszErrorFormat)
{
    try {
        return pingAnswers(address, 10) > 0;
    } catch (const Poco::Exception& e) {
        LOG_ERROR(pszErrorFormat, e.displayText().c_str(), e.code());
        return false;
    }
}

}  // namespace

bool myComunicationIPcheck()
{
    LOG_DEBUG("myComunicationIPcheck : START");
    bool bOk = AnswersPing(Conf().getString("AGENT.GATEWAY_IP"), "My Comunication IP Check Failed: %s[CODE:%d]");
    LOG_DEBUG(bOk ? "myComunicationIPcheck : TRUE" : "myComunicationIPcheck : FALSE");
    return bOk;
}

bool serviceIPcheck()
{
    LOG_DEBUG("serviceIPcheck : START");
    std::string stIp = Conf().getString("AGENT.VIRTUAL_IP");
    bool bOk = AnswersPing(stIp, "service IP Check Failed: %s[CODE:%d]");
    if (bOk)
        LOG_DEBUG("serviceIP[%s],%s", stIp.c_str(), "serviceIPcheck : true");
    else
        LOG_DEBUG("serviceIPcheck : false");
    return bOk;
}

bool partnerComunicationIPcheck()
{
    std::string stIp = Conf().getString("AGENT.PARTNER_IP");
    LOG_DEBUG("partnerComunicationIPcheck : partnerIP: %s", stIp.c_str());
    bool bOk = AnswersPing(stIp, "partner Comunication IP Check Failed: %s[CODE:%d]");
    LOG_DEBUG(bOk ? "partnerComunicationIPcheck : true" : "partnerComunicationIPcheck : false");
    return bOk;
}

bool carrierUp(const std::string& interfaceName)
{
    // Read directly: the interface name comes from the settings and must not reach a shell.
    if (interfaceName.empty() || interfaceName.find('/') != std::string::npos || interfaceName == "..")
        return false;
    std::ifstream in("/sys/class/net/" + interfaceName + "/carrier");
    std::string value;
    return std::getline(in, value) && stringFinder(value, "1");
}

std::string shellCommand(const std::string& command)
{
    return shellCommand(command, nullptr);
}

std::string shellCommand(const std::string& command, int* status)
{
    if (status)
        *status = -1;
    ShellPipe sh(command);
    if (!sh.fp()) {
        LOG_ERROR("shell command run error(fp is NULL): %s", command.c_str());
        Poco::Thread::sleep(1000);
        return "talveroErr";
    }
    std::string stOut;
    char szPiece[256];
    while (fgets(szPiece, sizeof szPiece, sh.fp())) {
        stOut += szPiece;
        stOut += '\n';
    }
    int st = sh.close();
    if (status)
        *status = st;
    LOG_INFORMATION("command(%s) : %s", command.c_str(), stOut.c_str());
    return stOut;
}

bool stringFinder(const std::string& text, const std::string& keyWord)
{
    return text.find(keyWord) != std::string::npos;
}

std::string getProcessName(const std::string& path)
{
    try {
        Poco::StringTokenizer tok(path, "/");
        return tok[tok.count() - 1];
    } catch (const Poco::Exception& e) {
        LOG_ERROR("%s", e.displayText().c_str());
        return std::string();
    }
}

std::string getCurrentTime()
{
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char sz[32];
    strftime(sz, sizeof sz, "%Y%m%d%H%M%S", &local);
    return sz;
}

double string2double(const std::string& text)
{
    return atof(text.c_str());
}
