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
//
// Each method prints "Name(args) = result" (MonInit: ok or failed). At the end the queued audio
// is played out, the control is destroyed, and one line tells what was played and what the
// process still holds: "played BYTES BYTES dropped N threads N sockets N".
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OrvantaForm.h"
#include "TdmGsmForm.h"
#include "wav_sink.h"

using namespace std::chrono;
using namespace sonmarrmx;

namespace {

struct DropCounter final : ChannelOwner, listencore::Notifier {
    std::atomic<uint64_t> dropped{0};
    void Report(unsigned, int code, intptr_t) override
    {
        if (code == listencore::kRingFull)
            ++dropped;
    }
    void Post(int code, intptr_t v) override { Report(0, code, v); }
    void Send(int code, intptr_t v) override { Report(0, code, v); }
};

int Count(const char* dir, const char* linkPrefix)
{
    int n = 0;
    DIR* d = opendir(dir);
    if (!d)
        return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        if (!linkPrefix) {
            ++n;
            continue;
        }
        char path[300], link[64] = {};
        snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
        if (readlink(path, link, sizeof link - 1) > 0 && strncmp(link, linkPrefix, strlen(linkPrefix)) == 0)
            ++n;
    }
    closedir(d);
    return n;
}

[[noreturn]] void Usage()
{
    fprintf(stderr, "usage: rmx_listen orvanta OUT1.wav OUT2.wav STEP... | rmx_listen tdmgsm OUT.wav STEP...\n"
                    "  steps: init IP PORT, start EXT, stop EXT, final, flag N, sleep MS, audio CH MS SECS,"
                    " quiet MS SECS\n");
    exit(2);
}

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
        for (int k = 0; k < 500 && m_sink->Snapshot().queued > 0; ++k)
            std::this_thread::sleep_for(milliseconds(10));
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
    if (argc < 3)
        Usage();
    const std::string edition = argv[1];
    const bool orv = edition == "orvanta";
    if (!orv && edition != "tdmgsm")
        Usage();
    int first = orv ? 4 : 3;
    if (argc < first)
        Usage();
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
    auto writes = [&] {
        return orv ? otool->outs[0].writes + otool->outs[1].writes : gtool->outs[0].writes.load();
    };
    int rc = 0;
    for (int i = first; i < argc && rc == 0; ++i) {
        std::string step = argv[i];
        auto arg = [&](int k) -> const char* {
            if (i + k >= argc)
                Usage();
            return argv[i + k];
        };
        if (step == "init") {
            bool ok = orv ? of->MonInit(arg(1), arg(2)) : gf->MonInit(arg(1), arg(2));
            printf("MonInit(%s,%s) = %s\n", arg(1), arg(2), ok ? "ok" : "failed");
            i += 2;
        } else if (step == "start") {
            printf("MonStart(%s) = %d\n", arg(1), orv ? of->MonStart(arg(1)) : gf->MonStart(arg(1)));
            i += 1;
        } else if (step == "stop") {
            orv ? of->MonStop(arg(1)) : gf->MonStop(arg(1));
            printf("MonStop(%s)\n", arg(1));
            i += 1;
        } else if (step == "final") {
            orv ? of->MonFinal() : gf->MonFinal();
            printf("MonFinal()\n");
        } else if (step == "flag" && orv) {
            of->SetListenFlag(atoi(arg(1)));
            printf("ListenFlag = %d\n", of->ListenFlag());
            i += 1;
        } else if (step == "sleep") {
            std::this_thread::sleep_for(milliseconds(atoi(arg(1))));
            i += 1;
        } else if (step == "audio") {
            const int ch = atoi(arg(1)) - 1;
            const uint64_t ms = strtoull(arg(2), nullptr, 10);
            const auto until = steady_clock::now() + seconds(atoi(arg(3)));
            bool done = false;
            while (!(done = played(ch) / 16 >= ms) && steady_clock::now() < until)
                std::this_thread::sleep_for(milliseconds(10));
            printf("audio %s %s: %s\n", arg(1), arg(2), done ? "ok" : "timed out");
            if (!done)
                rc = 3;
            i += 3;
        } else if (step == "quiet") {
            const auto until = steady_clock::now() + seconds(atoi(arg(2)));
            uint64_t last = writes();
            auto lastChange = steady_clock::now();
            bool done = false;
            while (!done && steady_clock::now() < until) {
                std::this_thread::sleep_for(milliseconds(10));
                if (writes() != last) {
                    last = writes();
                    lastChange = steady_clock::now();
                }
                done = steady_clock::now() - lastChange >= milliseconds(atoi(arg(1)));
            }
            printf("quiet %s: %s\n", arg(1), done ? "ok" : "timed out");
            if (!done)
                rc = 3;
            i += 2;
        } else {
            Usage();
        }
        fflush(stdout);
    }
    // the control's destruction plays out what is queued, then ends everything it started
    of.reset();
    gf.reset();
    const uint64_t p1 = played(0), p2 = played(1);
    const uint64_t dropped = orv ? otool->drops.dropped.load() : gtool->drops.dropped.load();
    gtool->player.reset();
    printf("played %llu %llu dropped %llu threads %d sockets %d\n", static_cast<unsigned long long>(p1),
           static_cast<unsigned long long>(p2), static_cast<unsigned long long>(dropped),
           Count("/proc/self/task", nullptr), Count("/proc/self/fd", "socket:"));
    return rc;
}
