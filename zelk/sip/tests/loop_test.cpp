// The call handling on a real kit stack with sipp as the module on loopback: the answer,
// the channel's call data and keys through a re-INVITE, recording start at the ACK and
// stop at the BYE, the ACK watchdog, Replaces, and callers that are not a module.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "recording.h"
#include "test_util.h"
#include "testsupport.h"

namespace {

using namespace std::chrono_literals;

const std::string kScenarios = ZELK_SIP_TEST_PEERS;
const char kKey1[] = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";
const char kKey2[] = "c2Vjb25kIGtleSBmb3IgdGhlIHJlLUlOVklURSBv";

// sipp started in a folder of its own (audio.ulaw there), ended by its pid.
class Sipp {
public:
    Sipp(const std::string& dir, const std::string& scenario, int port, int mediaPort,
         const std::vector<std::pair<std::string, std::string>>& vars, const std::string& localIp = "127.0.0.1",
         const std::vector<std::string>& extra = {})
        : log_(dir + "/" + scenario + std::to_string(port) + ".log")
    {
        std::vector<std::string> argv = {"/usr/bin/sipp", "-sf", kScenarios + "/" + scenario, "-i", localIp, "-p",
                                         std::to_string(port), "-mi", localIp, "-mp", std::to_string(mediaPort), "-m",
                                         "1", "-nostdin", "-timeout", "30", "-timeout_error", "-trace_logs",
                                         "-log_file", log_ + ".msgs", "-trace_msg", "-message_file",
                                         log_ + ".wire"};
        for (const auto& [k, v] : vars) {
            argv.push_back("-set");
            argv.push_back(k);
            argv.push_back(v);
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back("127.0.0.1:5060");
        peer_ = Peer::spawn(argv, log_, dir);
    }
    // Exit status, or -1 when it did not end in time (it is then stopped).
    int Wait(std::chrono::milliseconds timeout) { return peer_.wait(timeout); }
    // sipp's screen and its scenario's <log> lines.
    std::string Log() const { return peer_.log() + Logged(); }
    std::string Logged() const { return ReadText(log_ + ".msgs"); }

private:
    std::string log_;
    Peer peer_;
};

// A SIP INFO on a call of the sipp at 127.0.0.1:PORT (a scenario that waits for one to end).
void SendInfo(int port, const std::string& callId)
{
    const std::string msg = "INFO sip:127.0.0.1:" + std::to_string(port) +
                            " SIP/2.0\r\n"
                            "Via: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bK-tell-1\r\n"
                            "From: <sip:test@127.0.0.1>;tag=tell\r\n"
                            "To: <sip:127.0.0.1>\r\n"
                            "Call-ID: " +
                            callId +
                            "\r\n"
                            "CSeq: 1 INFO\r\n"
                            "Max-Forwards: 70\r\n"
                            "Content-Length: 0\r\n\r\n";
    EXPECT_TRUE(SendUdpToLoopback(port, msg));
}

template <class F>
bool WaitFor(F cond, std::chrono::milliseconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class ZelkSipLoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char szTemplate[] = "/tmp/zelk_sip_loop_XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        dir_ = szTemplate;
        std::ofstream audio(dir_ + "/audio.ulaw", std::ios::binary);
        for (int i = 0; i < 8000; ++i)
            audio.put(static_cast<char>(0x80 | (i & 0x3f)));
        audio.close();

        ResetSipState(3, "127.0.0.1");
        std::promise<bool> ready;
        auto done = ready.get_future();
        loop_ = std::thread([this, &ready] {
            sipkit::StackConfig cfg;
            cfg.localAddress = "127.0.0.1";
            cfg.sipPort = 5060;
            auto s = sipkit::Stack::create(cfg);
            if (!s) {
                ready.set_value(false);
                return;
            }
            SipSetStackForTest(s.get());
            Sonmar_RvSetCallBackFunctions(0);
            s->setRequestFilter(SipRequestFilter);
            stack_ = s.get();
            ready.set_value(true);
            s->run();
            SipSetStackForTest(nullptr);
        });
        ASSERT_TRUE(done.get());
    }
    void TearDown() override
    {
        if (stack_)
            stack_->stop();
        if (loop_.joinable())
            loop_.join();
        // a failed test leaves sipp's logs and message traces for a look
        std::error_code ec;
        if (!HasFailure())
            std::filesystem::remove_all(dir_, ec);
        else
            std::cerr << "sipp logs kept in " << dir_ << "\n";
    }

