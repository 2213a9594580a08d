// The SonmarRM control on Linux, in a network namespace of the test's own (so UDP 5800 is ours):
// its methods' status codes against a fake live-listen server on loopback, set-up failures and
// their retry, and what the receive thread plays (read back from the WAV sink).
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SonmarRMCtrl.h"
#include "g711.h"
#include "sonmar_request.h"
#include "testsupport.h"
#include "wav_sink.h"

using namespace sonmarrm;
using namespace listencore;

static OwnNetwork g_ownNetwork;

namespace {

// Loopback helpers.
sockaddr_in Loop(const char* addr, uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sa.sin_addr);
    return sa;
}

template <typename Pred>
bool WaitFor(Pred pred, int ms = 5000)
{
    for (int i = 0; i < ms / 5; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// A live-listen server on 127.0.0.1: one connection at a time, the first read of each is kept
// as its request, then it answers as told.
struct Answer {
    std::string reply;    // sent after the request
    size_t splitAt = 0;   // >0: the reply in two pieces, 300 ms apart
    bool hangUp = false;  // close without a reply
};

class FakeServer {
public:
    FakeServer(uint16_t port, Answer answer) : m_answer(std::move(answer))
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa = Loop("127.0.0.1", port);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(m_fd, 8) != 0)
            ADD_FAILURE() << "fake server cannot listen on " << port;
        m_thread = std::thread([this] { Run(); });
    }
    ~FakeServer()
    {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> lk(m_mu);
        return m_requests;
    }

private:
    void Run()
    {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            int c = accept(m_fd, nullptr, nullptr);
            if (c < 0)
                continue;
            char buf[256];
            long n = 0;
            pollfd pc{c, POLLIN, 0};
            if (poll(&pc, 1, 3000) > 0)
                n = recv(c, buf, sizeof buf, 0);
            {
                std::lock_guard<std::mutex> lk(m_mu);
                m_requests.emplace_back(buf, n > 0 ? static_cast<size_t>(n) : 0);
            }
            if (!m_answer.hangUp && !m_answer.reply.empty()) {
                const std::string& r = m_answer.reply;
                size_t first = m_answer.splitAt ? m_answer.splitAt : r.size();
                send(c, r.data(), first, MSG_NOSIGNAL);
                if (first < r.size()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    send(c, r.data() + first, r.size() - first, MSG_NOSIGNAL);
                }
            }
            if (!m_answer.hangUp) {
                // wait for the client to close (bounded), so that a silent server stays silent
                pollfd pe{c, POLLIN, 0};
                while (!m_stop && poll(&pe, 1, 20) >= 0) {
                    if ((pe.revents & (POLLIN | POLLHUP)) && recv(c, buf, sizeof buf, 0) <= 0)
                        break;
                }
            }
            close(c);
        }
    }

    Answer m_answer;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::mutex m_mu;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

struct Recorder final : Notifier {
    std::mutex mu;
    std::vector<std::pair<int, intptr_t>> posts;
    void Post(int code, intptr_t param) override
    {
        std::lock_guard<std::mutex> lk(mu);
        posts.emplace_back(code, param);
    }
    void Send(int code, intptr_t param) override { Post(code, param); }
    size_t Count(int code)
    {
        std::lock_guard<std::mutex> lk(mu);
        size_t n = 0;
        for (auto& p : posts)
            n += p.first == code;
        return n;
    }
    std::vector<intptr_t> Slots(int code)
    {
        std::lock_guard<std::mutex> lk(mu);
        std::vector<intptr_t> v;
        for (auto& p : posts)
            if (p.first == code)
                v.push_back(p.second);
        return v;
    }
};

// One control with a WAV sink in a temporary folder.
struct Rig {
    TempDir dir;
    Recorder rec;
    WavSink* sink = nullptr;
    std::unique_ptr<CSonmarRMCtrl> ctl;

