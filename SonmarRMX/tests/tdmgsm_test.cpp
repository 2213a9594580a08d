// SonmarRMXTdmGsm on Linux: its start request and reply digit against a fake recorder (also
// while the connection is still being made, and with no reply at all), and the GSM 6.10 audio
// of sox cut into datagrams of several sizes, played in 6500-byte pieces decoded by libgsm,
// compared with sox's own decoding.
#include <map>

#include "TdmGsmForm.h"
#include "rig.h"
#include "testsupport.h"
#include "wav_sink.h"

using namespace sonmarrmx;
using namespace sonmarrmx::tdmgsm;
using namespace rmxtest;

namespace {

struct GsmHost final : Host {
    TempDir dir;
    std::unique_ptr<listencore::Network> net = listencore::MakeSocketNetwork();
    Reports reports;
    listencore::WavSink* sink = nullptr;
    std::unique_ptr<GsmPlayer> player;
    listencore::ThreadReadWatch watch;
    std::vector<std::string> messages;
    GsmHost()
    {
        auto s = std::make_unique<listencore::WavSink>(Path(), kGsmRingSlots);
        sink = s.get();
        player = std::make_unique<GsmPlayer>(std::move(s), reports, MakeLibgsmDecoder());
    }
    listencore::Network& Network() override { return *net; }
    GsmPlayer& Player() override { return *player; }
    AcmOpener Converter() override { return OpenLibgsmStream; }
    listencore::ReadWatch& SocketWatch() override { return watch; }
    void ShowMessage(const std::string& text) override { messages.push_back(text); }
    std::string Path() { return dir / "gsm.wav"; }
};

std::string Req(const char* ext, char what)
{
    char b[64];
    snprintf(b, sizeof b, "/SONMAR/%5s/R/%c/", ext, what);
    return b;
}

// A recorder answering start requests with the extension's first digit as the result; extension
// 999 gets no reply.
std::string Recorder(const std::string& req)
{
    if (req.size() < 18 || req[16] != 'S')
        return {};
    std::string ext = req.substr(8, 5);
    if (ext.find("999") != std::string::npos)
        return {};
    return req + ext[ext.find_first_not_of(' ')] + "/";
}

struct Gsm {
    std::vector<uint8_t> blocks;  // sox's GSM 6.10 data, whole blocks
    std::vector<uint8_t> pcm;     // sox's decoding of it
};

Gsm SoxGsm(const std::string& dir)
{
    Gsm g;
    const std::string wav = dir + "/sox.wav", raw = dir + "/sox.raw";
    EXPECT_EQ(RunCommand({"sox", "-n", "-r", "8000", "-c", "1", "-e", "gsm-full-rate", "-t", "wav", wav, "synth", "9",
                          "sine", "300-1200", "gain", "-3"}),
              0);
    EXPECT_EQ(RunCommand({"sox", wav, "-t", "raw", "-e", "signed", "-b", "16", "-L", raw}), 0);
    std::string w = ReadText(wav), r = ReadText(raw);
    // the data chunk
    for (size_t off = 12; off + 8 <= w.size();) {
        uint32_t size;
        memcpy(&size, w.data() + off + 4, 4);
        if (w.compare(off, 4, "data") == 0) {
            size_t n = std::min<size_t>(size, w.size() - off - 8) / kGsmBlockBytes * kGsmBlockBytes;
            g.blocks.assign(w.begin() + static_cast<long>(off) + 8, w.begin() + static_cast<long>(off + 8 + n));
            break;
        }
        off += 8 + size + (size & 1);
    }
    g.pcm.assign(r.begin(), r.end());
    return g;
}

}  // namespace

