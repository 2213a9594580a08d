// The agent's means on its own server: the process scan, the address search in ifconfig's
// output, shell commands, pings, carriers, the virtual address's start, the start script, and
// the routines the agent's flow never calls (direct launch and handle kill, the key-word check,
// the database checks). Runs in network and mount namespaces of its own, where the virtual
// address goes on lo and the agent's folders are empty.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Utill.h"
#include "ha_test_host.h"

static OwnNetwork ownNetwork;
static OwnFolders ownFolders;

namespace {

// A fake /proc with one status file per process name.
struct FakeProc {
    TempDir dir{"/usr/talvero"};
    int next = 100;
    void add(const std::string& name, const std::string& state = "S (sleeping)", const std::string& args = "")
    {
        std::string d = dir / std::to_string(next++);
        std::filesystem::create_directory(d);
        WriteText(d + "/status", "Name:\t" + name + "\nUmask:\t0022\nState:\t" + state + "\n");
        WriteText(d + "/cmdline", args);
    }
    // A command line as the kernel shows it: each argument ends with a NUL.
    static std::string cmdline(std::initializer_list<std::string> args)
    {
        std::string text;
        for (const std::string& a : args)
            text += a + '\0';
        return text;
    }
};

}  // namespace

TEST(ProcessScan, EachProgramNeedsAProcessOfExactlyItsName)
{
    LogCapture log;
    FakeProc proc;
    for (const char* name : {"ZELK", "ZELK", "ZELKX", "FileRelay2", "a_very_long_pro", "bash"})
        proc.add(name);
    proc.add("sh", "Z (zombie)");
    std::filesystem::create_directory(proc.dir / "self");   // not a process folder
    std::filesystem::create_directory(proc.dir / "4242");   // vanished: no status file
    std::vector<int> counts = Utill::countProcesses(proc.dir.str(), {"ZELK", "FileRelay", "a_very_long_program_name", "sh"});
    EXPECT_EQ(counts, (std::vector<int>{2, 0, 1, 0}));
    EXPECT_TRUE(log.has("<E> Can't read file [" + proc.dir / "4242/status" + "]\n"));
    EXPECT_TRUE(Utill::countProcesses(proc.dir / "missing", {"ZELK"}).empty());
}

TEST(ProcessScan, ConfiguredProgramsOnThisHost)
{
    Configuraion& conf = HaTestConfig();
    conf.setInt("PROCESS_CHECK.PROCESS_NUM", 0);
    EXPECT_TRUE(Utill::isProcessRunning(ALL_MODE));  // nothing to supervise

    TempDir dir{"/usr/talvero"};
    std::string stName = "tvha" + std::to_string(getpid());
    std::filesystem::copy_file("/bin/sleep", dir / stName);
    chmod((dir / stName).c_str(), 0755);
    conf.setInt("PROCESS_CHECK.PROCESS_NUM", 2);
    conf.setString("PROCESS_CHECK.PROCESS_PATH1", dir / stName);
    conf.setString("PROCESS_CHECK.PROCESS_PATH2", dir / stName);
    EXPECT_FALSE(Utill::isProcessRunning(ALL_MODE));
    {
        Peer p = Peer::spawn({dir / stName, "30"});
        ASSERT_TRUE(WaitFor([&] { return Utill::isProcessRunning(ALL_MODE); }));
        conf.setString("PROCESS_CHECK.PROCESS_PATH2", "/opt/elsewhere/" + stName + "x");
        EXPECT_FALSE(Utill::isProcessRunning(ALL_MODE));  // one copy does not stand in for another program
        conf.setString("PROCESS_CHECK.PROCESS_PATH2", dir / stName);
        Utill::processKill();
        EXPECT_TRUE(WaitFor([&] { return !Utill::isProcessRunning(ALL_MODE); }));
    }
    conf.setInt("PROCESS_CHECK.PROCESS_NUM", 0);
}

