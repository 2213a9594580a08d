// The agent object's routines that its flow never calls: the start and kill of the programs,
// the restart check against an address that answers from another host, and the service-LAN
// watcher, started through the agent, against the carrier of a veth pair named eth0. Runs in
// network and mount namespaces of its own (the agent's folders are empty); the other host is a
// network namespace of this one's. A watcher never returns: it runs in a child process that
// ends with the test's verdict.
#include <gtest/gtest.h>

#include "CAgent.h"
#include "ha_test_host.h"
#include "initialization.h"

static OwnNetwork ownNetwork;
static OwnFolders ownFolders;

namespace {

class Agent : public ::testing::Test {
protected:
    void SetUp() override
    {
        Configuraion& conf = HaTestConfig();
        conf.setString("ADVENCE.PROCESS_KILL_COMMAND", "pkill -KILL -x");
        conf.setString("AGENT.VIRTUAL_IP", "192.0.2.99");
        conf.setInt("AGENT.WAITING_TIME_BEFORE_PROCESS_RUN", 0);
        std::filesystem::create_directories("/usr/talvero/bin/ini");
        unlink(RUN_INFO_FILE_PATH);
    }
    void TearDown() override
    {
        KillNamed(names);
        HaTestConfig().setInt("PROCESS_CHECK.PROCESS_NUM", 0);
        // the other host and the veth pairs, whether the test got to its end or not
        RunCommand({"ip", "netns", "del", "tvother"}, "/dev/null");
        RunCommand({"ip", "link", "del", "eth0"}, "/dev/null");
    }
    std::string name(const std::string& tag)
    {
        names.push_back(ProgramName(tag));
        return names.back();
    }
    // Whether every program of the list has exactly one live process.
    bool allRun() const
    {
        for (const std::string& n : names)
            if (ProcessesNamed(n) != 1)
                return false;
        return true;
    }
    bool noneRuns() const
    {
        for (const std::string& n : names)
            if (ProcessesNamed(n) != 0)
                return false;
        return true;
    }

    TempDir dir{"/usr/talvero"};
    std::vector<std::string> names;
};

// A command of ip(8); false when it fails.
bool Ip(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv) == 0;
}

}  // namespace

TEST_F(Agent, StartsAndKillsTheProgramsAndKeepsItsName)
{
    LogCapture log;
    SetPrograms({LingeringProgram(dir, name("a")), LingeringProgram(dir, name("b"))});
    CAgent agent(SLAVE);
    EXPECT_EQ(agent.getMode(), SLAVE);
    EXPECT_EQ(agent.getAgentName(), "noName");
    EXPECT_FALSE(agent.isRunning());

    EXPECT_TRUE(agent.processStart());
    EXPECT_TRUE(agent.isRunning());
    EXPECT_TRUE(WaitFor([&] { return allRun(); }));
    EXPECT_FALSE(isMyVirtualIPWorking());  // the address is not touched
    initialization runInfo;
    runInfo.loadFile(RUN_INFO_FILE_PATH);
    EXPECT_EQ(runInfo.getString("TRACE.LAST_RUN_TIME").size(), 14u);

    agent.setAgentName("master");
    EXPECT_EQ(agent.getAgentName(), "master");
    EXPECT_TRUE(agent.kill());
    EXPECT_TRUE(WaitFor([&] { return noneRuns(); }));
    EXPECT_EQ(log.count("<E> process killed[master]"), 1);
    EXPECT_TRUE(agent.kill());  // nothing runs: no kill, no line
    EXPECT_EQ(log.count("process killed["), 1);
}

TEST_F(Agent, WithoutTheScriptsFolderTheAgentEnds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::filesystem::remove_all("/usr/talvero/bin/ini");
    EXPECT_DEATH(CAgent agent(MASTER), "failed to creat processList");
}

