// The receiver's decisions: the table applied to each heartbeat, the network and process checks
// of a pass, the return to the configured mode and the partner's silence, against a server whose
// pings, carriers and programs the test sets and whose actions it records. And the reading of
// one beat from a connection.
#include <gtest/gtest.h>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <thread>

#include "CHeartReciver.h"
#include "CHeartSender.h"
#include "ha_test_config.h"

static OwnNetwork ownNetwork;

namespace {

struct FakeSystem : HaSystem {
    bool gateway = true, vip = true, partner = true, eth0 = true, eth1 = true, running = false;
    int startResult = 1;
    bool runResult = true;
    std::string actions;  // K kill, S stop, U start, R(n) run

    bool gatewayAnswers() override { return gateway; }
    bool virtualIPAnswers() override { return vip; }
    bool partnerAnswers() override { return partner; }
    bool serviceLanCarrier() override { return eth0; }
    bool comunicationLanCarrier() override { return eth1; }
    bool processesRunning() override { return running; }
    void processKill() override { actions += "K"; }
    bool stopVirtualIP() override
    {
        actions += "S";
        return true;
    }
    int startVirtualIP() override
    {
        actions += "U";
        return startResult;
    }
    bool voidProcessRun(bool start) override
    {
        actions += start ? "R1" : "R0";
        return runResult;
    }
};

class Decision : public ::testing::Test {
protected:
    void SetUp() override
    {
        HaTestConfig().setInt("AGENT.MODE", 1);
        g_specialAsking = 0;
        g_takeOverAnnounced = false;
    }
    // A receiver in mode me with status s; this agent's heartbeat address is the lower one
    // unless outranked.
    CHeartReciver& make(MODE me, int s, bool outranked = false)
    {
        mode = me;
        r.reset(new CHeartReciver(nullptr, &running, &mode, "noName", &sys));
        r->setAddresses(outranked ? "127.0.0.3" : "127.0.0.1", "127.0.0.2");
        r->setMyStatus(s);
        return *r;
    }
    static std::string beat(MODE partner, bool ask) { return std::string("/process/1/") + (partner == MASTER ? "1" : "2") + "/20240102030405/" + (ask ? "1" : "0") + "/"; }

    FakeSystem sys;
    std::atomic<MODE> mode{MASTER};
    std::atomic<bool> running{false};
    Poco::AutoPtr<CHeartReciver> r;
};

}  // namespace

TEST_F(Decision, TableRows)
{
    struct Case {
        const char* name;
        int s;
        MODE me;
        MODE partner;
        bool ask;      // A
        bool asking;   // G
        int configured;
        bool running;
        MODE modeAfter;
        int sAfter;
        const char* actions;
        int askingAfter;
    } cases[] = {
        {"1 master, partner slave", 1, MASTER, SLAVE, false, false, 1, true, MASTER, 1, "", 0},
        {"2 both master, configured master", 1, MASTER, MASTER, false, false, 1, true, MASTER, 1, "KR0", 0},
        {"2 both master, configured slave", 1, MASTER, MASTER, false, false, 2, true, SLAVE, 1, "KS", 0},
        {"3 slave, partner master", 1, SLAVE, MASTER, true, false, 1, false, SLAVE, 1, "", 0},
        {"4 both slave, partner asks", 1, SLAVE, SLAVE, true, false, 2, false, MASTER, 1, "UR0", 0},
        {"4 both slave, configured master resets", 1, SLAVE, SLAVE, false, false, 1, false, MASTER, 1, "R0", 0},
        {"4 both slave, configured slave stays and keeps no address", 1, SLAVE, SLAVE, false, false, 2, false, SLAVE, 1, "S", 0},
        {"5 status X, master, partner slave", 0, MASTER, SLAVE, true, false, 1, true, MASTER, 0, "", 0},
        {"6 status X, both master, configured slave", 0, MASTER, MASTER, false, false, 2, false, SLAVE, 0, "S", 0},
        {"7 status X, slave, partner master", 0, SLAVE, MASTER, false, false, 1, false, SLAVE, 1, "", 0},
        {"8 status X, both slave, partner asks", 0, SLAVE, SLAVE, true, false, 1, false, MASTER, 0, "UR0", 0},
        {"8 status X, both slave, reset", 0, SLAVE, SLAVE, false, false, 1, true, MASTER, 0, "KR0", 0},
    };
    for (const Case& c : cases) {
        sys = FakeSystem();
        sys.running = c.running;
        HaTestConfig().setInt("AGENT.MODE", c.configured);
        g_specialAsking = c.asking ? 1 : 0;
        CHeartReciver& rec = make(c.me, c.s);
        rec.ParsingReceivedMessage(beat(c.partner, c.ask));
        EXPECT_EQ(mode.load(), c.modeAfter) << c.name;
        EXPECT_EQ(rec.myStatus(), c.sAfter) << c.name;
        EXPECT_EQ(sys.actions, c.actions) << c.name;
        EXPECT_EQ(g_specialAsking.load(), c.askingAfter) << c.name;
    }
}

