// The three workers outside the decision table: the process checker's thread and its kill of a
// related program; the sender's start-time key, its end when the run-information file fails, and
// its routines that the agent's flow never calls; the receiver's likewise. Runs in network and
// mount namespaces of its own (the virtual address goes on lo, the agent's folders are empty).
// A thread that never returns runs in a child process that ends with the test's verdict.
#include <gtest/gtest.h>

#include <Poco/Thread.h>

#include "CAgent.h"
#include "CHeartReciver.h"
#include "CHeartSender.h"
#include "ProcessChecker.h"
#include "ha_test_host.h"
#include "initialization.h"

static OwnNetwork ownNetwork;
static OwnFolders ownFolders;

namespace {

// The receiver's start of the programs, recorded instead of done.
struct RecordingSystem : HaSystem {
    bool runResult = true;
    std::string actions;
    bool voidProcessRun(bool start) override
    {
        actions += start ? "R1" : "R0";
        return runResult;
    }
};

class Workers : public ::testing::Test {
protected:
    void SetUp() override
    {
        Configuraion& conf = HaTestConfig();
        conf.setInt("PROCESS_CHECK.PROCESS_NUM", 0);
        conf.setString("AGENT.RELATED_PROCESS", "");
        conf.setString("ADVENCE.PROCESS_KILL_COMMAND", "pkill -KILL -x");
        conf.setInt("AGENT.IGNORE_TIME", 10);
        conf.setString("AGENT.GATEWAY_IP", "127.0.0.1");
        conf.setString("AGENT.PARTNER_IP", "127.0.0.2");
        conf.setString("AGENT.VIRTUAL_IP_START_COMMAND", "ip addr add 192.0.2.99/32 dev lo label lo:9");
        Utill::virtualIPCountdown = -1;
        unlink(RUN_INFO_FILE_PATH);
    }
    void TearDown() override
    {
        KillNamed(names);
        Utill::stopVirtualIP();
        HaTestConfig().setInt("PROCESS_CHECK.PROCESS_NUM", 0);
    }
    std::string name(const std::string& tag)
    {
        names.push_back(ProgramName(tag));
        return names.back();
    }
    static std::string runInfo(const std::string& key)
    {
        initialization ini;
        ini.loadFile(RUN_INFO_FILE_PATH);
        return ini.mpConf->getString(key, "");
    }

    TempDir dir{"/usr/talvero"};
    std::vector<std::string> names;
    std::atomic<bool> running{false};
    std::atomic<MODE> mode{SLAVE};
};

}  // namespace

TEST_F(Workers, ProcessCheckerThreadKeepsTheFlag)
{
    std::string path = CopyOfSleep(dir, name("pc"));
    SetPrograms({path});
    mode = MASTER;
    running = true;  // nothing runs yet: the first scan must clear it
    auto checks = [&] {
        LogCapture log;
        std::string failures;
        auto* pChecker = new ProcessChecker(nullptr, &running, &mode, "noName");
        if (pChecker->getCheckingCycle() != 1000)
            failures += "cycle not in milliseconds\n";
        Poco::Thread thread;
        thread.start(*pChecker);
        if (!WaitFor([&] { return !running.load(); }))
            failures += "flag not cleared while nothing runs\n";
        {
            Peer program = Peer::spawn({path, "60"});
            if (!WaitFor([&] { return running.load(); }))
                failures += "flag not set while the program runs\n";
            if (!log.has("ProcessRuning[noName][MODE:M]: 1"))
                failures += "no notice line with the master's letter\n";
        }
        if (!WaitFor([&] { return !running.load(); }))
            failures += "flag not cleared once the program ended\n";
        ExitWithFailures(failures);
    };
    EXPECT_EXIT(checks(), ::testing::ExitedWithCode(0), "all held");
}

TEST_F(Workers, ProcessCheckerWithoutItsFlagEndsTheAgent)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(ProcessChecker(nullptr, nullptr, &mode, "noName"), "");
}

TEST_F(Workers, RelatedProgramKilledOnlyWhenOneIsNamed)
{
    Configuraion& conf = HaTestConfig();
    // nothing named: the command (here one that leaves a trace) is not run
    conf.setString("ADVENCE.PROCESS_KILL_COMMAND", "touch " + dir / "ran");
    ProcessChecker quiet(nullptr, &running, &mode, "noName");
    quiet.killRelatedProcess();
    EXPECT_FALSE(std::filesystem::exists(dir / "ran"));

    std::string path = CopyOfSleep(dir, name("rp"));
    conf.setString("ADVENCE.PROCESS_KILL_COMMAND", "pkill -KILL -x");
    conf.setString("AGENT.RELATED_PROCESS", names.back());
    ProcessChecker checker(nullptr, &running, &mode, "noName");
    Peer related = Peer::spawn({path, "60"});
    ASSERT_TRUE(WaitFor([&] { return ProcessesNamed(names.back()) == 1; }));
    checker.killRelatedProcess();
    EXPECT_EQ(related.wait(std::chrono::seconds(20)), 128 + SIGKILL);
}