TEST(VirtualAddress, IfconfigOutputMatchesWholeAddresses)
{
    const std::string out =
        "eth0: flags=4163<UP>  mtu 1500\n        inet 192.0.2.10  netmask 255.255.255.0\n"
        "eth0:0: flags=4163<UP>  mtu 1500\n        inet addr:198.51.100.7  Mask:255.255.255.0\n";
    struct Case {
        const char* address;
        bool listed;
    } cases[] = {{"192.0.2.10", true}, {"192.0.2.1", false}, {"192.0.2.100", false},
                 {"198.51.100.7", true}, {"98.51.100.7", false}, {"", false}};
    for (const Case& c : cases)
        EXPECT_EQ(ifconfigListsAddress(out, c.address), c.listed) << c.address;
}

TEST(VirtualAddress, StartNeedsStatusZeroNoOutputAndTheAddress)
{
    Configuraion& conf = HaTestConfig();
    Utill::virtualIPCountdown = -1;  // no countdown seconds
    struct Case {
        const char* name;
        const char* command;
        int result;
    } cases[] = {
        {"works", "ip addr add 192.0.2.99/32 dev lo label lo:9", 1},
        {"prints a warning but works", "ip addr add 192.0.2.99/32 dev lo label lo:9; echo warning", 1},
        {"silent, status 0, no address", "true", 0},
        {"silent failure status", "ip addr add 192.0.2.99/32 dev nosuchif 2>/dev/null", 0},
    };
    for (const Case& c : cases) {
        conf.setString("AGENT.VIRTUAL_IP_START_COMMAND", c.command);
        EXPECT_EQ(Utill::startVirtualIP(), c.result) << c.name;
        EXPECT_EQ(isMyVirtualIPWorking(), c.result == 1) << c.name;
        EXPECT_TRUE(Utill::stopVirtualIP());
        EXPECT_FALSE(isMyVirtualIPWorking()) << c.name;
    }
}

TEST(Network, PingsAndCarriers)
{
    Configuraion& conf = HaTestConfig();
    EXPECT_GT(pingAnswers("127.0.0.1", 10), 0);
    EXPECT_TRUE(myComunicationIPcheck());       // 127.0.0.1 in the test configuration
    EXPECT_FALSE(serviceIPcheck());             // 192.0.2.99 is nowhere
    conf.setString("AGENT.PARTNER_IP", "no-such-host.invalid");
    EXPECT_FALSE(partnerComunicationIPcheck());  // not resolvable: counted as no answer
    conf.setString("AGENT.PARTNER_IP", "127.0.0.2");
    EXPECT_TRUE(carrierUp("lo"));
    EXPECT_FALSE(carrierUp("nosuchif0"));
}