    Rig()
    {
        auto s = std::make_unique<WavSink>(dir / "out.wav", kRingSlots);
        sink = s.get();
        ctl = std::make_unique<CSonmarRMCtrl>(MakeSocketNetwork(), std::move(s), rec, LogFolder());
    }
    std::string LogFolder() { return dir / "diag/SonmarRM/Log"; }
    // Destroys the control (which closes the WAV file) and returns the samples played.
    std::vector<int16_t> Finish()
    {
        ctl.reset();
        std::string wav = ReadText(dir / "out.wav");
        std::vector<int16_t> s(wav.size() > 44 ? (wav.size() - 44) / 2 : 0);
        if (!s.empty())
            memcpy(s.data(), wav.data() + 44, s.size() * 2);
        return s;
    }
};

const std::string kReplyOk = "/SONMAR/          2001/R/S/1/";

std::string Reply(char digit)
{
    std::string r = kReplyOk;
    r[27] = digit;
    return r;
}

// An RTP packet of `size` bytes: payload type pt, sequence seq, every payload byte `fill`.
std::vector<uint8_t> Packet(uint16_t seq, uint8_t pt, uint8_t fill, size_t size = kPacketBytes)
{
    std::vector<uint8_t> p(size, fill);
    p[0] = 0x80;
    p[1] = pt;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    memset(p.data() + 4, 0, 8);
    return p;
}

void SendFrom(const char* src, const std::vector<uint8_t>& packet)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me = Loop(src, 0), to = Loop("127.0.0.1", kLivePort);
    bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me);
    sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
}

std::vector<int16_t> Decoded(uint8_t pt, uint8_t fill)
{
    std::vector<uint8_t> codes(kPayloadBytes, fill);
    std::vector<int16_t> out(kPayloadBytes);
    if (pt == 8)
        DecodeALaw(codes.data(), codes.size(), out.data());
    else
        DecodeMuLaw(codes.data(), codes.size(), out.data());
    return out;
}

int Threads()
{
    // ThreadSanitizer's runtime starts a thread of its own with the process's first one: a
    // thread made and ended first keeps it out of every difference.
    std::thread([] {}).join();
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

int Sockets()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d)) {
        char link[64] = {}, path[300];
        snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
        if (readlink(path, link, sizeof link - 1) > 0 && strncmp(link, "socket:", 7) == 0)
            ++n;
    }
    closedir(d);
    return n;
}

}  // namespace

