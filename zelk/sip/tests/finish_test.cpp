// The stack ZELK builds at the first module's set-up, its loop run as main runs it, and the
// end of both: the stack is destroyed on its own thread once its loop has returned, wherever
// the end was asked.
#include <arpa/inet.h>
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

}  // namespace