namespace {

// ICMP's checksum of a packet.
uint16_t IcmpSum(const unsigned char* p, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += (p[i] << 8) | p[i + 1];
    if (n % 2)
        sum += p[n - 1] << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// A raw ICMP socket that sends from addr ("" for any), or -1.
int RawIcmpFrom(const char* addr)
{
    int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (fd >= 0 && *addr && (inet_pton(AF_INET, addr, &a.sin_addr) != 1 || bind(fd, (sockaddr*)&a, sizeof a) != 0))
        return -1;
    return fd;
}

// Sends a copy of the echo request icmp (n bytes) to `to` as the given type, from fd's address.
void SendAs(int fd, const unsigned char* icmp, size_t n, uint8_t type, const sockaddr_in& to)
{
    unsigned char out[1500];
    memcpy(out, icmp, n);
    out[0] = type;
    out[2] = out[3] = 0;
    uint16_t sum = IcmpSum(out, n);
    out[2] = sum >> 8;
    out[3] = sum & 0xff;
    (void)sendto(fd, out, n, 0, (const sockaddr*)&to, sizeof to);
}

// What the host at 10.78.0.2 and .3 (whose kernel answers no ping) sends for each echo request
// from 10.78.0.1 to .2, each with the request's identifier and sequence number unless named.
enum class EAnswer {
    OthersFirst,        // from .3 an echo request (a partner's agent whose pid equals this one's)
                        // and an echo reply, then .2's echo reply
    ReplyFromOther,     // .3's echo reply only
    ReplyToAnotherId,   // .2's echo reply, with another identifier
    RequestFromTarget,  // .2's echo request
};

// In network namespace ns: answers each echo request to .2 as `how` says, then writes a byte
// to `tell` (and one once it listens). Runs until killed. Only system calls: the child of a
// program with threads.
[[noreturn]] void AnswerAs(const char* ns, EAnswer how, int tell)
{
    char path[64];
    snprintf(path, sizeof path, "/run/netns/%s", ns);
    int nsFd = open(path, O_RDONLY);
    if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0)
        _exit(2);
    int quiet = open("/proc/sys/net/ipv4/icmp_echo_ignore_all", O_WRONLY);
    if (quiet < 0 || write(quiet, "1", 1) != 1)
        _exit(2);
    int in = RawIcmpFrom(""), fromOther = RawIcmpFrom("10.78.0.3"), fromTarget = RawIcmpFrom("10.78.0.2");
    if (in < 0 || fromOther < 0 || fromTarget < 0 || write(tell, "r", 1) != 1)
        _exit(2);
    in_addr target{};
    inet_pton(AF_INET, "10.78.0.2", &target);
    for (;;) {
        unsigned char buf[1500];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(in, buf, sizeof buf, 0, (sockaddr*)&from, &len);
        if (n < 20)
            continue;
        const ip* hdr = reinterpret_cast<const ip*>(buf);
        size_t ihl = hdr->ip_hl * 4u;
        if (static_cast<size_t>(n) < ihl + 8 || buf[ihl] != ICMP_ECHO || hdr->ip_dst.s_addr != target.s_addr)
            continue;
        unsigned char* icmp = buf + ihl;
        const size_t icmpLen = n - ihl;
        switch (how) {
        case EAnswer::OthersFirst:
            SendAs(fromOther, icmp, icmpLen, ICMP_ECHO, from);
            SendAs(fromOther, icmp, icmpLen, ICMP_ECHOREPLY, from);
            SendAs(fromTarget, icmp, icmpLen, ICMP_ECHOREPLY, from);
            break;
        case EAnswer::ReplyFromOther:
            SendAs(fromOther, icmp, icmpLen, ICMP_ECHOREPLY, from);
            break;
        case EAnswer::ReplyToAnotherId:
            icmp[5] ^= 0x01;
            SendAs(fromTarget, icmp, icmpLen, ICMP_ECHOREPLY, from);
            break;
        case EAnswer::RequestFromTarget:
            SendAs(fromTarget, icmp, icmpLen, ICMP_ECHO, from);
            break;
        }
        if (write(tell, "s", 1) != 1)
            _exit(2);
    }
}

// This server at 10.78.0.1 and another host at 10.78.0.2 and .3 in network namespace tvgw.
class PingPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(RunCommand({"ip", "netns", "add", "tvgw"}), 0);
        ASSERT_EQ(RunCommand({"ip", "link", "add", "tvg0", "type", "veth", "peer", "name", "gw0", "netns", "tvgw"}), 0);
        ASSERT_EQ(RunCommand({"ip", "addr", "add", "10.78.0.1/24", "dev", "tvg0"}), 0);
        ASSERT_EQ(RunCommand({"ip", "link", "set", "tvg0", "up"}), 0);
        ASSERT_EQ(RunCommand({"ip", "-n", "tvgw", "addr", "add", "10.78.0.2/24", "dev", "gw0"}), 0);
        ASSERT_EQ(RunCommand({"ip", "-n", "tvgw", "addr", "add", "10.78.0.3/24", "dev", "gw0"}), 0);
        ASSERT_EQ(RunCommand({"ip", "-n", "tvgw", "link", "set", "gw0", "up"}), 0);
    }
    void TearDown() override
    {
        Stop();
        RunCommand({"ip", "netns", "del", "tvgw"});
    }
    // The other host answers as `how` says; false when it did not start.
    bool Start(EAnswer how)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        peer_ = fork();
        if (peer_ == 0)
            AnswerAs("tvgw", how, fds[1]);
        close(fds[1]);
        tell_ = fds[0];
        return peer_ > 0 && Told(60000) == 'r';
    }
    // The other host's next byte ('s': it answered a request), or 0 when none came in timeoutMs.
    char Told(int timeoutMs)
    {
        pollfd pfd{tell_, POLLIN, 0};
        char c = 0;
        return poll(&pfd, 1, timeoutMs) == 1 && read(tell_, &c, 1) == 1 ? c : 0;
    }
    void Stop()
    {
        if (peer_ > 0) {
            kill(peer_, SIGKILL);
            waitpid(peer_, nullptr, 0);
        }
        peer_ = -1;
        if (tell_ >= 0)
            close(tell_);
        tell_ = -1;
    }