TEST_F(Workers, SenderReadsTheStartTimeKeyOfItsName)
{
    WriteText(RUN_INFO_FILE_PATH,
              "[TRACE]\nMASTER_LAST_RUN_TIME = 11\nSLAVE_LAST_RUN_TIME = 22\nLAST_RUN_TIME = 33\n");
    struct Case {
        const char* name;
        const char* value;
    } cases[] = {{"master", "11"}, {"master1", "11"}, {"slave", "22"}, {"master2", "22"},
                 {"noName", "33"}, {"slaveAlone", "33"}, {"Master", "33"}};
    for (const Case& c : cases) {
        CHeartSender sender(nullptr, &running, &mode, c.name);
        EXPECT_EQ(sender.getProcessStartedTime(), c.value) << c.name;
    }
}

TEST_F(Workers, SenderEndsTheAgentWithoutItsStartTime)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CHeartSender sender(nullptr, &running, &mode, "noName");
    EXPECT_DEATH(sender.getProcessStartedTime(), "runinfo\\.txt\\[noName\\]");
    WriteText(RUN_INFO_FILE_PATH, "[TRACE]\nMASTER_LAST_RUN_TIME = 11\n");
    EXPECT_DEATH(sender.getProcessStartedTime(), "TRACE\\.LAST_RUN_TIME\\[noName\\]");
}