TEST_F(Agent, RestartCheckSeesTheAddressAnsweringFromAnotherHost)
{
    // the other host: a network namespace joined to this one by a veth pair
    ASSERT_TRUE(Ip({"netns", "add", "tvother"}));
    ASSERT_TRUE(Ip({"link", "add", "tvr0", "type", "veth", "peer", "name", "eth0", "netns", "tvother"}));
    ASSERT_TRUE(Ip({"addr", "add", "10.77.0.1/24", "dev", "tvr0"}));
    ASSERT_TRUE(Ip({"link", "set", "tvr0", "up"}));
    ASSERT_TRUE(Ip({"-n", "tvother", "addr", "add", "10.77.0.2/24", "dev", "eth0"}));
    ASSERT_TRUE(Ip({"-n", "tvother", "link", "set", "eth0", "up"}));
    ASSERT_GT(pingAnswers("10.77.0.2", 10), 0);

    LogCapture log;
    SetPrograms({});
    CAgent agent(SLAVE);
    struct Case {
        const char* address;
        bool restart;
    } cases[] = {
        {"10.77.0.2", true},   // answers from the other host
        {"10.77.0.1", false},  // answers, but from this host
        {"10.77.0.9", false},  // nobody answers
    };
    for (const Case& c : cases) {
        HaTestConfig().setString("AGENT.VIRTUAL_IP", c.address);
        EXPECT_EQ(agent.isRestart(), c.restart) << c.address;
    }
    EXPECT_EQ(log.count("<D> \n=======================\nsome pc is using the virtual ip address\n=======================\n"), 4);
}

TEST_F(Agent, LanWatcherKillsTheProgramsWhenTheCarrierStaysDown)
{
    // eth0's carrier is up while its peer is up
    ASSERT_TRUE(Ip({"link", "add", "eth0", "type", "veth", "peer", "name", "tvlan0"}));
    ASSERT_TRUE(Ip({"link", "set", "eth0", "up"}));
    ASSERT_TRUE(Ip({"link", "set", "tvlan0", "up"}));
    ASSERT_TRUE(WaitFor([] { return carrierUp("eth0"); }));
    const int nWait = 5;  // room to bring the carrier back within the watcher's wait on a busy machine
    HaTestConfig().setInt("AGENT.LAN_CARD_CHECK_PURGEAGE", nWait);
    const std::string a = CopyOfSleep(dir, name("wa")), b = CopyOfSleep(dir, name("wb"));
    SetPrograms({a, b});

    auto checks = [&] {
        LogCapture log;
        std::string failures;
        const std::string down = "eth0 carrier down: the programs are killed in 5 s unless it comes back";
        const std::string kill = "/sys/class/net/eth0/carrier is not 1. process kill";
        CAgent agent(SLAVE);  // kills the programs: they start after it
        Peer pa = Peer::spawn({a, "60"}), pb = Peer::spawn({b, "60"});
        if (!WaitFor([&] { return allRun(); }))
            failures += "programs not running\n";
        agent.startLanPortChecker();
        agent.startLanPortChecker();  // once only
        // a blip shorter than the wait leaves the programs alone
        Ip({"link", "set", "tvlan0", "down"});
        if (!WaitFor([&] { return log.count(down) == 1; }))
            failures += "carrier loss not seen\n";
        Ip({"link", "set", "tvlan0", "up"});
        if (!WaitFor([&] { return log.has("eth0 carrier back: the programs stay"); }, 300))
            failures += "carrier's return not seen\n";
        // down to stay
        Ip({"link", "set", "tvlan0", "down"});
        if (!WaitFor([&] { return log.count(down) == 2; }, 300))
            failures += "second carrier loss not seen\n";
        if (log.count(kill) != 0 || !allRun())
            failures += "programs killed after a blip\n";
        if (pa.wait(std::chrono::seconds(30)) != 128 + SIGKILL || pb.wait(std::chrono::seconds(5)) != 128 + SIGKILL)
            failures += "programs not killed while the carrier stayed down\n";
        if (log.count(kill) != 1)
            failures += "kill line count " + std::to_string(log.count(kill)) + "\n";
        ExitWithFailures(failures);
    };
    EXPECT_EXIT(checks(), ::testing::ExitedWithCode(0), "all held");
}