private:
    pid_t peer_ = -1;
    int tell_ = -1;
};

}  // namespace

// Only the pinged address's echo replies to this ping's identifier count. Packets from another
// host with this pinger's identifier and sequence number (the partner's agent pinging this
// server has the same pid where each agent is alone in a pid namespace, or on twin servers)
// neither spoil the wait for the target's reply nor count for one; nor does a packet from the
// target that is no reply to this ping. Where the target answers, each try waits up to 60 s
// so that load cannot time one out; where it does not, the one try waits 3 s and the other
// host's packet has come within it unless the machine stalled that long (the ping's count is
// then 0 whatever it does with the packet).
TEST_F(PingPeer, OnlyTheAddressesRepliesToThisPingCount)
{
    struct Case {
        const char* name;
        EAnswer how;
        int tries;
        int timeoutMs;
        int answers;
    } cases[] = {
        {"another host's request and reply before each of the target's replies", EAnswer::OthersFirst, 10, 60000, 10},
        {"a reply from another address", EAnswer::ReplyFromOther, 1, 3000, 0},
        {"the target's reply to another identifier", EAnswer::ReplyToAnotherId, 1, 3000, 0},
        {"an echo request from the target", EAnswer::RequestFromTarget, 1, 3000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Start(c.how)) << "the other host did not start";
        EXPECT_EQ(pingAnswers("10.78.0.2", c.tries, c.timeoutMs), c.answers);
        for (int i = 0; i < c.tries; ++i)
            EXPECT_EQ(Told(60000), 's') << "the other host did not see request " << i;
        Stop();
    }
}

TEST(Shell, OutputStatusAndHelpers)
{
    int status = -1;
    EXPECT_EQ(shellCommand("printf 'a\\nb'", &status), "a\n\nb\n");  // each piece gets a line feed
    EXPECT_EQ(status, 0);
    EXPECT_EQ(shellCommand("echo err >&2; exit 3", &status), "");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    EXPECT_EQ(getProcessName("/usr/talvero/bin/ZELK"), "ZELK");
    EXPECT_EQ(getProcessName("FileRelay"), "FileRelay");
    EXPECT_EQ(getProcessName(""), "");
    EXPECT_EQ(getCurrentTime().size(), 14u);
    EXPECT_DOUBLE_EQ(string2double("20240102030405"), 20240102030405.0);
}