    static std::string Field(const char* p) { return std::string(p); }

    std::string dir_;
    std::thread loop_;
    sipkit::Stack* stack_ = nullptr;
};

TEST_F(ZelkSipLoopTest, CallIsAnsweredRecordedFromAckToByeAndReInviteChangesOnlyTheLatestKey)
{
    Sipp sipp(dir_, "call_srtp.xml", 5072, 40000, {{"ext", "2001"}, {"hold", "1500"}, {"key1", kKey1}, {"key2", kKey2}});

    ASSERT_TRUE(WaitFor([&] { return !FakeRecording::Calls().empty(); }, 10s)) << sipp.Log();
    EXPECT_EQ(FakeRecording::Calls(), std::vector<std::string>{"start:1:AppCallLegStateChangedEvHandler"});
    // the channel at the start (the ACK); the loop goes on with the re-INVITE meanwhile
    const SonmarChinfo c = FakeRecording::Channels().at(0);
    EXPECT_EQ(Field(c.CALL_ID1).empty(), false);
    EXPECT_EQ(c.RemotePortNo, 40000);
    EXPECT_EQ(c.PortNo, 6300);
    EXPECT_EQ(c.SRTP_YN, 1);
    EXPECT_EQ(Field(c.RTPKEY), kKey1);
    EXPECT_EQ(Field(c.FRTPKEY), kKey1);
    EXPECT_EQ(Field(c.CUST_PHONE1), "3001");
    EXPECT_EQ(Field(c.CALL_KIND1), "O");
    EXPECT_EQ(Field(c.DID_NUM), "1234");
    EXPECT_EQ(Field(c.ANNOUNCE_IP), "127.0.0.1");
    EXPECT_EQ(c.FLAG_ACK_WAIT, 0);

    EXPECT_EQ(sipp.Wait(15s), 0) << sipp.Log();
    EXPECT_EQ(FakeRecording::Calls(), (std::vector<std::string>{"start:1:AppCallLegStateChangedEvHandler",
                                                                "stop:1:Sipm_SipConnProcInviteInd"}));
    // at the stop (the BYE) the re-INVITE's key is the latest one; the first one stays
    ASSERT_EQ(FakeRecording::Channels().size(), 2u);
    const SonmarChinfo atStop = FakeRecording::Channels()[1];
    EXPECT_EQ(Field(atStop.FRTPKEY), kKey2);
    EXPECT_EQ(Field(atStop.RTPKEY), kKey1);
    EXPECT_EQ(atStop.PortNo, 6300);
    // the answer named the channel's port and ZELK's key, the re-INVITE's answer the same port
    EXPECT_NE(sipp.Logged().find("ANSWER PORT 6300 KEY Qx7vLmTz2RkWp9HsNa4GdYc8JbFe3UoXi6VtMq5E"), std::string::npos)
        << sipp.Log();
    EXPECT_NE(sipp.Logged().find("REINVITE ANSWER PORT 6300"), std::string::npos) << sipp.Log();
}

// Whatever a test leaves in the engine's channel 1 goes with it (the process runs other tests).
struct EngineChannelCleared {
    ~EngineChannelCleared()
    {
        RecordingTakeCall(1, false);
        InitRecordingInfo(1);
    }
};

// Whether a reload through the engine's guard finds the channel in a call.
bool ReloadFindsInCall(int ch)
{
    bool bInCall = false;
    RecordingChannelReloadGuard(ch, +[](int, bool b, void* p) { *static_cast<bool*>(p) = b; }, &bInCall);
    return bInCall;
}

// What a directory reload found when it ran between the answer's take of the channel and its
// hold: -1 none ran, 0 the channel was in no call (and was reset), 1 in a call.
std::atomic<int> g_ReloadInAnswer{-1};

// The engine's hold, with a reload of the channel through the engine's own guard just before
// it, as the directory's loaders do: reset when the guard says the channel is in no call.
void HoldAfterAReload(int ch, bool bHold)
{
    if (bHold && ch > 0) {
        RecordingChannelReloadGuard(
            ch,
            +[](int n, bool bInCall, void*) {
                g_ReloadInAnswer = bInCall ? 1 : 0;
                if (!bInCall)
                    SonmarChinit(n);
            },
            nullptr);
    }
    RecordingHoldUntilStart(ch, bHold);
}

// A reload that runs while the answer takes the channel (after the call's data is written, before
// the answer is held) finds the channel in that call and leaves its data for the start at the ACK.
TEST_F(ZelkSipLoopTest, AReloadInsideTheAnswerLeavesTheCallItsChannel)
{
    TSipRecordingCalls calls = FakeRecordingCalls();
    calls.pfnHold = HoldAfterAReload;
    calls.pfnTake = RecordingTakeCall;
    SipSetRecordingCalls(calls);
    // The loop thread is running: a task of its own (the resource count) orders the new calls
    // before its next read of them.
    stack_->resources();
    g_ReloadInAnswer = -1;
    EngineChannelCleared cleared;  // the engine's held call, which no start takes

    Sipp sipp(dir_, "call.xml", 5072, 40000, {{"ext", "2001"}, {"hold", "100"}});
    ASSERT_TRUE(WaitFor([&] { return !FakeRecording::Calls().empty(); }, 10s)) << sipp.Log();
    EXPECT_EQ(g_ReloadInAnswer.load(), 1) << "the reload ran between the take and the hold";
    const SonmarChinfo atStart = FakeRecording::Channels().at(0);
    EXPECT_NE(Field(atStart.CALL_ID1), "");
    EXPECT_EQ(Field(atStart.CUST_PHONE1), "3001");
    EXPECT_EQ(atStart.RemotePortNo, 40000);
    EXPECT_EQ(atStart.PortNo, 6300);
    EXPECT_EQ(sipp.Wait(15s), 0) << sipp.Log();
    EXPECT_EQ(FakeRecording::Calls(), (std::vector<std::string>{"start:1:AppCallLegStateChangedEvHandler",
                                                                "stop:1:Sipm_SipConnProcInviteInd"}))
        << "the BYE found its call on the channel";
}

// What a reload found at the ACK's start, before the start: -1 none ran, 0 no call, 1 a call.
std::atomic<int> g_ReloadAtStart{-1};

// The engine's start as far as the guard sees it: the held audio goes into the file and the
// hold ends (the stand-in's recording is no file of the engine's).
int StartEndingTheHold(int ch, const char* pszCaller)
{
    if (g_ReloadAtStart == -1)
        g_ReloadAtStart = ReloadFindsInCall(ch) ? 1 : 0;
    RecordingHoldUntilStart(ch, false);
    return FakeRecordingCalls().pfnStart(ch, pszCaller);
}

// Once a call is answered its channel is no longer taken: a call that nothing records is in no
// call from its ACK on, a recorded one was held until its start; once either has ended, a reload
// finds the channel in no call and may load its extension and settings again.
TEST_F(ZelkSipLoopTest, TheAnswerReleasesItsChannel)
{
    struct Case {
        const char* name;
        int nRecYn;
        int nInCallAtAck;  // held for its start when it records
    } cases[] = {
        {"a call that nothing records", 0, 0},
        {"a recorded call", 1, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EngineChannelCleared cleared;
        SonmarCH[1].REC_YN = k.nRecYn;
        FakeRecording::Clear();
        TSipRecordingCalls calls = FakeRecordingCalls();
        calls.pfnStart = StartEndingTheHold;
        calls.pfnHold = RecordingHoldUntilStart;
        calls.pfnTake = RecordingTakeCall;
        SipSetRecordingCalls(calls);
        g_ReloadAtStart = -1;
        stack_->resources();  // orders the new calls before the loop thread's next read

        Sipp sipp(dir_, "call.xml", 5072, 40000, {{"ext", "2001"}, {"hold", "100"}});
        EXPECT_EQ(sipp.Wait(15s), 0) << sipp.Log();
        stack_->resources();  // the BYE's handling is over
        EXPECT_EQ(FakeRecording::Calls(), (std::vector<std::string>{"start:1:AppCallLegStateChangedEvHandler",
                                                                    "stop:1:Sipm_SipConnProcInviteInd"}));
        EXPECT_EQ(g_ReloadAtStart.load(), k.nInCallAtAck) << "a reload at the ACK";
        EXPECT_FALSE(ReloadFindsInCall(1)) << "a reload once the call has ended";
    }
}

std::atomic<int> g_ReloadBeforeThrow{-1};

// A hold that fails: what the take alone leaves to a reload, then the throw.
void HoldThatThrows(int ch, bool bHold)
{
    if (!bHold)
        return;
    g_ReloadBeforeThrow = ReloadFindsInCall(ch) ? 1 : 0;
    throw std::runtime_error("the hold failed");
}

// An answer that throws after its take (the kit swallows the exception and the INVITE waits
// unanswered) still releases the channel.
TEST_F(ZelkSipLoopTest, AnAnswerThatThrowsReleasesItsChannel)
{
    EngineChannelCleared cleared;
    TSipRecordingCalls calls = FakeRecordingCalls();
    calls.pfnHold = HoldThatThrows;
    calls.pfnTake = RecordingTakeCall;
    SipSetRecordingCalls(calls);
    g_ReloadBeforeThrow = -1;
    stack_->resources();

    Sipp sipp(dir_, "call.xml", 5072, 40000, {{"ext", "2001"}, {"hold", "100"}});
    ASSERT_TRUE(WaitFor([&] { return g_ReloadBeforeThrow != -1; }, 10s)) << sipp.Log();
    stack_->resources();  // the answer has unwound
    EXPECT_EQ(g_ReloadBeforeThrow.load(), 1) << "the channel was taken inside the answer";
    EXPECT_FALSE(ReloadFindsInCall(1)) << "a reload after the failed answer";
}

TEST_F(ZelkSipLoopTest, CallWithoutAckIsEndedAfterFourSecondsAndNothingRecords)
{
    pthread_t watchdog;
    ASSERT_EQ(pthread_create(&watchdog, nullptr, SIPAckCheckThread, nullptr), 0);
    // stopped and joined however the test ends (a failed assertion returns at once)
    struct Joined {
        explicit Joined(pthread_t t) : t_(t) {}
        ~Joined()
        {
            ZelkRequestStop();
            pthread_join(t_, nullptr);
            ZelkResetStopForTest();
        }
        pthread_t t_;
    };
    std::optional<Joined> joined;
    joined.emplace(watchdog);
    auto t0 = std::chrono::steady_clock::now();
    Sipp sipp(dir_, "call_no_ack.xml", 5072, 40000, {{"ext", "2002"}}, "127.0.0.1", {"-cid_str", "noack-%u@%s"});
    // the watch and its end as logged (the channel's fields are the loop's and the watchdog's)
    auto logged = [](const char* psz) { return PrintLogText().find(psz) != std::string::npos; };
    ASSERT_TRUE(WaitFor([&] { return logged("here FLAG_ACK_WAIT = 1"); }, 5s)) << sipp.Log();
    // ended by the watchdog (nothing else ends it), not before 4 s; a loaded machine may take longer
    ASSERT_TRUE(WaitFor([&] { return logged("CH[2] RvSipCallLegTerminate Excute!"); }, 20s));
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 4s);
    // the caller stays until told that ZELK has given up on the call
    ASSERT_TRUE(WaitFor([&] { return logged("CH[2] RvSipCallLegTerminate Succ"); }, 20s));
    SendInfo(5072, "noack-1@127.0.0.1");
    EXPECT_EQ(sipp.Wait(15s), 0) << sipp.Log();
    EXPECT_TRUE(FakeRecording::Calls().empty());
    joined.reset();
    std::string log = PrintLogText();
    EXPECT_NE(log.find("CH[2] RvSipCallLegTerminate Excute!"), std::string::npos);
    EXPECT_NE(log.find("CH[2] RvSipCallLegTerminate Succ"), std::string::npos);
}

TEST_F(ZelkSipLoopTest, ReplacesIsAnsweredAsItsDialogStands)
{
    auto replacesOf = [](const Sipp& p) {
        std::string l = p.Logged();
        size_t b = l.find("REPLACES ");
        if (b == std::string::npos)
            return std::string();
        b += 9;
        return l.substr(b, l.find_first_of("\r\n", b) - b);
    };
    // a call that has ended, and one that stays up
    Sipp ended(dir_, "call_hold.xml", 5073, 40002, {{"ext", "2002"}, {"end", "1"}});
    ASSERT_EQ(ended.Wait(10s), 0) << ended.Log();
    Sipp held(dir_, "call_hold.xml", 5072, 40000, {{"ext", "2001"}, {"end", "0"}});
    ASSERT_TRUE(WaitFor([&] { return !replacesOf(held).empty(); }, 10s)) << held.Log();
    ASSERT_TRUE(WaitFor([&] { return FakeRecording::Calls().size() == 3; }, 5s));  // start 2, stop 2, start 1

    struct Case {
        std::string replaces;
        const char* outcome;
    } cases[] = {
        {replacesOf(ended), "REFUSED 603"},
        {"no-such-call@127.0.0.1;to-tag=1;from-tag=2", "REFUSED 481"},
        {replacesOf(held) + ";early-only", "REFUSED 486"},
    };
    for (const auto& c : cases) {
        Sipp p(dir_, "call_replaces.xml", 5074, 40004, {{"ext", "2001"}, {"replaces", c.replaces}, {"hold", "100"}});
        EXPECT_EQ(p.Wait(10s), 0) << p.Log();
        EXPECT_NE(p.Logged().find(c.outcome), std::string::npos) << c.replaces << "\n" << p.Log();
    }
    // refused INVITEs leave the held call's recording alone
    EXPECT_EQ(FakeRecording::Calls().size(), 3u);

    // replaceable: the held call gets ZELK's BYE and its recording goes on as the new call's,
    // which its BYE then stops (the start at its ACK finds the channel recording)
    const std::string heldCallId = Field(FakeRecording::Channels().at(2).CALL_ID1);  // at its start
    FakeRecording::Clear();
    FakeRecording::SetRecording(1, true);
    Sipp p(dir_, "call_replaces.xml", 5074, 40004, {{"ext", "2001"}, {"replaces", replacesOf(held)}, {"hold", "300"}});
    ASSERT_TRUE(WaitFor([&] { return FakeRecording::Calls().size() == 1; }, 10s)) << p.Log();
    const SonmarChinfo atStart = FakeRecording::Channels().at(0);
    EXPECT_NE(Field(atStart.CALL_ID1), heldCallId);
    EXPECT_EQ(atStart.RemotePortNo, 40004);
    EXPECT_EQ(p.Wait(10s), 0) << p.Log();
    EXPECT_NE(p.Logged().find("ACCEPTED"), std::string::npos) << p.Log();
    EXPECT_EQ(held.Wait(10s), 0) << held.Log();
    EXPECT_EQ(FakeRecording::Calls(),
              (std::vector<std::string>{"start:1:AppCallLegStateChangedEvHandler", "stop:1:Sipm_SipConnProcInviteInd"}));
    EXPECT_NE(PrintLogText().find("replaces CallID[" + heldCallId + "]: the recording goes on"), std::string::npos);
}

TEST_F(ZelkSipLoopTest, CallerThatIsNoModuleIsRefusedAndChangesNothing)
{
    Sipp sipp(dir_, "call_refused.xml", 5072, 40000, {{"ext", "2001"}}, "127.0.0.9");
    EXPECT_EQ(sipp.Wait(10s), 0) << sipp.Log();
    EXPECT_TRUE(FakeRecording::Calls().empty());
    EXPECT_EQ(Field(SonmarCH[1].CALL_ID1), "");
}

}  // namespace
