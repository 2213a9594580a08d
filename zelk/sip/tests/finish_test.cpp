// The stack ZELK builds at the first module's set-up, its loop run as main runs it, and the
// end of both: the stack is destroyed on its own thread once its loop has returned, wherever
// the end was asked; a loop that fails without that leaves the stack to the threads holding it,
// and an end asked for then returns at once.
//
// Broken code can keep a thread of these tests from ever ending (a loop that does not return,
// a kit call that no loop answers). Every wait is bounded, and a thread still running when its
// test fails is left behind, so that the failure ends that test alone.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "test_util.h"

namespace {

using namespace std::chrono_literals;

// A thread of these tests. What it uses must live as long as it does: state shared with the
// test through a shared pointer the thread holds, globals, never the test's locals by reference.
class TestThread {
public:
    explicit TestThread(std::function<void()> fn)
    {
        auto done = std::make_shared<std::promise<void>>();
        m_done = done->get_future();
        m_thread = std::thread([fn = std::move(fn), done] {
            fn();
            done->set_value();
        });
    }
    TestThread(const TestThread&) = delete;
    TestThread& operator=(const TestThread&) = delete;
    // Joins the thread once it ends within the time; false when it did not.
    bool Join(std::chrono::seconds limit)
    {
        if (!m_thread.joinable())
            return true;
        if (m_done.wait_for(limit) != std::future_status::ready)
            return false;
        m_thread.join();
        return true;
    }
    // A thread that has not ended is left running (std::thread would end the whole program).
    ~TestThread()
    {
        if (!Join(0s))
            m_thread.detach();
    }

private:
    std::future<void> m_done;
    std::thread m_thread;
};

// Sonmar_RvStackFinish from a thread other than the stack's; false when it did not return
// within the time.
bool FinishReturns(std::chrono::seconds limit)
{
    TestThread asker([] { Sonmar_RvStackFinish(0); });
    return asker.Join(limit);
}

// A call from another thread that only the stack's loop answers; false when no answer came
// within the time (no loop runs).
bool LoopAnswers(sipkit::Stack* s, std::chrono::seconds limit)
{
    TestThread caller([s] { s->resources(); });
    return caller.Join(limit);
}

// Whatever a test left, at its end: the end of a stack still there is asked for (a loop that
// runs returns and takes it), and the stack's thread is waited for. So a failed test leaves
// no thread that would hold the program's exit, and the next test finds no stack.
class StackCleanup {
public:
    explicit StackCleanup(TestThread& stackThread) : m_stackThread(stackThread) {}
    ~StackCleanup()
    {
        if (SipStack())
            FinishReturns(20s);
        m_stackThread.Join(20s);
    }

private:
    TestThread& m_stackThread;
};

enum class AskedFrom { anotherThread, kitCallback, ownThreadBeforeLoop };

const char* Name(AskedFrom a)
{
    switch (a) {
    case AskedFrom::anotherThread:
        return "another thread, loop running";
    case AskedFrom::kitCallback:
        return "a kit callback on the loop";
    case AskedFrom::ownThreadBeforeLoop:
        return "the stack's thread before its loop";
    }
    return "?";
}

// A request to the stack's UDP port, from the module's address.
void SendOptions()
{
    EXPECT_TRUE(SendUdpToLoopback(5060, "OPTIONS sip:2000@127.0.0.1 SIP/2.0\r\n"
                                        "Via: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bK-finish\r\n"
                                        "From: <sip:mod@127.0.0.1>;tag=1\r\nTo: <sip:2000@127.0.0.1>\r\n"
                                        "Call-ID: finish@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: "
                                        "70\r\nContent-Length: 0\r\n\r\n"));
}

TEST(ZelkSipStackFinish, StackIsDestroyedAndItsHandleClearedOnceItsLoopHasReturned)
{
    char szTemplate[] = "/tmp/zelk_sip_finish_XXXXXX";
    ASSERT_NE(mkdtemp(szTemplate), nullptr);
    const std::string dir = szTemplate;

    for (AskedFrom from : {AskedFrom::anotherThread, AskedFrom::kitCallback, AskedFrom::ownThreadBeforeLoop}) {
        SCOPED_TRACE(Name(from));
        ResetSipState(1, "127.0.0.1");
        CopyField(GConfig.szLogFolder, dir);
        GV.bRvSipStackConstruct = false;

        // "main": the module's set-up builds the stack, then the loop runs until it returns
        struct Main {
            std::promise<sipkit::Stack*> built;
            std::promise<bool> loopRan;
        };
        auto m = std::make_shared<Main>();
        auto fBuilt = m->built.get_future();
        auto fLoopRan = m->loopRan.get_future();
        TestThread mainThread([m, from] {
            Sonmar_RvSipStackInit(0);
            sipkit::Stack* s = SipStack();
            if (s && from == AskedFrom::ownThreadBeforeLoop)
                Sonmar_RvStackFinish(0);
            if (s && from == AskedFrom::kitCallback)
                s->setWireTraceHandler(
                    [](bool, sipkit::Transport, const sipkit::Endpoint&, const sipkit::Endpoint&, std::string_view) {
                        Sonmar_RvStackFinish(0);
                    });
            m->built.set_value(s);
            m->loopRan.set_value(Sonmar_RvSipStackProcessEvents());
        });
        StackCleanup cleanup(mainThread);
        ASSERT_EQ(fBuilt.wait_for(20s), std::future_status::ready);
        sipkit::Stack* s = fBuilt.get();
        ASSERT_NE(s, nullptr);

        if (from == AskedFrom::anotherThread) {
            // asked while the loop runs (before it runs, the end would not wait for it)
            ASSERT_TRUE(LoopAnswers(s, 20s)) << "the loop does not run";
            ASSERT_TRUE(FinishReturns(20s)) << "the end asked for did not return";
            // it returned only once the stack was gone
            EXPECT_EQ(SipStack(), nullptr);
            EXPECT_EQ(GV.hRvStackMgr, nullptr);
        } else if (from == AskedFrom::kitCallback) {
            SendOptions();
        }
        // a Finish that waited inside the loop for the loop to end would hang here
        ASSERT_EQ(fLoopRan.wait_for(20s), std::future_status::ready);
        ASSERT_TRUE(mainThread.Join(20s));
        EXPECT_EQ(fLoopRan.get(), from != AskedFrom::ownThreadBeforeLoop);
        EXPECT_EQ(SipStack(), nullptr);
        EXPECT_EQ(GV.hRvStackMgr, nullptr);

        // The kit builds one stack at a time and this one held 5060: a new one is built only
        // when the old one has been destroyed.
        sipkit::StackConfig cfg;
        cfg.localAddress = "127.0.0.1";
        cfg.sipPort = 5060;
        sipkit::Status st = sipkit::Status::ok;
        auto again = sipkit::Stack::create(cfg, &st);
        EXPECT_NE(again, nullptr) << sipkit::statusName(st);
        // with no stack, a later finish does nothing
        Sonmar_RvStackFinish(0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// libre's poll set, the process's one epoll descriptor while a stack lives; -1 when there is
// not exactly one.
int LoopPollFd()
{
    int fd = -1, n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code lec;
        if (std::filesystem::read_symlink(e.path(), lec) == "anon_inode:[eventpoll]") {
            fd = std::stoi(e.path().filename().string());
            ++n;
        }
    }
    return n == 1 ? fd : -1;
}

// The stack's thread ("main") after the module's set-up, its loop broken as it breaks in the
// product when its poll fails (here its epoll descriptor stops being one): run() returns an
// error and nobody asked for the end. Then the poll set is put back, so that a loop can run again.
struct AfterFailure {
    sipkit::Stack* built = nullptr;
    int pollFd = -1;
    bool bReturned = false;
    sipkit::Stack* stack = nullptr;  // SipStack() once the failed loop has returned
    void* hStackMgr = nullptr;
};
AfterFailure BuildAndFailTheLoop()
{
    AfterFailure r;
    Sonmar_RvSipStackInit(0);
    r.built = SipStack();
    r.pollFd = LoopPollFd();
    if (!r.built || r.pollFd < 0)
        return r;
    const int saved = dup(r.pollFd);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, r.pollFd);
    close(null);
    r.bReturned = Sonmar_RvSipStackProcessEvents();
    dup2(saved, r.pollFd);
    close(saved);
    r.stack = SipStack();
    r.hStackMgr = GV.hRvStackMgr;
    return r;
}

class ZelkSipFailedLoop : public ::testing::Test {
protected:
    // "main": builds the stack, fails its loop, and once the test lets it (Go), runs the loop
    // again, when the failed loop left the stack.
    struct Main {
        std::promise<AfterFailure> failed;
        std::promise<void> go;
        std::promise<bool> ranAgain;
    };

    void SetUp() override
    {
        char szTemplate[] = "/tmp/zelk_sip_failed_XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_dir = szTemplate;
        ResetSipState(1, "127.0.0.1");
        CopyField(GConfig.szLogFolder, m_dir);
        GV.bRvSipStackConstruct = false;
        auto m = std::make_shared<Main>();
        m_main = m;
        m_failed = m->failed.get_future();
        m_ranAgain = m->ranAgain.get_future();
        m_thread.emplace([m] {
            const AfterFailure r = BuildAndFailTheLoop();
            m->failed.set_value(r);
            if (!r.built || r.stack != r.built) {
                m->ranAgain.set_value(false);
                return;  // nothing left to run
            }
            m->go.get_future().wait();
            m->ranAgain.set_value(Sonmar_RvSipStackProcessEvents());
        });
    }
    void TearDown() override
    {
        if (m_thread) {
            Go();  // a test that failed before lets the loop run, for the end to stop it
            StackCleanup cleanup(*m_thread);
        }
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    void Go()
    {
        if (!std::exchange(m_bGo, true))
            m_main->go.set_value();
    }
    // The failed loop's outcome, waited for: the stack outlived it, whole, in every handle.
    void TakeFailure(AfterFailure& r)
    {
        ASSERT_EQ(m_failed.wait_for(20s), std::future_status::ready);
        r = m_failed.get();
        ASSERT_NE(r.built, nullptr);
        EXPECT_GE(r.pollFd, 0) << "no single epoll descriptor to break the loop with";
        EXPECT_TRUE(r.bReturned);
        EXPECT_EQ(r.hStackMgr, r.built);
        ASSERT_EQ(r.stack, r.built) << "the failed loop destroyed the stack";
    }

    std::string m_dir;
    std::shared_ptr<Main> m_main;
    bool m_bGo = false;
    std::future<AfterFailure> m_failed;
    std::future<bool> m_ranAgain;
    std::optional<TestThread> m_thread;
};

// The worker threads that hold the stack go on using it until they stop, so it must outlive a
// failed loop: a call a thread makes is answered once the loop runs again, and the stack goes
// only when Sonmar_RvStackFinish asks.
TEST_F(ZelkSipFailedLoop, LeavesTheStackToTheThreadsHoldingIt)
{
    AfterFailure r;
    ASSERT_NO_FATAL_FAILURE(TakeFailure(r));

    // a worker thread's call on the stack it holds (the resource report's)
    auto report = std::make_shared<std::promise<sipkit::ResourceReport>>();
    auto fReport = report->get_future();
    TestThread worker([report, s = r.stack] { report->set_value(s->resources()); });
    Go();
    ASSERT_EQ(fReport.wait_for(20s), std::future_status::ready) << "the stack's loop did not run again";
    sipkit::ResourceReport rep = fReport.get();
    ASSERT_TRUE(rep.callLegs.has_value());
    EXPECT_EQ(rep.callLegs->allocated, 1200);

    // now asked for, the end destroys it
    ASSERT_TRUE(FinishReturns(20s)) << "the end asked for did not return";
    EXPECT_EQ(SipStack(), nullptr);
    EXPECT_EQ(GV.hRvStackMgr, nullptr);
    EXPECT_TRUE(worker.Join(20s));
    ASSERT_EQ(m_ranAgain.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(m_ranAgain.get());
}

// The end asked for from another thread while no loop runs: nothing would destroy the stack
// for it to wait for, so it returns at once and the stack stays. Its stop waits for the next
// loop, which returns at once and takes the stack with it.
TEST_F(ZelkSipFailedLoop, AnEndAskedForWithNoLoopRunningReturnsAtOnce)
{
    AfterFailure r;
    ASSERT_NO_FATAL_FAILURE(TakeFailure(r));

    ASSERT_TRUE(FinishReturns(20s)) << "the end waits for a loop that does not run";
    EXPECT_EQ(SipStack(), r.built);
    EXPECT_EQ(GV.hRvStackMgr, r.built);

    Go();
    ASSERT_EQ(m_ranAgain.wait_for(20s), std::future_status::ready) << "the next loop did not see the stop";
    EXPECT_TRUE(m_ranAgain.get());
    EXPECT_EQ(SipStack(), nullptr);
    EXPECT_EQ(GV.hRvStackMgr, nullptr);
}

}  // namespace
