// sonmarrm_listen: the SonmarRM control on Linux, driven by a list of steps, playing into a WAV
// file in real time. For end-to-end tests and for listening to a recorder by hand.
//
//   sonmarrm_listen OUT.wav STEP...
//     init IP PORT    MonInit            start EXT   MonStart
//     stop EXT        MonStop            final       MonFinal
//     sleep MS        wait
//     audio MS SECS   wait until MS ms of audio have been played (at most SECS s)
//     quiet MS SECS   wait until nothing has been written for MS ms (at most SECS s)
//     await FILE SECS wait until FILE exists (at most SECS s)
//
// Each method prints "Name(args) = code". At the end the queued audio is played out (at most
// 60 s), the control is destroyed, and one line tells what was played and what the process
// still holds: "played BYTES writes N dropped N threads N sockets N".
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "SonmarRMCtrl.h"
#include "tool_steps.h"
#include "wav_sink.h"

int main(int argc, char** argv)
{
    listencore::ToolSteps steps("usage: sonmarrm_listen OUT.wav [init IP PORT | start EXT | stop EXT | final |"
                                " sleep MS | audio MS SECS | quiet MS SECS | await FILE SECS]...\n");
    if (argc < 2)
        steps.Usage();
    listencore::DropCounter drops;
    auto sinkOwned = std::make_unique<listencore::WavSink>(argv[1], sonmarrm::kRingSlots);
    listencore::WavSink& sink = *sinkOwned;
    auto ctl = std::make_unique<sonmarrm::CSonmarRMCtrl>(listencore::MakeSocketNetwork(), std::move(sinkOwned), drops);
    auto pacer = std::make_unique<listencore::RealTimePacer>(sink);

    steps.Add("init", 2, [&](char** a) {
        printf("MonInit(%s,%s) = %u\n", a[0], a[1], ctl->MonInit(a[0], a[1]));
        return 0;
    });
    steps.Add("start", 1, [&](char** a) {
        printf("MonStart(%s) = %u\n", a[0], ctl->MonStart(a[0]));
        return 0;
    });
    steps.Add("stop", 1, [&](char** a) {
        printf("MonStop(%s) = %u\n", a[0], ctl->MonStop(a[0]));
        return 0;
    });
    steps.Add("final", 0, [&](char**) {
        printf("MonFinal() = %u\n", ctl->MonFinal());
        return 0;
    });
    steps.Add("audio", 2, [&](char** a) {
        const uint64_t ms = strtoull(a[0], nullptr, 10);
        const bool done = listencore::WaitUntil([&] { return sink.Snapshot().playedBytes / 16 >= ms; }, atoi(a[1]));
        printf("audio %s: %s\n", a[0], done ? "ok" : "timed out");
        return done ? 0 : 3;
    });
    steps.Add("quiet", 2, [&](char** a) {
        const bool done = listencore::WaitQuiet([&] { return sink.Snapshot().writes; }, atoi(a[0]), atoi(a[1]));
        printf("quiet %s: %s\n", a[0], done ? "ok" : "timed out");
        return done ? 0 : 3;
    });
    const int rc = steps.Run(argc, argv, 2);

    // play out what is queued, then end everything the control started
    listencore::WaitUntil([&] { return sink.Snapshot().queued == 0; }, 60);
    listencore::WavSink::Counts c = sink.Snapshot();
    pacer.reset();
    ctl.reset();
    printf("played %llu writes %llu dropped %llu %s\n", static_cast<unsigned long long>(c.playedBytes),
           static_cast<unsigned long long>(c.writes), static_cast<unsigned long long>(drops.dropped.load()),
           listencore::ProcessHolds().c_str());
    return rc;
}