TEST(SonmarRMMethods, StatusCodesAgainstAFakeServer)
{
    struct Case {
        const char* name;
        const char* ip;
        const char* port;
        Answer answer;
        bool serverUp;
        const char* method;  // "start" or "stop"
        const char* ext;
        uint32_t want;
        const char* request;  // what the server got; nullptr: no connection at all
    } cases[] = {
        {"accepted", "127.0.0.1", "10050", {kReplyOk}, true, "start", "2001", kOk, "/SONMAR/          2001/R/S/0/"},
        {"digit 2", "127.0.0.1", "10050", {Reply('2')}, true, "start", "2001", kUnknownExtension, "/SONMAR/          2001/R/S/0/"},
        {"digit 3", "127.0.0.1", "10050", {Reply('3')}, true, "start", "2001", kNoCall, "/SONMAR/          2001/R/S/0/"},
        {"digit 4", "127.0.0.1", "10050", {Reply('4')}, true, "start", "2001", kTooManyListeners, "/SONMAR/          2001/R/S/0/"},
        {"other digit", "127.0.0.1", "10050", {Reply('9')}, true, "start", "2001", kOk, "/SONMAR/          2001/R/S/0/"},
        {"28 bytes", "127.0.0.1", "10050", {kReplyOk.substr(0, 28)}, true, "start", "2001", kBadReplyLength, "/SONMAR/          2001/R/S/0/"},
        {"reply in two pieces", "127.0.0.1", "10050", {kReplyOk, 10}, true, "start", "2001", kBadReplyLength, "/SONMAR/          2001/R/S/0/"},
        {"hang-up", "127.0.0.1", "10050", {"", 0, true}, true, "start", "2001", kNoReply, "/SONMAR/          2001/R/S/0/"},
        {"silent server: 2-s time-out", "127.0.0.1", "10050", {}, true, "start", "2001", kNoReply, "/SONMAR/          2001/R/S/0/"},
        {"port above 32767", "127.0.0.1", "40000", {kReplyOk}, true, "start", "2001", kOk, "/SONMAR/          2001/R/S/0/"},
        {"nobody listening", "127.0.0.1", "10050", {}, false, "start", "2001", kConnectFailed, nullptr},
        {"no dotted address", "recorder.local", "10050", {kReplyOk}, true, "start", "2001", kConnectFailed, nullptr},
        {"extension of 15", "127.0.0.1", "10050", {kReplyOk}, true, "start", "123456789012345", kUnknownExtension, nullptr},
        {"extension of 14", "127.0.0.1", "10050", {kReplyOk}, true, "start", "12345678901234", kOk, "/SONMAR/12345678901234/R/S/0/"},
        {"port 0", "127.0.0.1", "0", {kReplyOk}, true, "start", "2001", kNotInitialised, nullptr},
        {"port not a number", "127.0.0.1", "x10050", {kReplyOk}, true, "start", "2001", kNotInitialised, nullptr},
        {"port 70000", "127.0.0.1", "70000", {kReplyOk}, true, "start", "2001", kNotInitialised, nullptr},
        {"empty address", "", "10050", {kReplyOk}, true, "start", "2001", kNotInitialised, nullptr},
        {"stop", "127.0.0.1", "10050", {}, true, "stop", "2001", kOk, "/SONMAR/          2001/R/E/0/"},
        {"stop, nobody listening", "127.0.0.1", "10050", {}, false, "stop", "2001", kConnectFailed, nullptr},
        {"stop, extension of 15", "127.0.0.1", "10050", {}, true, "stop", "123456789012345", kSendShort, nullptr},
        {"stop, not initialised", "127.0.0.1", "0", {}, true, "stop", "2001", kNotInitialised, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        std::unique_ptr<FakeServer> server;
        if (c.serverUp)
            server = std::make_unique<FakeServer>(listencore::ParsePort(c.port) ? listencore::ParsePort(c.port) : 10050,
                                                  c.answer);
        ASSERT_EQ(rig.ctl->MonInit(c.ip, c.port), kOk);
        auto t0 = std::chrono::steady_clock::now();
        uint32_t got = std::string(c.method) == "start" ? rig.ctl->MonStart(c.ext) : rig.ctl->MonStop(c.ext);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(got, c.want);
        if (std::string(c.name).find("time-out") != std::string::npos) {
            EXPECT_GE(ms, 1900);
            EXPECT_LT(ms, 4000);
        }
        if (server) {
            if (c.request) {
                EXPECT_TRUE(WaitFor([&] { return server->Requests().size() == 1; }));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            std::vector<std::string> reqs = server->Requests();
            if (c.request) {
                EXPECT_EQ(reqs, std::vector<std::string>{c.request});
            } else {
                EXPECT_TRUE(reqs.empty());
            }
        }
    }
}

TEST(SonmarRMMethods, InitArgumentsAndFinal)
{
    Rig rig;
    FakeServer server(10050, {kReplyOk});
    EXPECT_EQ(rig.ctl->MonStart("2001"), kNotInitialised) << "before MonInit";
    EXPECT_EQ(rig.ctl->MonStop("2001"), kNotInitialised);
    EXPECT_EQ(rig.ctl->MonInit("127.0.0.1", "10050"), kOk);
    EXPECT_EQ(rig.ctl->MonInit(nullptr, "20000"), kArgumentMissing);
    EXPECT_EQ(rig.ctl->MonInit("127.0.0.2", nullptr), kArgumentMissing);
    EXPECT_EQ(rig.ctl->MonStart("2001"), kOk) << "the earlier values stay";
    EXPECT_EQ(rig.ctl->MonFinal(), kOk);
    EXPECT_EQ(rig.ctl->MonStop("2001"), kOk) << "a stop needs no reply";
    EXPECT_TRUE(WaitFor([&] { return server.Requests().size() == 2; }));
    EXPECT_EQ(server.Requests(), (std::vector<std::string>{"/SONMAR/          2001/R/S/0/", "/SONMAR/          2001/R/E/0/"}));

    // neither MonFinal nor MonStop ends playback
    rig.sink->Advance(1000);
    SendFrom("127.0.0.1", Packet(7, 0, 0x10));
    EXPECT_TRUE(WaitFor([&] { return rig.sink->Snapshot().writes == 1; }));
}

// The engine's diagnostic log makes its folders with the control and writes nothing, also when
// set-up steps fail.
TEST(SonmarRMEngine, DiagnosticLogMakesItsFoldersAndWritesNothing)
{
    Rig rig;
    ASSERT_TRUE(std::filesystem::is_directory(rig.LogFolder()));
    rig.sink->FailOpen(kAudioError);
    EXPECT_EQ(rig.ctl->MonInit("127.0.0.1", "10050"), kOk);
    EXPECT_EQ(rig.ctl->MonStart("2001"), kAudioOpenFailed);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any = Loop("0.0.0.0", kLivePort);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    EXPECT_EQ(rig.ctl->MonStart("2001"), kUdpBindFailed);
    close(fd);
    EXPECT_EQ(rig.ctl->MonStart("2001"), kConnectFailed) << "no server";
    rig.Finish();
    EXPECT_TRUE(std::filesystem::is_empty(rig.LogFolder()));
}

TEST(SonmarRMMethods, SetUpFailuresAreRetriedByTheNextStart)
{
    Rig rig;
    FakeServer server(10050, {kReplyOk});
    ASSERT_EQ(rig.ctl->MonInit("127.0.0.1", "10050"), kOk);

    rig.sink->FailOpen(kAudioBadDevice);
    EXPECT_EQ(rig.ctl->MonStart("2001"), kAudioOpenFailed);
    rig.sink->FailOpen(kAudioAllocated);
    EXPECT_EQ(rig.ctl->MonStart("2001"), kPrepareFailed) << "a busy device fails at its first header";
    rig.sink->FailPrepare(50, kAudioError);
    EXPECT_EQ(rig.ctl->MonStart("2001"), kPrepareFailed);
    EXPECT_FALSE(rig.sink->Snapshot().open) << "a failed preparation gives the device back";
    EXPECT_EQ(rig.sink->Snapshot().prepared, 0);

    int taken = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any = Loop("0.0.0.0", kLivePort);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    EXPECT_EQ(rig.ctl->MonStart("2001"), kUdpBindFailed);
    EXPECT_TRUE(rig.sink->Snapshot().open) << "the device step stays done";
    close(taken);
    EXPECT_TRUE(server.Requests().empty()) << "the server is asked only once everything is set up";

    const int threads = Threads();
    EXPECT_EQ(rig.ctl->MonStart("2001"), kOk);
    EXPECT_EQ(rig.ctl->MonStart("2002"), kOk);
    EXPECT_EQ(Threads(), threads + 1) << "one receive thread for both";
    EXPECT_EQ(rig.sink->Snapshot().prepared, kRingSlots);
    EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(SonmarRMPlayback, PlaysWhatTheAskedServerSends)
{
    Rig rig;
    FakeServer server(10050, {kReplyOk});
    ASSERT_EQ(rig.ctl->MonInit("127.0.0.1", "10050"), kOk);
    ASSERT_EQ(rig.ctl->MonStart("2001"), kOk);

    SendFrom("127.0.0.1", Packet(1, 0, 0x11));                   // slot 0, mu-law
    SendFrom("127.0.0.1", Packet(2, 8, 0x22));                   // slot 1, A-law
    SendFrom("127.0.0.1", Packet(3, 0x80 | 18, 0x33));           // slot 2, marker and type 18: mu-law
    SendFrom("127.0.0.1", Packet(4, 0, 0x44, 171));              // too short
    SendFrom("127.0.0.1", Packet(5, 0, 0x55, 173));              // too long
    SendFrom("127.0.0.2", Packet(6, 0, 0x66));                   // not the server that was asked
    SendFrom("127.0.0.1", Packet(3000, 0, 0x77));                // dropped, takes slot 3
    SendFrom("127.0.0.1", Packet(6000, 0, 0x78));                // dropped, takes slot 4
    SendFrom("127.0.0.1", Packet(3001, 8, 0x79));                // slot 5
    ASSERT_TRUE(WaitFor([&] { return rig.rec.Count(kPieceWritten) == 4; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rig.rec.Slots(kPieceWritten), (std::vector<intptr_t>{0, 1, 2, 5}));

    rig.sink->Advance(1000);
    std::vector<int16_t> want;
    for (auto [pt, fill] : {std::pair<uint8_t, uint8_t>{0, 0x11}, {8, 0x22}, {0, 0x33}, {8, 0x79}}) {
        std::vector<int16_t> d = Decoded(pt, fill);
        want.insert(want.end(), d.begin(), d.end());
    }
    EXPECT_EQ(rig.Finish(), want);
}

TEST(SonmarRMPlayback, ASlotTheDeviceHoldsIsNeverOverwritten)
{
    Rig rig;
    FakeServer server(10050, {kReplyOk});
    ASSERT_EQ(rig.ctl->MonInit("127.0.0.1", "10050"), kOk);
    ASSERT_EQ(rig.ctl->MonStart("2001"), kOk);

    // the device's clock stands still: 100 packets fill the ring
    for (uint16_t s = 1; s <= 100; ++s) {
        SendFrom("127.0.0.1", Packet(s, 0, static_cast<uint8_t>(s)));
        // in batches, so that a slow receiver never finds its socket buffer full
        if (s % 25 == 0) {
            ASSERT_TRUE(WaitFor([&] { return rig.rec.Count(kPieceWritten) == s; }));
        }
    }
    SendFrom("127.0.0.1", Packet(101, 0, 101));
    ASSERT_TRUE(WaitFor([&] { return rig.rec.Count(kRingFull) == 1; }));
    // 20 ms later slot 0 is back: the next packet goes there
    rig.sink->Advance(20);
    SendFrom("127.0.0.1", Packet(102, 0, 102));
    ASSERT_TRUE(WaitFor([&] { return rig.rec.Count(kPieceWritten) == 101; }));
    EXPECT_EQ(rig.rec.Slots(kPieceWritten).back(), 0);

    rig.sink->Advance(3000);
    std::vector<int16_t> got = rig.Finish(), want;
    for (int s = 1; s <= 102; ++s) {
        if (s == 101)
            continue;
        std::vector<int16_t> d = Decoded(0, static_cast<uint8_t>(s));
        want.insert(want.end(), d.begin(), d.end());
    }
    EXPECT_EQ(got, want) << "packet 1 played whole before packet 102 took its slot";
}

TEST(SonmarRMPlayback, DestroyingEndsTheThreadAndFreesSocketAndDevice)
{
    const int threads = Threads(), sockets = Sockets();
    {
        Rig rig;
        FakeServer server(10050, {kReplyOk});
        ASSERT_EQ(rig.ctl->MonInit("127.0.0.1", "10050"), kOk);
        ASSERT_EQ(rig.ctl->MonStart("2001"), kOk);
        SendFrom("127.0.0.1", Packet(1, 0, 0x11));
        ASSERT_TRUE(WaitFor([&] { return rig.rec.Count(kPieceWritten) == 1; }));
        // the device still holds the packet and nothing more arrives
        auto t0 = std::chrono::steady_clock::now();
        rig.ctl.reset();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(ms, 1000) << "the receive is woken, not waited out";
        EXPECT_FALSE(rig.sink == nullptr);
    }
    EXPECT_EQ(Threads(), threads);
    EXPECT_EQ(Sockets(), sockets);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any = Loop("0.0.0.0", kLivePort);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << "port 5800 is free again";
    close(fd);
}