// The programs this test starts, ended whatever the test's outcome.
class Launch : public ::testing::Test {
protected:
    void SetUp() override { HaTestConfig().setInt("AGENT.WAITING_TIME_BEFORE_PROCESS_RUN", 0); }
    void TearDown() override
    {
        KillNamed(names);
        HaTestConfig().setInt("PROCESS_CHECK.PROCESS_NUM", 0);
    }
    std::string program(const std::string& tag)
    {
        names.push_back(ProgramName(tag));
        return LingeringProgram(dir, names.back());
    }
    // A program run without arguments that takes signals as they come: a script that becomes a
    // copy of sleep named after the tag (a shell's own waits would let blocked signals in).
    std::string plainProgram(const std::string& tag)
    {
        names.push_back(ProgramName(tag));
        std::string path = dir / (names.back() + ".sh");
        WriteText(path, "#!/bin/sh\nexec " + CopyOfSleep(dir, names.back()) + " 120\n");
        chmod(path.c_str(), 0755);
        return path;
    }
    TempDir dir{"/usr/talvero"};
    std::vector<std::string> names;
};

TEST_F(Launch, DirectRunGivesHandlesThatKillEndsLastFirst)
{
    LogCapture log;
    std::string a = program("a"), b = program("b");
    HandlerList list = Utill::processRun({a, dir / "missing", b});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(WaitFor([&] { return ProcessesNamed(names[0]) == 1 && ProcessesNamed(names[1]) == 1; }));
    EXPECT_TRUE(log.has(a + " started run..") && log.has(b + " started run.."));
    EXPECT_TRUE(log.has("some of processes did not start"));
    EXPECT_EQ(log.count("<E> ======================================================\n"), 2);
    EXPECT_TRUE(log.has("<E> ================ process run =========================\n"));

    const std::string killedA = "[" + std::to_string(list[0].id()) + "] killed";
    const std::string killedB = "[" + std::to_string(list[1].id()) + "] killed";
    EXPECT_TRUE(Utill::processKill(&list));
    EXPECT_TRUE(list.empty());  // waited for: their pids are free for others
    EXPECT_EQ(ProcessesNamed(names[0]) + ProcessesNamed(names[1]), 0);
    std::string text = log.text();
    ASSERT_NE(text.find(killedA), std::string::npos);
    EXPECT_LT(text.find(killedB), text.find(killedA));
    EXPECT_TRUE(Utill::processKill(&list));
    EXPECT_TRUE(Utill::processKill(nullptr));
}

TEST_F(Launch, DirectRunOfTheConfiguredListAndKillOfOneThatEnded)
{
    LogCapture log;
    SetPrograms({program("c")});
    HandlerList list = Utill::processRun();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(WaitFor([&] { return ProcessesNamed(names[0]) == 1; }));
    EXPECT_FALSE(log.has("some of processes did not start"));
    EXPECT_TRUE(log.has("<E> \n" + std::string(55, '=') + "\n===================  failover  ==========================\n" +
                        std::string(55, '=') + "\n"));
    // ended by someone else before the kill: still waited for, nothing else is hit
    KillNamed(names);
    EXPECT_TRUE(Utill::processKill(&list));
    EXPECT_TRUE(list.empty());
}

// Children of this test program named so, alive or ended and not yet collected: "Z" for the
// latter, "R", "S" and the like for the others.
static std::string ChildrenNamed(const std::string& name)
{
    std::string states;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        if (!isdigit(static_cast<unsigned char>(entry.path().filename().string()[0])))
            continue;
        // read directly: a process that ends meanwhile fails the read
        char buf[512];
        int fd = open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ssize_t got = read(fd, buf, sizeof buf - 1);
        close(fd);
        std::string stStat(buf, got > 0 ? static_cast<size_t>(got) : 0);
        size_t nClose = stStat.rfind(')');
        size_t nOpen = stStat.find('(');
        if (nClose == std::string::npos || nOpen == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(stStat.c_str() + nClose + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() &&
            stStat.substr(nOpen + 1, nClose - nOpen - 1) == name)
            states += state;
    }
    return states;
}

