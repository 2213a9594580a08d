// SonmarRMXOrvanta on Linux, in a network namespace of the test's own: the requests its methods
// send to a fake live-listen server, the two channels (what they play, from whom, in which
// pieces, with a full ring), ListenFlag, the device choice, and what MonFinal leaves.
#include <sys/stat.h>

#include <map>

#include "OrvantaForm.h"
#include "g711.h"
#include "rig.h"
#include "read_watch.h"
#include "sonmar_request.h"
#include "testsupport.h"
#include "wav_sink.h"

using namespace sonmarrmx;
using namespace sonmarrmx::orvanta;
using namespace rmxtest;

static OwnNetwork g_ownNetwork;

namespace {

struct OrvantaHost final : Host {
    TempDir dir;
    std::unique_ptr<listencore::Network> net = listencore::MakeSocketNetwork();
    FixedCatalog devices;
    Reports reports;
    std::map<int, listencore::WavSink*> sinks;
    listencore::Network& Network() override { return *net; }
    std::unique_ptr<listencore::AudioOut> MakeAudioOut(int channel) override
    {
        auto s = std::make_unique<listencore::WavSink>(Path(channel), kRingHeaders);
        sinks[channel] = s.get();
        return s;
    }
    DeviceCatalog& Devices() override { return devices; }
    ChannelOwner& Owner() override { return reports; }
    std::string Path(int channel) { return dir / ("out" + std::to_string(channel) + ".wav"); }
};

std::string Start(const char* ext)
{
    char b[64];
    snprintf(b, sizeof b, "/SONMAR/%-14s/R/S/", ext);
    return b;
}
std::string Stop(const char* ext)
{
    char b[64];
    snprintf(b, sizeof b, "/SONMAR/%-14s/R/E/", ext);
    return b;
}

// The recorder's replies: 1 to a start, 1 to a stop.
std::string Zelk(const std::string& req)
{
    if (req.size() < 27)
        return {};
    return req.substr(0, 22) + (req[25] == 'S' ? "/R/S/1/" : "/R/E/1/");
}

std::vector<uint8_t> Rtp(uint8_t pt, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> p{0x80, pt, 0, 1, 0, 0, 0, 160, 1, 2, 3, 4};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

std::vector<uint8_t> Ramp(size_t n, uint8_t from)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(from + i * 7);
    return v;
}

std::vector<uint8_t> Pcm(const std::vector<uint8_t>& g711, bool alaw)
{
    std::vector<uint8_t> out;
    for (uint8_t c : g711) {
        uint16_t s = static_cast<uint16_t>(alaw ? listencore::ALawToLinear(c) : listencore::MuLawToLinear(c));
        out.push_back(static_cast<uint8_t>(s));
        out.push_back(static_cast<uint8_t>(s >> 8));
    }
    return out;
}

bool PortFree(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa = Loop("0.0.0.0", port);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

}  // namespace

TEST(OrvantaDecode, WholeUnitsOf80OnlyAndSignSymmetry)
{
    EXPECT_EQ(DecodeMuLaw(Ramp(160, 0).data(), 160).size(), 320u);
    EXPECT_TRUE(DecodeMuLaw(Ramp(100, 0).data(), 100).empty());
    EXPECT_TRUE(DecodeALaw(Ramp(0, 0).data(), 0).empty());
    const std::vector<uint8_t> in = Ramp(80, 3);
    EXPECT_EQ(DecodeALaw(in.data(), 80), Pcm(in, true));
    EXPECT_EQ(DecodeMuLaw(in.data(), 80), Pcm(in, false));
    for (int c = 0; c < 128; ++c) {
        EXPECT_EQ(listencore::MuLawToLinear(static_cast<uint8_t>(c)), -listencore::MuLawToLinear(static_cast<uint8_t>(c | 0x80)));
        EXPECT_EQ(listencore::ALawToLinear(static_cast<uint8_t>(c)), -listencore::ALawToLinear(static_cast<uint8_t>(c | 0x80)));
    }
}

TEST(OrvantaDevices, ChoiceOfTheOutputDevice)
{
    struct Case {
        std::vector<std::string> names;
        int selected;
        std::string preferred;
        int want;
    } cases[] = {
        {{}, -1, "Speakers", -1},                    // no device: the wave mapper
        {{"A", "Speakers", "C"}, -1, "speakers", 1}, // the preferred name, case ignored
        {{"A", "B"}, -1, "Speakers", 0},             // not found: 0
        {{"A", "B"}, -1, "", 0},
        {{"A", "B", "C"}, 2, "A", 2},                // a selection stays
        {{"A", "B"}, 5, "B", 0},                     // a selection outside the list: 0
    };
    for (const Case& c : cases) {
        DeviceList l;
        l.items = {"old"};
        l.selected = c.selected;
        EXPECT_EQ(ChooseDevice(l, c.names, c.preferred), c.want) << c.preferred;
        EXPECT_EQ(l.items, c.names);
        EXPECT_EQ(l.selected, c.want);
    }
    EXPECT_EQ(listencore::PortOrDefault("10051", 10050), 10051);
    EXPECT_EQ(listencore::PortOrDefault("abc", 10050), 10050);
    EXPECT_EQ(listencore::PortOrDefault("12ab", 10050), 10050);
    EXPECT_EQ(listencore::PortOrDefault("", 10050), 10050);
    EXPECT_EQ(listencore::PortOrDefault("70000", 10050), 10050);
}

// The requests: a start made while connecting goes out once connected; a second start sends
// the stop for the first, then its own start, as separate reads of the server; MonInit twice
// connects once; MonStop sends the stop and leaves both channels running.
TEST(OrvantaControl, RequestsInOrderAndNoneLost)
{
    FakeServer zelk(10061, Zelk);
    OrvantaHost host;
    host.devices.outputs = {"Line", "Speakers"};
    host.devices.playback = "SPEAKERS";
    TSonmarRMX form(host);
    EXPECT_EQ(form.Props().width, 207);
    EXPECT_EQ(form.Props().height, 84);
    ASSERT_TRUE(form.MonInit("127.0.0.1", "10061"));
    EXPECT_EQ(form.MonStart("2001"), 1);  // most likely still connecting
    EXPECT_TRUE(form.MonInit("127.0.0.1", "10061"));
    EXPECT_EQ(form.Monitoring(), 1);
    EXPECT_EQ(form.LastKey(), "2001          ");
    EXPECT_EQ(form.MonStart("2002"), 1);
    ASSERT_TRUE(WaitFor([&] { return zelk.Requests().size() >= 3; }));
    EXPECT_EQ(zelk.Requests(), (std::vector<std::string>{Start("2001"), Stop("2001"), Start("2002")}));
    EXPECT_EQ(zelk.Requests()[0].size(), 27u);
    EXPECT_EQ(zelk.Connections(), 1);
    EXPECT_EQ(form.Channel(1)->OutputDevice(), 1);
    EXPECT_EQ(form.Channel(2)->OutputDevice(), 1);
    EXPECT_EQ(form.WaveOutList().selected, 1);

    form.MonStop("2002");
    ASSERT_TRUE(WaitFor([&] { return zelk.Requests().size() >= 4; }));
    EXPECT_EQ(zelk.Requests()[3], Stop("2002"));
    EXPECT_EQ(form.Monitoring(), 0);
    EXPECT_TRUE(form.Channel(1)->Running() && form.Channel(2)->Running());
    // a longer extension would move the server's fields: not sent
    form.MonStart("123456789012345");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(zelk.Requests().size(), 4u);
    EXPECT_EQ(form.CS().Errors(), 0u);
}

// A port text that is no number connects to 10050; a refused connection closes the socket
// (no error raised), and the next request opens it again.
TEST(OrvantaControl, DefaultPortAndReconnect)
{
    OrvantaHost host;
    TSonmarRMX form(host);
    ASSERT_TRUE(form.MonInit("127.0.0.1", "none"));
    ASSERT_TRUE(WaitFor([&] { return !form.CS().Active(); }));
    EXPECT_EQ(form.CS().Errors(), 1u);
    EXPECT_EQ(form.CS().Port(), 10050);
    FakeServer zelk(10050, Zelk);
    EXPECT_EQ(form.MonStart("77"), 1);
    ASSERT_TRUE(WaitFor([&] { return zelk.Requests().size() == 1; }));
    EXPECT_EQ(zelk.Requests()[0], Start("77"));
    // the server goes away and comes back: the next request reconnects
    zelk.DropClients();
    ASSERT_TRUE(WaitFor([&] { return !form.CS().Active(); }));
    form.MonStop("77");
    ASSERT_TRUE(WaitFor([&] { return zelk.Requests().size() == 2; }));
    EXPECT_EQ(zelk.Requests()[1], Stop("77"));
}

// What the channels play: mu-law and A-law payloads decoded in 10-ms pieces, only whole units
// of 80 bytes, no marker bit, only from the recorder asked; both ports at once.
TEST(OrvantaChannels, PlayWhatTheRecorderSendsOnBothPorts)
{
    FakeServer zelk(10062, Zelk);
    auto host = std::make_unique<OrvantaHost>();
    auto form = std::make_unique<TSonmarRMX>(*host);
    ASSERT_TRUE(form->MonInit("127.0.0.1", "10062"));
    ASSERT_TRUE(WaitFor([&] { return host->sinks[1]->Snapshot().open && host->sinks[2]->Snapshot().open; }));
    Sender recorder, stranger("127.0.0.2");
    const auto a = Ramp(160, 1), b = Ramp(240, 50), c = Ramp(160, 9), d = Ramp(80, 200);
    recorder.Send(kFirstPort, Rtp(0, a));
    recorder.Send(kFirstPort, Rtp(0x80, Ramp(160, 4)));  // marker bit set: not played
    recorder.Send(kFirstPort, Rtp(0, Ramp(100, 4)));     // not a multiple of 80
    recorder.Send(kFirstPort, Rtp(0, Ramp(12, 4)));      // 24-byte packet
    recorder.Send(kFirstPort, std::vector<uint8_t>(12, 0));  // no payload
    stranger.Send(kFirstPort, Rtp(0, Ramp(160, 5)));     // not the recorder
    stranger.Send(kSecondPort, Rtp(8, Ramp(160, 5)));
    recorder.Send(kFirstPort, Rtp(8, b));
    recorder.Send(kSecondPort, Rtp(8, c));
    recorder.Send(kSecondPort, Rtp(0, d));
    ASSERT_TRUE(WaitFor([&] { return host->sinks[1]->Snapshot().writes == 5 && host->sinks[2]->Snapshot().writes == 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    host->sinks[1]->Advance(1000);
    host->sinks[2]->Advance(1000);
    EXPECT_EQ(host->sinks[1]->Snapshot().writes, 5u);
    EXPECT_GE(host->reports.Count(kNoPayload), 1u);
    EXPECT_EQ(host->reports.Count(kRingIsFull), 0u);
    form->MonFinal();
    std::vector<uint8_t> want1 = Pcm(a, false), b1 = Pcm(b, true), want2 = Pcm(c, true), d2 = Pcm(d, false);
    want1.insert(want1.end(), b1.begin(), b1.end());
    want2.insert(want2.end(), d2.begin(), d2.end());
    EXPECT_EQ(WavData(host->Path(1)), want1);
    EXPECT_EQ(WavData(host->Path(2)), want2);
}

// A full ring: with the device held still, 20 pieces are written, the rest dropped (code 5)
// without touching a buffer the device holds; once played the channel goes on from there.
TEST(OrvantaChannels, FullRingDropsAndNeverOverwrites)
{
    FakeServer zelk(10063, Zelk);
    OrvantaHost host;
    TSonmarRMX form(host);
    ASSERT_TRUE(form.MonInit("127.0.0.1", "10063"));
    ASSERT_TRUE(WaitFor([&] { return host.sinks[1]->Snapshot().open; }));
    Sender recorder;
    std::vector<uint8_t> want;
    for (int i = 0; i < 12; ++i) {
        auto p = Ramp(160, static_cast<uint8_t>(i * 13));
        recorder.Send(kFirstPort, Rtp(0, p));
        if (i < 10) {
            auto pcm = Pcm(p, false);
            want.insert(want.end(), pcm.begin(), pcm.end());
        }
    }
    ASSERT_TRUE(WaitFor([&] { return host.reports.Count(kRingIsFull) == 2; }));
    EXPECT_EQ(host.sinks[1]->Snapshot().writes, 20u);
    host.sinks[1]->Advance(200);
    auto last = Ramp(80, 99);
    recorder.Send(kFirstPort, Rtp(0, last));
    ASSERT_TRUE(WaitFor([&] { return host.sinks[1]->Snapshot().writes == 21; }));
    host.sinks[1]->Advance(100);
    form.MonFinal();
    auto pcm = Pcm(last, false);
    want.insert(want.end(), pcm.begin(), pcm.end());
    EXPECT_EQ(WavData(host.Path(1)), want);
}

// ListenFlag: before MonStart it only stores; after MonStart it reads 0 while both play, 0
// stops the first, 1 the second; a stopped channel's port stays bound, and its queued packets
// play when it starts again (2).
TEST(OrvantaChannels, ListenFlagChoosesTheChannel)
{
    FakeServer zelk(10064, Zelk);
    OrvantaHost host;
    TSonmarRMX form(host);
    ASSERT_TRUE(form.MonInit("127.0.0.1", "10064"));
    form.SetListenFlag(1);
    EXPECT_EQ(form.ListenFlag(), 1);
    EXPECT_TRUE(form.Channel(1)->Running() && form.Channel(2)->Running());
    form.MonStart("2001");
    EXPECT_EQ(form.ListenFlag(), 0);
    EXPECT_TRUE(form.Channel(1)->Running() && form.Channel(2)->Running());
    form.SetListenFlag(0);
    EXPECT_FALSE(form.Channel(1)->Running());
    EXPECT_TRUE(form.Channel(2)->Running());
    EXPECT_FALSE(PortFree(kFirstPort));
    Sender recorder;
    auto queued = Ramp(160, 77);
    recorder.Send(kFirstPort, Rtp(0, queued));
    form.SetListenFlag(1);
    EXPECT_TRUE(form.Channel(1)->Running());
    EXPECT_FALSE(form.Channel(2)->Running());
    ASSERT_TRUE(WaitFor([&] { return host.sinks[1]->Snapshot().writes == 2; }));
    form.SetListenFlag(2);
    EXPECT_TRUE(form.Channel(1)->Running() && form.Channel(2)->Running());
    form.SetListenFlag(7);
    EXPECT_EQ(form.ListenFlag(), 7);
    host.sinks[1]->Advance(100);
    form.MonFinal();
    EXPECT_EQ(WavData(host.Path(1)), Pcm(queued, false));
    EXPECT_GE(host.reports.Count(kThreadEnds), 3u);
}

// MonFinal ends both threads and frees both ports, also when the recorder floods; MonFinal
// without MonInit does nothing; a later MonInit builds everything anew.
TEST(OrvantaLifecycle, FinalFreesThreadsAndPorts)
{
    FakeServer zelk(10065, Zelk);
    OrvantaHost host;
    TSonmarRMX form(host);
    form.MonFinal();
    ASSERT_TRUE(form.MonInit("127.0.0.1", "10065"));
    EXPECT_FALSE(PortFree(kFirstPort));
    EXPECT_FALSE(PortFree(kSecondPort));
    std::atomic<bool> flood{true};
    std::thread t([&] {
        Sender s;
        while (flood)
            s.Send(kFirstPort, Rtp(0, Ramp(160, 1)));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    form.MonFinal();
    flood = false;
    t.join();
    EXPECT_FALSE(form.CS().Active());
    EXPECT_TRUE(PortFree(kFirstPort));
    EXPECT_TRUE(PortFree(kSecondPort));
    ASSERT_TRUE(form.MonInit("127.0.0.1", "10065"));
    EXPECT_TRUE(form.Channel(1)->Running());
    // a port already taken makes MonInit fail
    form.MonFinal();
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa = Loop("0.0.0.0", kSecondPort);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_FALSE(form.MonInit("127.0.0.1", "10065"));
    close(fd);
}

// A page that stops and finishes at once (as on leaving it): the requests it made still go out,
// paced, before the control socket closes.
TEST(OrvantaControl, FinalSendsTheRequestsAlreadyMade)
{
    FakeServer zelk(10066, Zelk);
    OrvantaHost host;
    TSonmarRMX form(host);
    ASSERT_TRUE(form.MonInit("127.0.0.1", "10066"));
    form.MonStart("2001");
    form.MonStop("2001");
    form.MonFinal();
    ASSERT_TRUE(WaitFor([&] { return zelk.Requests().size() >= 2; }));
    EXPECT_EQ(zelk.Requests(), (std::vector<std::string>{Start("2001"), Stop("2001")}));
}

// A socket that fails every receive does not make the channel spin: it pauses after each error
// (code 3 each time), and Stop still ends it.
TEST(OrvantaChannels, ReceiveErrorsBackOff)
{
    FakeServer zelk(10067, Zelk);
    OrvantaHost host;
    TSonmarRMX form(host);
    ASSERT_TRUE(form.MonInit("127.0.0.1", "10067"));
    ASSERT_TRUE(WaitFor([&] { return host.reports.Count(kThreadStarts) == 2; }));
    const size_t before = host.reports.Count(kNoPayload);
    form.Client(1)->Interrupt();  // from now on every receive fails at once
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t errors = host.reports.Count(kNoPayload) - before;
    EXPECT_GE(errors, 1u);
    EXPECT_LE(errors, 60u);  // 300 ms at one error per pause of 10 ms, with room for a slow clock
    form.MonFinal();
    EXPECT_FALSE(form.Channel(1));
}

// WaitThreadOrKill: a thread that ends in time is joined; one still waiting in its receive when
// the time is up is ended through its reader's socket rather than left running (or killed), and
// that socket receives nothing more.
TEST(OrvantaUnits, WaitThreadOrKill)
{
    auto net = listencore::MakeSocketNetwork();
    TCustomUDPClient client(*net);
    ASSERT_TRUE(client.Open() && client.Bind(0));
    listencore::Thread quick;
    ASSERT_TRUE(quick.Start([](void*) {}, nullptr));
    EXPECT_TRUE(WaitThreadOrKill(quick, 10000, client));
    EXPECT_FALSE(quick.Running());

    struct Ctx {
        TCustomUDPClient* client;
        std::atomic<long> got{1};
    } ctx{&client};
    listencore::Thread waiting;
    ASSERT_TRUE(waiting.Start(
        [](void* p) {
            auto* c = static_cast<Ctx*>(p);
            uint8_t buf[kMaxDatagram];
            c->got = c->client->ReceiveFrom(buf, nullptr);
        },
        &ctx));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(WaitThreadOrKill(waiting, 200, client));
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(200));
    EXPECT_FALSE(waiting.Running());
    EXPECT_EQ(ctx.got.load(), -1);
    uint8_t buf[kMaxDatagram];
    EXPECT_EQ(client.ReceiveFrom(buf, nullptr), -1) << "nothing more until the socket is opened again";
}

namespace {

struct CountingIn final : listencore::AudioIn {
    bool open = false;
    int opens = 0, closes = 0;
    int Open(int, const listencore::PcmFormat&) override
    {
        ++opens;
        open = true;
        return listencore::kAudioOk;
    }
    bool IsOpen() const override { return open; }
    int Close() override
    {
        ++closes;
        open = false;
        return listencore::kAudioOk;
    }
};

std::vector<uint8_t> DrawInfo(int16_t first, int16_t rest, int32_t channel)
{
    std::vector<uint8_t> d(164);
    for (int i = 0; i < 80; ++i) {
        const uint16_t v = static_cast<uint16_t>(i == 0 ? first : rest);
        d[2 * i] = static_cast<uint8_t>(v);
        d[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    memcpy(d.data() + 160, &channel, 4);
    return d;
}

bool Row(const TPaintBox& b, int y, uint32_t color)
{
    for (int x = 0; x < b.Width(); ++x)
        if (b.Pixel(x, y) != color)
            return false;
    return true;
}

}  // namespace

// The capture side: 20 headers, each describing a buffer of 480 bytes of its own, kept beside
// the ring and never prepared or filled, also while the channel plays; the input never opened
// by the channel, and closed by Stop when something opened it.
TEST(OrvantaChannels, CaptureSideIsKeptAndStopClosesTheInput)
{
    TempDir dir;
    Reports reports;
    auto in = std::make_unique<CountingIn>();
    CountingIn* input = in.get();
    TPCMA channel(reports, std::make_unique<listencore::WavSink>(dir / "c.wav", kRingHeaders), std::move(in));
    const auto& headers = channel.CaptureHeaders();
    ASSERT_EQ(headers.size(), 20u);
    for (size_t i = 0; i < headers.size(); ++i) {
        EXPECT_EQ(headers[i].bufferLength, 480u);
        ASSERT_NE(headers[i].data, nullptr);
        memset(headers[i].data, static_cast<int>(i), 480);
    }
    for (size_t i = 0; i < headers.size(); ++i)
        EXPECT_EQ(std::count(headers[i].data, headers[i].data + 480, static_cast<uint8_t>(i)), 480) << "buffer " << i;
    std::vector<CaptureHeader> before(headers.begin(), headers.end());
    channel.SetOutputDevice(listencore::kWaveMapper);
    ASSERT_EQ(channel.OpenWaveOut(), listencore::kAudioOk);
    channel.PlayPCM(std::vector<uint8_t>(3200, 1).data(), 3200);
    channel.CloseWaveOut();
    for (size_t i = 0; i < headers.size(); ++i) {
        EXPECT_EQ(headers[i].data, before[i].data);
        EXPECT_EQ(headers[i].bytesRecorded, 0u);
        EXPECT_EQ(headers[i].flags, 0u) << "never prepared";
        EXPECT_EQ(headers[i].user, 0u);
    }
    channel.Stop();
    EXPECT_EQ(input->closes, 0) << "not open: nothing to close";
    ASSERT_EQ(channel.Input().Open(-1, listencore::PcmFormat{}), listencore::kAudioOk);
    channel.Stop();
    EXPECT_EQ(input->closes, 1);
    EXPECT_FALSE(input->open);
    EXPECT_EQ(input->opens, 1) << "the channel itself never opens it";

    // the form gives each channel the host's input and never opens them
    OrvantaHost host;
    TSonmarRMX form(host);
    ASSERT_TRUE(form.MonInit("127.0.0.1", "10079"));
    for (int i : {1, 2})
        EXPECT_FALSE(form.Channel(i)->Input().IsOpen());
}

// WM_COPYDATA with the tag 100 and a TDrawInfo draws the piece on the hidden PaintBox1: the
// first channel's line lime, the second's yellow, full scale from top to bottom; another tag or
// size draws nothing. The socket message finds no socket.
TEST(OrvantaForm, DrawingPathAndSocketMessage)
{
    OrvantaHost host;
    TSonmarRMX form(host);
    const TPaintBox& box = form.PaintBox1();
    EXPECT_EQ(box.Width(), 200);
    EXPECT_EQ(box.Height(), 50);
    EXPECT_FALSE(box.Visible());
    EXPECT_TRUE(Row(box, 0, kClBlack) && Row(box, 24, kClBlack) && Row(box, 49, kClBlack));

    std::vector<uint8_t> d = DrawInfo(0, 0, 0);
    ASSERT_TRUE(form.WMCopyData(kDrawTag, d.data(), d.size()));
    EXPECT_TRUE(Row(box, 24, kFirstChannelLine));
    EXPECT_TRUE(Row(box, 0, kClBlack) && Row(box, 49, kClBlack));

    d = DrawInfo(32767, 32767, 1);
    ASSERT_TRUE(form.WMCopyData(kDrawTag, d.data(), d.size()));
    EXPECT_TRUE(Row(box, 0, kSecondChannelLine));
    EXPECT_TRUE(Row(box, 24, kClBlack)) << "each piece is drawn on a cleared box";

    const unsigned drawn = box.Drawn();
    d = DrawInfo(-32768, -32768, 0);
    EXPECT_FALSE(form.WMCopyData(99, d.data(), d.size()));
    EXPECT_FALSE(form.WMCopyData(kDrawTag, d.data(), d.size() - 1));
    EXPECT_FALSE(form.WMCopyData(kDrawTag, nullptr, d.size()));
    EXPECT_EQ(box.Drawn(), drawn);
    EXPECT_TRUE(Row(box, 0, kSecondChannelLine));

    d = DrawInfo(32767, -32768, 0);
    ASSERT_TRUE(form.WMCopyData(kDrawTag, d.data(), d.size()));
    EXPECT_EQ(box.Pixel(0, 0), kFirstChannelLine);
    EXPECT_EQ(box.Pixel(1, 25), kFirstChannelLine) << "the step is joined";
    EXPECT_EQ(box.Pixel(199, 49), kFirstChannelLine);
    EXPECT_EQ(SampleRow(32767, 50), 0);
    EXPECT_EQ(SampleRow(-32768, 50), 49);

    EXPECT_FALSE(form.WMSocketRead(listencore::kReadEvent));
}