TEST_F(Decision, OwnAskPendingWaitsThreeBeatsThenDecides)
{
    for (int s : {1, 0}) {
        sys = FakeSystem();
        g_specialAsking = 1;
        CHeartReciver& rec = make(SLAVE, s);
        for (int i = 1; i <= 3; ++i) {
            rec.ParsingReceivedMessage(beat(SLAVE, true));
            EXPECT_EQ(rec.checkFlag(), i);
            EXPECT_EQ(sys.actions, "");
        }
        rec.ParsingReceivedMessage(beat(SLAVE, true));
        EXPECT_EQ(rec.checkFlag(), 0);
        EXPECT_EQ(mode.load(), MASTER);
        EXPECT_EQ(sys.actions, "UR0");
    }
    // Partner master and both asking: counted, nothing done.
    sys = FakeSystem();
    g_specialAsking = 1;
    CHeartReciver& rec = make(SLAVE, 1);
    for (int i = 0; i < 4; ++i)
        rec.ParsingReceivedMessage(beat(MASTER, true));
    EXPECT_EQ(rec.checkFlag(), 0);
    EXPECT_EQ(sys.actions, "");
    EXPECT_EQ(mode.load(), SLAVE);
}

TEST_F(Decision, MalformedOrOddBeats)
{
    struct Case {
        const char* text;
        MODE modeAfter;
        const char* actions;
    } cases[] = {
        {"/process/1/", SLAVE, ""},                            // too few fields
        {"", SLAVE, ""},
        {"/proc/1/2/20240102030405/1/", SLAVE, ""},            // wrong prefix
        {"/processX/1/2/20240102030405/1/", MASTER, "UR0"},    // a prefix that begins with process
        {"/process/1/0/x/1abc/", MASTER, "UR0"},               // mode 0 is slave, 1abc an ask
        {"/process/1//x/0/", SLAVE, "S"},                      // empty mode is slave, no ask: reset
    };
    HaTestConfig().setInt("AGENT.MODE", 2);
    for (const Case& c : cases) {
        sys = FakeSystem();
        CHeartReciver& rec = make(SLAVE, 1);
        rec.ParsingReceivedMessage(c.text);
        EXPECT_EQ(mode.load(), c.modeAfter) << c.text;
        EXPECT_EQ(sys.actions, c.actions) << c.text;
    }
}