TEST_F(Launch, ProgramNamedByAKey)
{
    Configuraion& conf = HaTestConfig();
    conf.setString("ADVENCE.TEST_PROGRAM", program("d"));
    EXPECT_TRUE(Utill::shellFileRun("ADVENCE.TEST_PROGRAM"));
    EXPECT_TRUE(WaitFor([&] { return ProcessesNamed(names[0]) == 1; }));
    conf.setString("ADVENCE.TEST_PROGRAM", dir / "missing");
    EXPECT_FALSE(Utill::shellFileRun("ADVENCE.TEST_PROGRAM"));

    // A program that ends by itself is collected: no zombie stays behind until the agent ends.
    // Judged once it has run (its marker is there) and is gone altogether: while it is still
    // alive, between its marker and its end, it is no zombie yet either.
    names.push_back(ProgramName("z"));
    std::string stMarker = dir / "z.ran";
    WriteText(dir / names.back(), "#!/bin/sh\ntouch " + stMarker + "\n");
    chmod((dir / names.back()).c_str(), 0755);
    conf.setString("ADVENCE.TEST_PROGRAM", dir / names.back());
    EXPECT_TRUE(Utill::shellFileRun("ADVENCE.TEST_PROGRAM"));
    EXPECT_TRUE(WaitFor([&] { return access(stMarker.c_str(), F_OK) == 0 && ChildrenNamed(names.back()).empty(); }))
        << "children left in states [" << ChildrenNamed(names.back()) << "] (Z: not collected)";
}

TEST_F(Launch, StartScriptRunsTheProgramsWithoutTheAddress)
{
    std::string e = program("e");
    WriteText(SHELL_SCRIPT_PATH, "cd " + dir.str() + "/\n" + e + " &\n");
    chmod(SHELL_SCRIPT_PATH, 0600);  // made runnable by the start itself
    EXPECT_TRUE(Utill::voidProcessRun(true));
    EXPECT_TRUE(WaitFor([&] { return ProcessesNamed(names[0]) == 1; }));
    EXPECT_FALSE(isMyVirtualIPWorking());
}

// The log file (which the logging library opens without close-on-exec) and any other descriptor
// of the agent stay out of the programs it starts: a supervised program runs for months and
// would keep a purged day's log file's space.
TEST_F(Launch, StartedProgramsHoldNoneOfTheAgentsDescriptors)
{
    LogCapture log;
    LOG_DEBUG("log file open");
    int fdMarker = open((dir / "marker").c_str(), O_WRONLY | O_CREAT, 0644);  // inheritable
    ASSERT_GE(fdMarker, 0);
    names.push_back(ProgramName("f"));
    std::string stPath = dir / names.back(), stFds = dir / "fds";
    WriteText(stPath, "#!/bin/sh\nls -l /proc/$$/fd >" + stFds + ".part && mv " + stFds + ".part " + stFds + "\n");
    chmod(stPath.c_str(), 0755);
    WriteText(SHELL_SCRIPT_PATH, "cd " + dir.str() + "/\n" + stPath + " &\n");
    EXPECT_TRUE(Utill::voidProcessRun(true));
    ASSERT_TRUE(WaitFor([&] { return access(stFds.c_str(), F_OK) == 0; }));
    struct Route {
        const char* name;
        std::string fds;
    } routes[] = {{"start script", ReadText(stFds)}, {"shell command", shellCommand("ls -l /proc/self/fd")}};
    for (const Route& r : routes) {
        EXPECT_NE(r.fds.find("/dev/"), std::string::npos) << r.name << ": " << r.fds;  // the listing is there
        EXPECT_EQ(r.fds.find("ha.log"), std::string::npos) << r.name << ": " << r.fds;
        EXPECT_EQ(r.fds.find("marker"), std::string::npos) << r.name << ": " << r.fds;
    }
    close(fdMarker);
}

