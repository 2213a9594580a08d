// rmx_listen: the SonmarRMX controls on Linux, driven by a list of steps, playing into WAV files
// in real time. For end-to-end tests and for listening to a recorder by hand.
//
//   rmx_listen orvanta OUT1.wav OUT2.wav STEP...   (channel 1: UDP 5800, channel 2: UDP 5801)
//   rmx_listen tdmgsm OUT.wav STEP...
//     init IP PORT    MonInit            start EXT   MonStart          stop EXT   MonStop
//     final           MonFinal           flag N      ListenFlag = N (orvanta)
//     sleep MS        wait
//     audio CH MS SECS  wait until channel CH (1 or 2; 1 for tdmgsm) has played MS ms (at most SECS s)
//     quiet MS SECS     wait until no channel has been given audio for MS ms (at most SECS s)
//     await FILE SECS   wait until FILE exists (at most SECS s)
//
// Each method prints "Name(args) = result" (MonInit: ok or failed). At the end the queued audio
// is played out (at most 60 s a device), the control is destroyed, and one line tells what was
// played and what the process still holds: "played BYTES BYTES dropped N threads N sockets N".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "OrvantaForm.h"
#include "TdmGsmForm.h"
#include "tool_steps.h"
#include "wav_sink.h"

using namespace std::chrono;
using namespace sonmarrmx;

namespace {

constexpr char kUsage[] =
    "usage: rmx_listen orvanta OUT1.wav OUT2.wav STEP... | rmx_listen tdmgsm OUT.wav STEP...\n"
    "  steps: init IP PORT, start EXT, stop EXT, final, flag N, sleep MS, audio CH MS SECS, quiet MS SECS,\n"
    "  await FILE SECS\n";

// The channels' reports: only dropped pieces are counted.
struct DropCounter final : ChannelOwner, listencore::DropCounter {
    void Report(unsigned, int code, intptr_t v) override { Post(code, v); }
};

// A WAV sink on the wall clock per device opening: the first opening writes OUT, later ones
// (a channel that ListenFlag stopped and started again) OUT.1, OUT.2, ...
class PartedSink;

struct Output {
    std::string path;
    PartedSink* live = nullptr;  // the sink of this output while it exists
    int part = 0;
    std::atomic<uint64_t> played{0};
    std::atomic<uint64_t> writes{0};
};

class PartedSink final : public listencore::AudioOut {
public:
    PartedSink(Output& o, int slots) : m_o(o), m_slots(slots) { m_o.live = this; }
    ~PartedSink() override { m_o.live = nullptr; }
    int Open(int device, const listencore::PcmFormat& f) override
    {
        m_sink = std::make_unique<listencore::WavSink>(m_o.path + (m_o.part ? "." + std::to_string(m_o.part) : ""),
                                                       m_slots);
        ++m_o.part;
        int rc = m_sink->Open(device, f);
        if (rc == listencore::kAudioOk)
            m_pacer = std::make_unique<listencore::RealTimePacer>(*m_sink);
        return rc;
    }
    bool IsOpen() const override { return m_sink && m_sink->IsOpen(); }
    int Prepare(int slot, void* data, size_t len) override { return m_sink->Prepare(slot, data, len); }
    int Write(int slot) override
    {
        int rc = m_sink->Write(slot);
        if (rc == listencore::kAudioOk)
            ++m_o.writes;
        return rc;
    }
    bool Held(int slot) const override { return m_sink->Held(slot); }
    int Reset() override
    {
        // what is queued is played out first, as the tool means to keep it
        listencore::WaitUntil([&] { return m_sink->Snapshot().queued == 0; }, 60);
        return m_sink->Reset();
    }
    int Unprepare(int slot) override { return m_sink->Unprepare(slot); }
    int Close() override
    {
        m_pacer.reset();
        m_o.played += m_sink->Snapshot().playedBytes;
        return m_sink->Close();
    }
    uint64_t Played() const { return m_sink && m_sink->IsOpen() ? m_sink->Snapshot().playedBytes : 0; }

private:
    Output& m_o;
    int m_slots;
    std::unique_ptr<listencore::WavSink> m_sink;
    std::unique_ptr<listencore::RealTimePacer> m_pacer;
};

struct OrvantaTool final : orvanta::Host {
    std::unique_ptr<listencore::Network> net = listencore::MakeSocketNetwork();
    FixedCatalog devices;
    DropCounter drops;
    Output outs[2];
    listencore::Network& Network() override { return *net; }
    std::unique_ptr<listencore::AudioOut> MakeAudioOut(int channel) override
    {
        return std::make_unique<PartedSink>(outs[channel - 1], kRingHeaders);
    }
    DeviceCatalog& Devices() override { return devices; }
    ChannelOwner& Owner() override { return drops; }
};

struct GsmTool final : tdmgsm::Host {
    std::unique_ptr<listencore::Network> net = listencore::MakeSocketNetwork();
    DropCounter drops;
    Output outs[2];
    std::unique_ptr<GsmPlayer> player;
    listencore::ThreadReadWatch watch;
    GsmTool()
    {
        player = std::make_unique<GsmPlayer>(std::make_unique<PartedSink>(outs[0], kGsmRingSlots), drops,
                                             MakeLibgsmDecoder());
    }
    listencore::Network& Network() override { return *net; }
    GsmPlayer& Player() override { return *player; }
    AcmOpener Converter() override { return OpenLibgsmStream; }
    listencore::ReadWatch& SocketWatch() override { return watch; }
    void ShowMessage(const std::string& text) override { printf("message: %s\n", text.c_str()); }
};

template <typename Tool>
uint64_t Played(Tool& t, int ch)
{
    return t.outs[ch].played.load() + (t.outs[ch].live ? t.outs[ch].live->Played() : 0);
}

}  // namespace