TEST_F(Decision, TakeOverNeedsOwnServiceLanAndTheLowerAddressGoesFirst)
{
    // Own gateway silent: stays slave, keeps no address, asks the partner instead.
    sys.gateway = false;
    CHeartReciver& rec = make(SLAVE, 1);
    rec.ParsingReceivedMessage(beat(SLAVE, true));
    EXPECT_EQ(mode.load(), SLAVE);
    EXPECT_EQ(sys.actions, "S");
    EXPECT_EQ(g_specialAsking.load(), 1);

    // The higher heartbeat address waits one beat, shown as master in its beats meanwhile; a
    // partner that became master ends the wait, and so does a wait without a beat.
    g_specialAsking = 0;
    sys = FakeSystem();
    CHeartReciver& high = make(SLAVE, 1, true);
    EXPECT_EQ(CHeartSender::shownMode(SLAVE), SLAVE);
    high.ParsingReceivedMessage(beat(SLAVE, false));
    EXPECT_EQ(sys.actions, "");
    EXPECT_EQ(mode.load(), SLAVE);
    EXPECT_EQ(CHeartSender::shownMode(SLAVE), MASTER);
    high.ParsingReceivedMessage(beat(MASTER, false));
    EXPECT_EQ(CHeartSender::shownMode(SLAVE), SLAVE);
    high.ParsingReceivedMessage(beat(SLAVE, false));
    EXPECT_TRUE(g_takeOverAnnounced.load());
    int nFails = 0;
    high.onReceiveTimeout(nFails);
    EXPECT_FALSE(g_takeOverAnnounced.load());
    high.ParsingReceivedMessage(beat(SLAVE, false));
    EXPECT_EQ(sys.actions, "");
    EXPECT_EQ(mode.load(), SLAVE);
    high.ParsingReceivedMessage(beat(SLAVE, false));  // still both slaves a beat later: go
    EXPECT_EQ(mode.load(), MASTER);
    EXPECT_EQ(sys.actions, "R0");
    EXPECT_FALSE(g_takeOverAnnounced.load());

    // With its own ask pending the higher address does not count again after its turn was deferred.
    g_specialAsking = 1;
    sys = FakeSystem();
    CHeartReciver& asking = make(SLAVE, 1, true);
    for (int i = 0; i < 4; ++i)
        asking.ParsingReceivedMessage(beat(SLAVE, true));
    EXPECT_EQ(sys.actions, "");
    asking.ParsingReceivedMessage(beat(SLAVE, true));
    EXPECT_EQ(sys.actions, "UR0");

    // A virtual address that does not come up: back to slave, address stopped, partner asked.
    g_specialAsking = 0;
    sys = FakeSystem();
    sys.startResult = 0;
    CHeartReciver& failing = make(SLAVE, 1);
    failing.ParsingReceivedMessage(beat(SLAVE, true));
    EXPECT_EQ(mode.load(), SLAVE);
    EXPECT_EQ(sys.actions, "US");
    EXPECT_EQ(g_specialAsking.load(), 1);
}

TEST_F(Decision, NetworkStatusOfAMaster)
{
    struct Case {
        const char* name;
        bool eth0, gateway, vip;
        int result;
        MODE modeAfter;
        const char* actions;
        int asking;
    } cases[] = {
        {"all well", true, true, true, 1, MASTER, "", 0},
        {"carrier lost", false, false, false, 0, SLAVE, "KS", 1},
        {"gateway silent", true, false, true, 0, SLAVE, "KS", 0},
        {"address silent", true, true, false, 0, SLAVE, "KS", 0},
    };
    for (const Case& c : cases) {
        sys = FakeSystem();
        sys.eth0 = c.eth0;
        sys.gateway = c.gateway;
        sys.vip = c.vip;
        g_specialAsking = 0;
        CHeartReciver& rec = make(MASTER, 1);
        EXPECT_EQ(rec.networkStatus(), c.result) << c.name;
        EXPECT_EQ(mode.load(), c.modeAfter) << c.name;
        EXPECT_EQ(sys.actions, c.actions) << c.name;
        EXPECT_EQ(g_specialAsking.load(), c.asking) << c.name;
    }
}

TEST_F(Decision, NetworkStatusOfASlave)
{
    struct Case {
        const char* name;
        bool partner, vip, gateway;
        bool runResult;
        int result;
        MODE modeAfter;
        const char* actions;
    } cases[] = {
        {"partner answers", true, false, true, true, 1, SLAVE, ""},
        {"address answers", false, true, true, true, 1, SLAVE, ""},
        {"own gateway silent too", false, false, false, true, 1, SLAVE, ""},
        {"only the gateway answers: take over", false, false, true, true, 0, MASTER, "R0"},
        {"take over, address does not come up", false, false, true, false, 0, SLAVE, "R0S"},
    };
    for (const Case& c : cases) {
        sys = FakeSystem();
        sys.partner = c.partner;
        sys.vip = c.vip;
        sys.gateway = c.gateway;
        sys.runResult = c.runResult;
        CHeartReciver& rec = make(SLAVE, 1);
        EXPECT_EQ(rec.networkStatus(), c.result) << c.name;
        EXPECT_EQ(mode.load(), c.modeAfter) << c.name;
        EXPECT_EQ(sys.actions, c.actions) << c.name;
    }
}

TEST_F(Decision, ProcessStatusOnlyForAMaster)
{
    sys.running = false;
    EXPECT_EQ(make(SLAVE, 1).processStatus(), 1);
    EXPECT_EQ(make(MASTER, 1).processStatus(), 0);
    sys.running = true;
    EXPECT_EQ(make(MASTER, 1).processStatus(), 1);
}