// The library's threads, the receiver's among them, block SIGTERM, SIGQUIT and SIGPIPE, and
// whoever started the agent may have left signals ignored (nohup: SIGHUP): a program the agent
// starts must still end on the signal of its kill command. Each route starts a program from a
// thread that blocks those three, in a test program that ignores SIGHUP meanwhile.
TEST_F(Launch, StartedProgramsEndOnTheKillCommandsSignal)
{
    struct IgnoredHangUp {
        struct sigaction before {};
        IgnoredHangUp()
        {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigaction(SIGHUP, &ignore, &before);
        }
        ~IgnoredHangUp() { sigaction(SIGHUP, &before, nullptr); }
    } ignoredHangUp;
    Configuraion& conf = HaTestConfig();
    for (const std::string signal : {"TERM", "HUP"}) {
        const std::string tag = signal.substr(0, 1);
        const size_t first = names.size();
        std::string script = plainProgram("s" + tag), direct = plainProgram("d" + tag), key = plainProgram("k" + tag);
        WriteText(SHELL_SCRIPT_PATH, "cd " + dir.str() + "/\n" + script + " &\n");
        conf.setString("ADVENCE.TEST_PROGRAM", key);
        HandlerList list;
        std::thread([&] {
            sigset_t blocked;
            sigemptyset(&blocked);
            for (int s : {SIGTERM, SIGQUIT, SIGPIPE})
                sigaddset(&blocked, s);
            pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
            Utill::voidProcessRun(true);
            list = Utill::processRun({direct});
            Utill::shellFileRun("ADVENCE.TEST_PROGRAM");
        }).join();
        const std::vector<std::string> running(names.begin() + static_cast<long>(first), names.end());
        SetPrograms(running);
        ASSERT_TRUE(WaitFor([&] { return Utill::isProcessRunning(ALL_MODE); })) << signal;
        conf.setString("ADVENCE.PROCESS_KILL_COMMAND", "pkill -" + signal + " -x");
        Utill::processKill();
        auto left = [&] {
            std::string text;
            const char* routes[] = {"start script", "direct launch", "program by key"};
            for (size_t i = 0; i < running.size(); ++i)
                if (ProcessesNamed(running[i]) > 0)
                    text += std::string(routes[i]) + "; ";
            return text;
        };
        EXPECT_TRUE(WaitFor([&] { return left().empty(); })) << "SIG" << signal << " did not end: " << left();
        Utill::processKill(&list);  // collects the direct launch's child
    }
    conf.setString("ADVENCE.PROCESS_KILL_COMMAND", "pkill -KILL -x");
}

TEST(LaunchDeathTest, WhatEndsTheAgent)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HaTestConfig();
    unlink(SHELL_SCRIPT_PATH);
    EXPECT_DEATH(Utill::voidProcessRun(true), "can't run processes\\[127\\]");
    HandlerList list;
    EXPECT_DEATH(Utill::isProcessRunning(&list), "");
}

// A program launched by its key is collected by a thread of its own. When no thread can be
// made, the program still runs and the agent goes on: the failure is logged, not thrown. The
// child makes room for one more task only: it runs as a user whose processes are only its own
// (root's are not limited) and lowers its process limit to its task count plus one.
TEST(LaunchDeathTest, ProgramNamedByAKeyWithoutAThreadToCollectIt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HaTestConfig();
    auto checks = [] {
        std::string failures;
        TempDir dir{"/usr/talvero"};
        chmod(dir.str().c_str(), 0755);
        // the program must not fork (its shell execs a copy of sleep): there is no room for that
        const std::string name = ProgramName("n");
        std::string sleeper = CopyOfSleep(dir, name), stPath = dir / "n.sh";
        WriteText(stPath, "#!/bin/sh\nexec " + sleeper + " 60\n");
        chmod(stPath.c_str(), 0755);
        HaTestConfig().setString("ADVENCE.TEST_PROGRAM", stPath);
        const uid_t uid = 3000000 + static_cast<uid_t>(getpid());
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
            ExitWithFailures(std::string("no other user: ") + strerror(errno) + "\n");
        rlimit before{};
        getrlimit(RLIMIT_NPROC, &before);
        rlimit tight = before;
        tight.rlim_cur = static_cast<rlim_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                           std::filesystem::directory_iterator{})) + 1;
        setrlimit(RLIMIT_NPROC, &tight);
        bool bStarted = false;
        try {
            bStarted = Utill::shellFileRun("ADVENCE.TEST_PROGRAM");
        } catch (const std::exception& e) {
            failures += std::string("thrown: ") + e.what() + "\n";
        }
        setrlimit(RLIMIT_NPROC, &before);
        if (!bStarted)
            failures += "not started\n";
        if (!WaitFor([&] { return ProcessesNamed(name) == 1; }))
            failures += "the program does not run\n";
        KillNamed({name});
        ExitWithFailures(failures);
    };
    EXPECT_EXIT(checks(), ::testing::ExitedWithCode(0), "collect(.|\n)*all held");
}