int main(int argc, char** argv)
{
    listencore::ToolSteps steps(kUsage);
    if (argc < 3)
        steps.Usage();
    const std::string edition = argv[1];
    const bool orv = edition == "orvanta";
    if (!orv && edition != "tdmgsm")
        steps.Usage();
    const int first = orv ? 4 : 3;
    if (argc < first)
        steps.Usage();
    auto otool = std::make_unique<OrvantaTool>();
    auto gtool = std::make_unique<GsmTool>();
    std::unique_ptr<orvanta::TSonmarRMX> of;
    std::unique_ptr<tdmgsm::TSonmarRMX> gf;
    if (orv) {
        otool->outs[0].path = argv[2];
        otool->outs[1].path = argv[3];
        of = std::make_unique<orvanta::TSonmarRMX>(*otool);
    } else {
        gtool->outs[0].path = argv[2];
        gf = std::make_unique<tdmgsm::TSonmarRMX>(*gtool);
    }
    auto played = [&](int ch) { return orv ? Played(*otool, ch) : Played(*gtool, ch); };
    auto writes = [&]() -> uint64_t {
        return orv ? otool->outs[0].writes + otool->outs[1].writes : gtool->outs[0].writes.load();
    };
    steps.Add("init", 2, [&](char** a) {
        const bool ok = orv ? of->MonInit(a[0], a[1]) : gf->MonInit(a[0], a[1]);
        printf("MonInit(%s,%s) = %s\n", a[0], a[1], ok ? "ok" : "failed");
        return 0;
    });
    steps.Add("start", 1, [&](char** a) {
        printf("MonStart(%s) = %d\n", a[0], orv ? of->MonStart(a[0]) : gf->MonStart(a[0]));
        return 0;
    });
    steps.Add("stop", 1, [&](char** a) {
        orv ? of->MonStop(a[0]) : gf->MonStop(a[0]);
        printf("MonStop(%s)\n", a[0]);
        return 0;
    });
    steps.Add("final", 0, [&](char**) {
        orv ? of->MonFinal() : gf->MonFinal();
        printf("MonFinal()\n");
        return 0;
    });
    if (orv)
        steps.Add("flag", 1, [&](char** a) {
            of->SetListenFlag(atoi(a[0]));
            printf("ListenFlag = %d\n", of->ListenFlag());
            return 0;
        });
    steps.Add("audio", 3, [&](char** a) {
        const int ch = atoi(a[0]) - 1;
        const uint64_t ms = strtoull(a[1], nullptr, 10);
        const bool done = listencore::WaitUntil([&] { return played(ch) / 16 >= ms; }, atoi(a[2]));
        printf("audio %s %s: %s\n", a[0], a[1], done ? "ok" : "timed out");
        return done ? 0 : 3;
    });
    steps.Add("quiet", 2, [&](char** a) {
        const bool done = listencore::WaitQuiet(writes, atoi(a[0]), atoi(a[1]));
        printf("quiet %s: %s\n", a[0], done ? "ok" : "timed out");
        return done ? 0 : 3;
    });
    const int rc = steps.Run(argc, argv, first);

    // the control's destruction plays out what is queued, then ends everything it started
    of.reset();
    gf.reset();
    const uint64_t p1 = played(0), p2 = played(1);
    const uint64_t dropped = orv ? otool->drops.dropped.load() : gtool->drops.dropped.load();
    gtool->player.reset();
    printf("played %llu %llu dropped %llu %s\n", static_cast<unsigned long long>(p1),
           static_cast<unsigned long long>(p2), static_cast<unsigned long long>(dropped),
           listencore::ProcessHolds().c_str());
    return rc;
}