TEST_F(Decision, PartnersSilence)
{
    using A = CHeartReciver::AfterTimeout;
    int n = 0;
    EXPECT_EQ(make(MASTER, 1).onReceiveTimeout(n), A::NextPass);  // a master does not count
    EXPECT_EQ(n, 0);
    sys.eth1 = false;
    EXPECT_EQ(make(SLAVE, 1).onReceiveTimeout(n), A::NextPass);  // nor a slave without heartbeat carrier
    EXPECT_EQ(n, 0);
    sys.eth1 = true;

    struct Case {
        const char* name;
        bool partner, vip, running;
        MODE modeAfter;
        const char* actions;
        A third;
    } cases[] = {
        {"partner answers ping", true, false, false, SLAVE, "", A::NextPass},
        {"address still answers", false, true, false, SLAVE, "", A::NextPass},
        {"partner gone", false, false, true, MASTER, "KR0", A::DeleteServer},
    };
    for (const Case& c : cases) {
        sys.partner = c.partner;
        sys.vip = c.vip;
        sys.running = c.running;
        sys.actions.clear();
        CHeartReciver& rec = make(SLAVE, 1);
        n = 0;
        EXPECT_EQ(rec.onReceiveTimeout(n), A::DeleteServer);
        EXPECT_EQ(rec.onReceiveTimeout(n), A::DeleteServer);
        EXPECT_EQ(n, 2);
        EXPECT_EQ(rec.onReceiveTimeout(n), c.third) << c.name;
        EXPECT_EQ(n, 0) << c.name;
        EXPECT_EQ(mode.load(), c.modeAfter) << c.name;
        EXPECT_EQ(sys.actions, c.actions) << c.name;
    }
}

// Two agents whose own asks are both pending (each has stepped down once for a stopped program)
// meet as slaves, each with the count left from the time its partner was master. Their beats
// cross: in each round both beats are built before either agent reads the other's. Exactly one
// of them may start the address, whichever counts reach their end first, and the other does
// nothing. An agent that takes
// over reads no beat for as many rounds as the start of the address and programs holds its
// receiver (the connections queued meanwhile are dropped with the listening socket): none when
// the heartbeat interval is longer than the start, one or more when it is shorter. (Both agents
// live in this one process: each one's announcement flag is put in place for its turns.)
TEST_F(Decision, BothAskingSlavesWhoseBeatsCrossTakeOverOnce)
{
    struct Side {
        FakeSystem sys;
        std::atomic<MODE> mode{SLAVE};
        std::atomic<bool> running{false};
        bool announced = false;
        int heldRounds = 0;
        Poco::AutoPtr<CHeartReciver> r;
        std::string beat()
        {
            g_takeOverAnnounced = announced;
            return CHeartSender::beatText(false, CHeartSender::shownMode(mode.load()), "20240102030405", 1);
        }
        void read(const std::string& text)
        {
            if (busy > 0) {
                --busy;
                return;
            }
            size_t before = sys.actions.size();
            g_takeOverAnnounced = announced;
            r->ParsingReceivedMessage(text);
            announced = g_takeOverAnnounced;
            if (sys.actions.find('R', before) != std::string::npos)
                busy = heldRounds;
        }
        int busy = 0;
    };
    HaTestConfig().setInt("AGENT.MODE", 2);
    g_specialAsking = 1;
    for (int held = 0; held <= 2; ++held) {
        for (int lowLeft = 0; lowLeft <= 3; ++lowLeft) {
            for (int highLeft = 0; highLeft <= 3; ++highLeft) {
                const std::string name = "start held " + std::to_string(held) + " rounds, counts left " +
                                         std::to_string(lowLeft) + "/" + std::to_string(highLeft);
                Side low, high;
                low.heldRounds = high.heldRounds = held;
                low.r = new CHeartReciver(nullptr, &low.running, &low.mode, "noName", &low.sys);
                low.r->setAddresses("127.0.0.1", "127.0.0.2");
                high.r = new CHeartReciver(nullptr, &high.running, &high.mode, "noName", &high.sys);
                high.r->setAddresses("127.0.0.2", "127.0.0.1");
                const std::string master = CHeartSender::beatText(false, MASTER, "20240102030405", 1);
                for (int i = 0; i < lowLeft; ++i)
                    low.read(master);
                for (int i = 0; i < highLeft; ++i)
                    high.read(master);
                for (int round = 0; round < 10; ++round) {
                    std::string toLow = high.beat(), toHigh = low.beat();
                    low.read(toLow);
                    high.read(toHigh);
                    ASSERT_FALSE(low.mode == MASTER && high.mode == MASTER) << name << ", round " << round;
                }
                EXPECT_EQ((low.mode == MASTER) + (high.mode == MASTER), 1) << name;
                // one start, and nothing else on either side (no return to the configured mode)
                EXPECT_EQ(low.sys.actions + high.sys.actions, "UR0") << name << ": " << low.sys.actions << " "
                                                                     << high.sys.actions;
                EXPECT_FALSE(low.announced || high.announced) << name;
            }
        }
    }
    g_takeOverAnnounced = false;
}