// The start request and its reply digit; a start while connecting waits for the connection; a
// second start first stops the previous extension; no reply: 0 after a bounded wait; MonStop
// sends the stop; a closed socket sends nothing.
TEST(TdmGsmControl, StartRequestAndReplyDigit)
{
    FakeServer rec(10071, Recorder);
    GsmHost host;
    TSonmarRMX form(host);
    EXPECT_EQ(form.Props().width, 160);
    EXPECT_EQ(form.Props().height, 114);
    ASSERT_TRUE(form.MonInit("127.0.0.1", "10071"));
    EXPECT_EQ(form.MonStart("123"), 1);  // made while connecting
    EXPECT_EQ(form.Monitoring(), 1);
    EXPECT_EQ(form.LastKey(), "  123");
    EXPECT_EQ(form.MonStart("1234"), 1);
    EXPECT_EQ(form.MonStart("33345"), 3);
    EXPECT_EQ(form.Monitoring(), 0);
    EXPECT_EQ(form.LastKey(), " 1234");
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(form.MonStart("999"), 0);
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_GE(waited, std::chrono::milliseconds(kReplyWaitMs - 50));
    EXPECT_LT(waited, std::chrono::milliseconds(kReplyWaitMs + 2000));
    form.MonStop("1234");
    EXPECT_EQ(form.MonStart("123456"), 0);  // longer than the key: never sent
    ASSERT_TRUE(WaitFor([&] { return rec.Requests().size() >= 7; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rec.Requests(),
              (std::vector<std::string>{Req("123", 'S'), Req("123", 'E'), Req("1234", 'S'), Req("1234", 'E'),
                                        Req("33345", 'S'), Req("999", 'S'), Req("1234", 'E')}));
    EXPECT_EQ(rec.Requests()[0].size(), 18u);
    EXPECT_EQ(rec.Connections(), 1);
    EXPECT_TRUE(host.messages.empty());

    // the recorder goes away: nothing is sent, 0
    rec.DropClients();
    ASSERT_TRUE(WaitFor([&] { return !form.CS().Active(); }));
    EXPECT_EQ(form.MonStart("123"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rec.Requests().size(), 7u);
}

// A second MonInit to another recorder (another address or another port) moves the control
// socket there: the next start request goes to it and its audio is collected; the first recorder
// hears nothing more. MonInit to the same recorder keeps the connection.
TEST(TdmGsmControl, SecondInitToAnotherRecorder)
{
    struct Case {
        const char* name;
        const char* addr;
        uint16_t port;
    } cases[] = {
        {"another port", "127.0.0.1", 10077},
        {"another address", "127.0.0.2", 10076},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer first(10076, Recorder), second(c.port, Recorder, c.addr);
        GsmHost host;
        TSonmarRMX form(host);
        ASSERT_TRUE(form.MonInit("127.0.0.1", "10076"));
        EXPECT_EQ(form.MonStart("123"), 1);
        ASSERT_TRUE(form.MonInit("127.0.0.1", "10076"));
        EXPECT_EQ(first.Connections(), 1) << "the same recorder: the same connection";
        ASSERT_TRUE(form.MonInit(c.addr, std::to_string(c.port).c_str()));
        EXPECT_EQ(form.MonStart("2345"), 2);
        EXPECT_EQ(form.Monitoring(), 0);
        EXPECT_EQ(first.Requests(), (std::vector<std::string>{Req("123", 'S')}));
        EXPECT_EQ(second.Requests(), (std::vector<std::string>{Req("2345", 'S')}));
        Sender fromFirst("127.0.0.1"), fromSecond(c.addr);
        fromSecond.Send(kAudioPort, std::vector<uint8_t>(65, 1));
        ASSERT_TRUE(WaitFor([&] { return form.Collected() == 65; }));
        if (strcmp(c.addr, "127.0.0.1") != 0) {
            // datagrams are read in order: once the second's is in, the first's was judged
            fromFirst.Send(kAudioPort, std::vector<uint8_t>(100, 2));
            fromSecond.Send(kAudioPort, std::vector<uint8_t>(65, 3));
            ASSERT_TRUE(WaitFor([&] { return form.Collected() >= 130; }));
            EXPECT_EQ(form.Collected(), 130u) << "audio of the first recorder";
        }
    }
}

// No recorder: the connect is refused, the start yields 0 at once.
TEST(TdmGsmControl, RefusedConnection)
{
    GsmHost host;
    TSonmarRMX form(host);
    ASSERT_TRUE(form.MonInit("127.0.0.1", "x"));
    EXPECT_EQ(form.CS().Port(), 10050);
    ASSERT_TRUE(WaitFor([&] { return !form.CS().Active(); }));
    EXPECT_EQ(form.MonStart("123"), 0);
    EXPECT_EQ(form.CS().Errors(), 1u);
}

// sox's GSM 6.10 in datagrams of 65, 130, 100, 7, 650 and 1333 bytes (several split a block):
// every complete 6500-byte piece plays as soon as it is there, decoded as sox decodes it; the
// rest is kept; datagrams of others are ignored; MonStop drops what was collected.
TEST(TdmGsmAudio, PiecesPlayWhateverTheDatagramSizes)
{
    FakeServer rec(10072, Recorder);
    GsmHost host;
    const Gsm g = SoxGsm(host.dir.path());
    ASSERT_GE(g.blocks.size(), 2 * kGsmPieceBytes + 500);
    TSonmarRMX form(host);
    ASSERT_TRUE(form.MonInit("127.0.0.1", "10072"));
    ASSERT_TRUE(form.MonInit("127.0.0.1", "10072"));  // keeps its socket: no "bind fail"
    EXPECT_TRUE(host.messages.empty());
    EXPECT_TRUE(form.Receiving());
    Sender recorder, stranger("127.0.0.2");
    const size_t sizes[] = {65, 130, 100, 7, 650, 1333};
    const size_t total = 2 * kGsmPieceBytes + 500;
    size_t at = 0;
    for (int i = 0; at < total; ++i) {
        const size_t n = std::min(sizes[i % 6], total - at);
        recorder.Send(kAudioPort, std::vector<uint8_t>(g.blocks.begin() + static_cast<long>(at),
                                                       g.blocks.begin() + static_cast<long>(at + n)));
        if (i % 5 == 0)
            stranger.Send(kAudioPort, std::vector<uint8_t>(65, 0x55));
        at += n;
        // the socket's queue is not what is tested
        if (i % 8 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(WaitFor([&] { return form.Collected() == 500; }));
    EXPECT_EQ(host.sink->Snapshot().writes, 2u);
    host.sink->Advance(8000);
    form.MonStop("1");
    EXPECT_EQ(form.Collected(), 0u);
    form.MonFinal();
    const size_t pcmBytes = 2 * kGsmPieceBytes / kGsmBlockBytes * kGsmBlockSamples * 2;
    const std::vector<uint8_t> got = WavData(host.Path());
    ASSERT_EQ(got.size(), pcmBytes);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), g.pcm.begin()));
    EXPECT_FALSE(form.Receiving());
}

// A full player drops a piece (ring full) rather than overwrite one that still plays.
TEST(TdmGsmAudio, FullPlayerDropsAPiece)
{
    FakeServer rec(10073, Recorder);
    GsmHost host;
    TSonmarRMX form(host);
    ASSERT_TRUE(form.MonInit("127.0.0.1", "10073"));
    Sender recorder;
    for (int i = 0; i < kGsmRingSlots + 1; ++i)
        for (int k = 0; k < 10; ++k)
            recorder.Send(kAudioPort, std::vector<uint8_t>(650, static_cast<uint8_t>(i)));
    ASSERT_TRUE(WaitFor([&] { return host.reports.Count(listencore::kRingFull) == 1; }));
    EXPECT_EQ(host.sink->Snapshot().writes, static_cast<uint64_t>(kGsmRingSlots));
}

namespace {

// A socket library whose start-up or UDP sockets fail as told; TCP as the real one.
struct FailingNetwork final : listencore::Network {
    std::unique_ptr<listencore::Network> real = listencore::MakeSocketNetwork();
    int startup = 0;
    bool noUdp = false;
    int StartupResult() const override { return startup; }
    int LastError() const override { return noUdp ? 10093 : real->LastError(); }
    std::unique_ptr<listencore::TcpSocket> OpenTcp() override { return real->OpenTcp(); }
    std::unique_ptr<listencore::UdpSocket> OpenUdp() override { return noUdp ? nullptr : real->OpenUdp(); }
};

}  // namespace

// MonInit's messages for the failures of its socket steps: each is shown and the call succeeds;
// a failed bind leaves no socket, so the next MonInit binds once the port is free.
TEST(TdmGsmControl, InitMessagesOfTheSocketSteps)
{
    struct Case {
        const char* name;
        int startup;
        bool noUdp;
        bool portTaken;
        std::vector<std::string> messages;
        bool receiving;
    } cases[] = {
        {"all well", 0, false, false, {}, true},
        {"the socket library does not start", 10091, false, false, {"StartUp Error!"}, true},
        {"no socket: its error number, then the bind", 0, true, false, {"10093", "bind fail"}, false},
        {"UDP 5800 taken", 0, false, true, {"bind fail"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GsmHost host;
        auto net = std::make_unique<FailingNetwork>();
        net->startup = c.startup;
        net->noUdp = c.noUdp;
        host.net = std::move(net);
        int taker = -1;
        if (c.portTaken) {
            taker = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in any = Loop("0.0.0.0", kAudioPort);
            ASSERT_EQ(bind(taker, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        }
        TSonmarRMX form(host);
        EXPECT_TRUE(form.MonInit("127.0.0.1", "10074"));
        EXPECT_EQ(host.messages, c.messages);
        EXPECT_EQ(form.Receiving(), c.receiving);
        if (c.portTaken) {
            close(taker);
            host.messages.clear();
            EXPECT_TRUE(form.MonInit("127.0.0.1", "10074"));
            EXPECT_TRUE(host.messages.empty());
            EXPECT_TRUE(form.Receiving()) << "the next MonInit binds";
        }
    }
}

// ACMC: GSM 6.10 in, PCM out, its input buffer set to a second of GSM (1625 bytes) and active
// after MonInit; MonFinal leaves it active; what it converts is what sox decodes.
TEST(TdmGsmAudio, ConverterActiveFromMonInitOn)
{
    GsmHost host;
    const Gsm g = SoxGsm(host.dir.path());
    TSonmarRMX form(host);
    TACMConvertor& acmc = form.ACMC();
    EXPECT_FALSE(acmc.Active());
    EXPECT_EQ(acmc.InputBufferSize, 2048u);
    EXPECT_EQ(acmc.InputFormat.formatTag, 0x31);
    EXPECT_EQ(acmc.InputFormat.blockAlign, 65);
    EXPECT_EQ(acmc.InputFormat.samplesPerBlock, 320);
    EXPECT_EQ(acmc.OutputFormat.formatTag, 1);
    EXPECT_EQ(acmc.OutputFormat.bitsPerSample, 16);
    EXPECT_TRUE(acmc.RealTime);
    ASSERT_TRUE(form.MonInit("127.0.0.1", "10075"));
    EXPECT_TRUE(acmc.Active());
    EXPECT_EQ(acmc.InputBufferSize, 1625u);
    EXPECT_EQ(acmc.OutputBufferSize(), 16000u) << "25 blocks of 320 samples";
    form.MonFinal();
    EXPECT_TRUE(acmc.Active());
    const std::vector<uint8_t> pcm = acmc.Convert(g.blocks.data(), 1625);
    ASSERT_EQ(pcm.size(), 16000u);
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), g.pcm.begin()));
    EXPECT_TRUE(acmc.Convert(g.blocks.data(), 1626).empty()) << "more than one input buffer";

    TACMConvertor other(OpenLibgsmStream);
    other.InputFormat = kPcm8kFormat;
    other.OutputFormat = kGsm610Format;
    EXPECT_FALSE(other.SetActive(true)) << "no codec that way round";
    EXPECT_EQ(other.LastError(), 512);
}