TEST(KeyWord, CommandLinesOfTheProgramsProcesses)
{
    FakeProc proc;
    proc.add("ZELK", "S (sleeping)", FakeProc::cmdline({"/usr/talvero/bin/ZELK", "nodaemon"}));
    proc.add("FileRelay", "Z (zombie)", "");
    proc.add("bash", "S (sleeping)", FakeProc::cmdline({"bash", "-c", "echo upload"}));
    proc.add("kworker", "I (idle)", "");
    struct Case {
        const char* name;
        std::vector<std::string> names;
        const char* keyWord;
        int result;
    } cases[] = {
        {"argument of the program", {"ZELK"}, "nodaemon", 0},
        {"its path", {"ZELK"}, "/usr/talvero", 0},
        {"second program", {"FileRelay", "ZELK"}, "nodaemon", 0},
        {"word nowhere", {"ZELK"}, "restart", 1},
        {"word only in another process", {"ZELK"}, "upload", 1},
        {"a zombie is not running", {"FileRelay"}, "", 1},
        {"the name in a line without arguments", {"kworker"}, "[kworker]", 0},
        {"no programs", {}, "", 1},
        {"an empty name matches nothing", {""}, "ZELK", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utill::advenceRunCheck(proc.dir.str(), c.names, c.keyWord), c.result) << c.name;
    EXPECT_EQ(Utill::advenceRunCheck(proc.dir / "missing", {"ZELK"}, "ZELK"), 1);
}

TEST_F(Launch, KeyWordOfTheConfiguredPrograms)
{
    Configuraion& conf = HaTestConfig();
    names.push_back(ProgramName("k"));
    std::string path = CopyOfSleep(dir, names[0]);
    SetPrograms({path});
    // the program's own name as the key word: a shell pipeline would find its own grep
    conf.setString("ADVENCE.KEYWORD", names[0]);
    EXPECT_EQ(Utill::advenceRunCheck(0), 1);
    Peer p = Peer::spawn({path, "60", "0.7654321"});
    conf.setString("ADVENCE.KEYWORD", "0.7654321");
    EXPECT_TRUE(WaitFor([&] { return Utill::advenceRunCheck(0) == 0; }));
    conf.setString("ADVENCE.KEYWORD", "1234567");
    EXPECT_EQ(Utill::advenceRunCheck(0), 1);
    conf.setString("ADVENCE.KEYWORD", "0.7654321");
    p.stop();
    EXPECT_EQ(Utill::advenceRunCheck(0), 1);
}

TEST(Database, TakenAsWorkingAtOnceAndTimeDifference)
{
    HaTestConfig();
    LogCapture log;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(isDBOn(nullptr));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));  // no wait of a try
    EXPECT_TRUE(log.has("DB is working"));
    EXPECT_TRUE(DBFileCheck());
    Utill::DBRun();
    Utill::changeMacAddress();
    Utill::rollBackMacAddress();
    EXPECT_DOUBLE_EQ(calculateDefferentTime("20240102030405", "20240102030410"), 5.0);
    EXPECT_DOUBLE_EQ(calculateDefferentTime("10", "4"), -6.0);
}