TEST_F(Workers, SenderStartsTheProgramsOnce)
{
    LogCapture log;
    std::string path = LingeringProgram(dir, name("sp"));
    SetPrograms({path});
    WriteText(SHELL_SCRIPT_PATH, CAgent::processRunScript({path}));
    WriteText(RUN_INFO_FILE_PATH, "[TRACE]\nLAST_RUN_TIME = 1\n");
    CHeartSender sender(nullptr, &running, &mode, "slaveAlone");
    ASSERT_TRUE(sender.startProcess());
    EXPECT_TRUE(running.load());
    EXPECT_TRUE(isMyVirtualIPWorking());
    EXPECT_TRUE(WaitFor([&] { return ProcessesNamed(names[0]) == 1; }));
    EXPECT_EQ(runInfo("TRACE.SLAVE_LAST_RUN_TIME").size(), 14u);
    EXPECT_EQ(runInfo("TRACE.LAST_RUN_TIME"), "1");
    EXPECT_TRUE(log.has("run info file changed:TRACE.SLAVE_LAST_RUN_TIME("));

    EXPECT_FALSE(sender.startProcess());  // they run: nothing started twice
    EXPECT_TRUE(log.has("tried to start process. but it's already running"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(ProcessesNamed(names[0]), 1);
}

TEST_F(Workers, SenderDoesNotTakeAFailedAddressForStarted)
{
    std::string path = LingeringProgram(dir, name("sf"));
    SetPrograms({path});
    WriteText(SHELL_SCRIPT_PATH, CAgent::processRunScript({path}));
    HaTestConfig().setString("AGENT.VIRTUAL_IP_START_COMMAND", "echo address busy");
    CHeartSender sender(nullptr, &running, &mode, "noName");
    EXPECT_FALSE(sender.startProcess());
    EXPECT_FALSE(running.load());
    EXPECT_EQ(ProcessesNamed(names[0]), 0);
    EXPECT_FALSE(std::filesystem::exists(RUN_INFO_FILE_PATH));
}

TEST_F(Workers, SenderPingsThePartner)
{
    Configuraion& conf = HaTestConfig();
    CHeartSender sender(nullptr, &running, &mode, "noName");
    EXPECT_EQ(sender.getDBMode(), 1);
    EXPECT_EQ(sender.getCurrentTime().size(), 14u);
    struct Case {
        const char* partner;
        bool ok;
    } cases[] = {{"127.0.0.1", true}, {"192.0.2.77", false}, {"no-such-host.invalid", false}};
    for (const Case& c : cases) {
        conf.setString("AGENT.PARTNER_IP", c.partner);
        sender.readPartner();
        EXPECT_EQ(sender.isPartnerNetworkOK(), c.ok) << c.partner;
    }
}

TEST_F(Workers, StartTimeWrittenUnderTheKeyOfTheName)
{
    struct Case {
        const char* name;
        const char* reciverKey;
        const char* senderKey;
    } cases[] = {
        {"master", "TRACE.MASTER_LAST_RUN_TIME", "TRACE.MASTER_LAST_RUN_TIME"},
        {"slave", "TRACE.SLAVE_LAST_RUN_TIME", "TRACE.SLAVE_LAST_RUN_TIME"},
        {"slaveAlone", "TRACE.LAST_RUN_TIME", "TRACE.SLAVE_LAST_RUN_TIME"},
        {"noName", "TRACE.LAST_RUN_TIME", "TRACE.LAST_RUN_TIME"},
    };
    for (const Case& c : cases) {
        for (bool bSender : {false, true}) {
            WriteText(RUN_INFO_FILE_PATH, "[TRACE]\nMASTER_LAST_RUN_TIME = 1\nSLAVE_LAST_RUN_TIME = 1\nLAST_RUN_TIME = 1\n");
            if (bSender)
                CHeartSender(nullptr, &running, &mode, c.name).saveStartedTime();
            else
                CHeartReciver(nullptr, &running, &mode, c.name).saveStartedTime();
            const std::string key = bSender ? c.senderKey : c.reciverKey;
            for (const char* k : {"TRACE.MASTER_LAST_RUN_TIME", "TRACE.SLAVE_LAST_RUN_TIME", "TRACE.LAST_RUN_TIME"})
                EXPECT_EQ(runInfo(k).size(), key == k ? 14u : 1u) << c.name << (bSender ? " sender " : " receiver ") << k;
        }
    }
}

TEST_F(Workers, ReciverStartsTheProgramsAndFailsOver)
{
    LogCapture log;
    RecordingSystem sys;
    Poco::AutoPtr<CHeartReciver> r = new CHeartReciver(nullptr, &running, &mode, "master", &sys);
    EXPECT_EQ(r->getCurrentTime().size(), 14u);
    r->setMode(MASTER);
    EXPECT_EQ(mode.load(), MASTER);
    r->setMode(SLAVE);

    r->failOver();
    EXPECT_EQ(mode.load(), MASTER);
    EXPECT_EQ(sys.actions, "R0");
    EXPECT_TRUE(running.load());
    EXPECT_EQ(runInfo("TRACE.MASTER_LAST_RUN_TIME").size(), 14u);
    EXPECT_TRUE(log.has("<E> SLAVE->MASTER[master]"));

    // the address did not come up: not started, nothing recorded
    running = false;
    sys = RecordingSystem();
    sys.runResult = false;
    unlink(RUN_INFO_FILE_PATH);
    EXPECT_FALSE(r->startProcess());
    EXPECT_EQ(sys.actions, "R0");
    EXPECT_FALSE(running.load());
    EXPECT_FALSE(std::filesystem::exists(RUN_INFO_FILE_PATH));
}

TEST_F(Workers, ReciverAskedToStartRunningProgramsEndsTheAgent)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    RecordingSystem sys;
    running = true;
    Poco::AutoPtr<CHeartReciver> r = new CHeartReciver(nullptr, &running, &mode, "noName", &sys);
    EXPECT_DEATH(r->startProcess(), "tried to start process. but it's already running");
}

TEST_F(Workers, ReciverComparesStartTimes)
{
    Poco::AutoPtr<CHeartReciver> r = new CHeartReciver(nullptr, &running, &mode, "noName");
    EXPECT_FALSE(r->isStartedProcessFaster("20240102030406"));  // no run-information file
    WriteText(RUN_INFO_FILE_PATH, "[TRACE]\nLAST_RUN_TIME = 20240102030405\n");
    struct Case {
        const char* partner;
        bool later;
    } cases[] = {{"20240102030406", true}, {"20240102030405", false}, {"20240102030404", false},
                 {"20250101000000", true}, {"", false}};
    for (const Case& c : cases)
        EXPECT_EQ(r->isStartedProcessFaster(c.partner), c.later) << c.partner;
}

TEST_F(Workers, ReciverKeepUpAndOwnNetwork)
{
    Configuraion& conf = HaTestConfig();
    Poco::AutoPtr<CHeartReciver> r = new CHeartReciver(nullptr, &running, &mode, "noName");
    EXPECT_FALSE(r->isKeepingUpMessage());  // no beat yet
    r->markMessage();
    EXPECT_TRUE(r->isKeepingUpMessage());
    conf.setInt("AGENT.IGNORE_TIME", 0);
    Poco::AutoPtr<CHeartReciver> strict = new CHeartReciver(nullptr, &running, &mode, "noName");
    strict->markMessage();
    EXPECT_FALSE(strict->isKeepingUpMessage());  // the half-second pause is already too long

    EXPECT_TRUE(r->isMyNetworkOK());
    LogCapture log;
    conf.setString("AGENT.GATEWAY_IP", "no-such-host.invalid");
    EXPECT_FALSE(r->isMyNetworkOK());
    EXPECT_TRUE(log.has("my network has some problems: "));
    conf.setString("AGENT.GATEWAY_IP", "192.0.2.77");
    EXPECT_FALSE(r->isMyNetworkOK());
}
