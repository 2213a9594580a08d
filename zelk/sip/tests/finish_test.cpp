// The stack ZELK builds at the first module's set-up, its loop run as main runs it, and the
// end of both: the stack is destroyed on its own thread once its loop has returned, wherever
// the end was asked; a loop that fails without that leaves the stack to the threads holding it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "test_util.h"

namespace {

using namespace std::chrono_literals;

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
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5060);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    const std::string req =
        "OPTIONS sip:2000@127.0.0.1 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bK-finish\r\n"
        "From: <sip:mod@127.0.0.1>;tag=1\r\nTo: <sip:2000@127.0.0.1>\r\n"
        "Call-ID: finish@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(req.size()));
    close(fd);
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
        std::promise<sipkit::Stack*> built;
        std::promise<bool> loopRan;
        auto fBuilt = built.get_future();
        auto fLoopRan = loopRan.get_future();
        std::thread mainThread([&] {
            Sonmar_RvSipStackInit(0);
            sipkit::Stack* s = SipStack();
            if (s && from == AskedFrom::ownThreadBeforeLoop)
                Sonmar_RvStackFinish(0);
            if (s && from == AskedFrom::kitCallback)
                s->setWireTraceHandler(
                    [](bool, sipkit::Transport, const sipkit::Endpoint&, const sipkit::Endpoint&, std::string_view) {
                        Sonmar_RvStackFinish(0);
                    });
            built.set_value(s);
            loopRan.set_value(Sonmar_RvSipStackProcessEvents());
        });
        sipkit::Stack* s = fBuilt.get();
        ASSERT_NE(s, nullptr);

        if (from == AskedFrom::anotherThread) {
            Sonmar_RvStackFinish(0);
            // it returned only once the stack was gone
            EXPECT_EQ(SipStack(), nullptr);
            EXPECT_EQ(GV.hRvStackMgr, nullptr);
        } else if (from == AskedFrom::kitCallback) {
            SendOptions();
        }
        // a Finish that waited inside the loop for the loop to end would hang here
        ASSERT_EQ(fLoopRan.wait_for(20s), std::future_status::ready);
        mainThread.join();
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

// The loop breaks as it does in the product when its poll fails (here its epoll descriptor
// stops being one): run() returns an error and nobody asked for the end. The worker threads
// that hold the stack go on using it until they stop, so it must outlive the loop, whole: a
// call a thread makes is answered once the loop runs again, and the stack goes only when
// Sonmar_RvStackFinish asks.
TEST(ZelkSipStackFinish, AFailedLoopLeavesTheStackToTheThreadsHoldingIt)
{
    char szTemplate[] = "/tmp/zelk_sip_failed_XXXXXX";
    ASSERT_NE(mkdtemp(szTemplate), nullptr);
    const std::string dir = szTemplate;
    ResetSipState(1, "127.0.0.1");
    CopyField(GConfig.szLogFolder, dir);
    GV.bRvSipStackConstruct = false;

    struct AfterFailure {
        sipkit::Stack* built = nullptr;
        int pollFd = -1;
        bool bReturned = false;
        sipkit::Stack* stack = nullptr;  // SipStack() once the failed loop has returned
        void* hStackMgr = nullptr;
    };
    std::promise<AfterFailure> failed;
    std::promise<bool> ranAgain;
    auto fFailed = failed.get_future();
    auto fRanAgain = ranAgain.get_future();
    std::thread mainThread([&] {
        AfterFailure r;
        Sonmar_RvSipStackInit(0);
        r.built = SipStack();
        r.pollFd = LoopPollFd();
        if (!r.built || r.pollFd < 0) {
            failed.set_value(r);
            ranAgain.set_value(false);
            return;
        }
        const int saved = dup(r.pollFd);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, r.pollFd);
        close(null);
        r.bReturned = Sonmar_RvSipStackProcessEvents();
        dup2(saved, r.pollFd);  // the poll set back, for the loop to run again
        close(saved);
        r.stack = SipStack();
        r.hStackMgr = GV.hRvStackMgr;
        failed.set_value(r);
        if (r.stack != r.built) {
            ranAgain.set_value(false);
            return;  // gone: nothing left to run
        }
        ranAgain.set_value(Sonmar_RvSipStackProcessEvents());
    });

    ASSERT_EQ(fFailed.wait_for(20s), std::future_status::ready);
    const AfterFailure r = fFailed.get();
    ASSERT_NE(r.built, nullptr);
    EXPECT_GE(r.pollFd, 0) << "no single epoll descriptor to break the loop with";
    EXPECT_TRUE(r.bReturned);
    EXPECT_EQ(r.stack, r.built) << "the failed loop destroyed the stack";
    EXPECT_EQ(r.hStackMgr, r.built);
    if (r.stack == r.built) {
        // a worker thread's call on the stack it holds (the resource report's)
        std::promise<sipkit::ResourceReport> report;
        auto fReport = report.get_future();
        std::thread worker([&] { report.set_value(r.stack->resources()); });
        const bool bAnswered = fReport.wait_for(20s) == std::future_status::ready;
        EXPECT_TRUE(bAnswered) << "the stack's loop did not run again";
        if (bAnswered) {
            sipkit::ResourceReport rep = fReport.get();
            ASSERT_TRUE(rep.callLegs.has_value());
            EXPECT_EQ(rep.callLegs->allocated, 1200);
        }
        // now asked for, the end destroys it
        Sonmar_RvStackFinish(0);
        EXPECT_EQ(SipStack(), nullptr);
        EXPECT_EQ(GV.hRvStackMgr, nullptr);
        worker.join();
    }
    ASSERT_EQ(fRanAgain.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(fRanAgain.get(), r.stack == r.built);
    mainThread.join();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