// Right after a take-over from a slave partner, the lower heartbeat address may still read one
// announcement of the partner's (sent before the partner read this agent's first master beat):
// that beat is let pass. Any other master beat is a second master: back to the configured mode.
TEST_F(Decision, OneAnnouncementAfterATakeOverFromASlaveIsLetPass)
{
    HaTestConfig().setInt("AGENT.MODE", 2);
    struct Case {
        const char* name;
        bool outranked;
        std::vector<std::string> beats;  // after the take-over
        const char* actions;             // of the take-over and after
        MODE modeAfter;
    } cases[] = {
        {"one master beat", false, {beat(MASTER, true)}, "UR0", MASTER},
        {"a second master beat", false, {beat(MASTER, true), beat(MASTER, true)}, "UR0S", SLAVE},
        {"a slave beat between", false, {beat(SLAVE, true), beat(MASTER, true)}, "UR0S", SLAVE},
        {"the higher address, which took over after its wait", true, {beat(MASTER, true)}, "UR0S", SLAVE},
    };
    for (const Case& c : cases) {
        sys = FakeSystem();
        CHeartReciver& rec = make(SLAVE, 1, c.outranked);
        rec.ParsingReceivedMessage(beat(SLAVE, true));
        if (c.outranked)
            rec.ParsingReceivedMessage(beat(SLAVE, true));  // its one-beat wait
        ASSERT_EQ(mode.load(), MASTER) << c.name;
        for (const std::string& text : c.beats)
            rec.ParsingReceivedMessage(text);
        EXPECT_EQ(sys.actions, c.actions) << c.name;
        EXPECT_EQ(mode.load(), c.modeAfter) << c.name;
    }
}

TEST_F(Decision, BeatsOnlyFromThePartner)
{
    CHeartReciver& rec = make(SLAVE, 1);
    EXPECT_TRUE(rec.isPartner(Poco::Net::IPAddress("127.0.0.2")));
    EXPECT_FALSE(rec.isPartner(Poco::Net::IPAddress("127.0.0.20")));
    EXPECT_FALSE(rec.isPartner(Poco::Net::IPAddress("127.0.0.1")));
}

TEST(BeatReading, WholeTextOfOneConnectionUpToTheLimit)
{
    Poco::Net::ServerSocket server(Poco::Net::SocketAddress("127.0.0.1", 0));
    auto send = [&](std::vector<std::string> pieces) {
        return std::thread([pieces, port = server.address().port()] {
            Poco::Net::StreamSocket s(Poco::Net::SocketAddress("127.0.0.1", port));
            for (const std::string& p : pieces) {
                s.sendBytes(p.data(), static_cast<int>(p.size()));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            s.shutdownSend();
        });
    };
    struct Case {
        std::vector<std::string> pieces;
        bool ok;
        std::string text;
    } cases[] = {
        {{"/process/1/1/20240102030405/0/"}, true, "/process/1/1/20240102030405/0/"},
        {{"/process/1", "/1/2024010", "2030405/0/"}, true, "/process/1/1/20240102030405/0/"},
        {{std::string(256, 'a')}, true, std::string(256, 'a')},
        {{std::string(200, 'a'), std::string(100, 'b')}, false, ""},
        {{}, true, ""},
    };
    for (const Case& c : cases) {
        std::thread t = send(c.pieces);
        Poco::Net::StreamSocket ss = server.acceptConnection();
        ss.setReceiveTimeout(Poco::Timespan(2, 0));
        std::string text;
        EXPECT_EQ(CHeartReciver::readBeat(ss, text), c.ok);
        if (c.ok) {
            EXPECT_EQ(text, c.text);
        }
        t.join();
    }
}
