// tamrel-daq serve: the live page without a file. A stop from the page ends
// the run and the page stays; a start (or a new rate) begins another run on
// a session opened again. After a failure the page goes on showing it until
// Ctrl-C, so that whoever looks learns why.
#include <poll.h>

#include <chrono>
#include <cstdio>

#include "interrupts.h"
#include "stream.h"
#ifdef TAMREL_DAQ_HAVE_LIVE
#include "sinks/live.h"
#endif

namespace tamrel::cli {
namespace {

#ifdef TAMREL_DAQ_HAVE_LIVE
constexpr auto kIdleTurn = std::chrono::milliseconds(100);

// Waits for Ctrl-C, or for the page to start acquisition again; true for
// the latter.
bool waitToStart(live::ControlDesk *desk)
{
    while (interruptions() == 0) {
        if (!desk) {
            ::poll(nullptr, 0, static_cast<int>(kIdleTurn.count()));
            continue;
        }
        if (desk->idle(kIdleTurn))
            return true;
    }
    return false;
}
#endif

}  // namespace

int runServe(int argc, char **argv)
{
    StreamOptions o = parseServeOptions(argc, argv);
#ifndef TAMREL_DAQ_HAVE_LIVE
    return kExitUsage;  // parseServeOptions has said so
#else
    installInterruptHandlers();
    LiveSink live(o.allowControl, false);
    if (!live.open(*o.serve))
        return kExitFailure;
    Sink *const sinks[] = {&live};
    for (;;) {
        Recording recording;
        recording.controls = live.controls();
        recording.firstIsFile = false;
        RunInfo run;
        if (const int rc = startRun(o, sinks, recording, run))
            return rc;
        const int rc = record(recording, sinks, run);
        if (interruptions() > 0)
            return rc == 0 ? kExitInterrupted : rc;
        const std::optional<double> rate = live.controls() ? live.controls()->takeNewRate() : std::nullopt;
        if (rate) {
            o.rate = rate;
            continue;
        }
        if (!waitToStart(live.controls()))
            return rc == 0 ? kExitInterrupted : rc;
        if (const auto again = live.controls()->takeNewRate())
            o.rate = again;
    }
#endif
}

}  // namespace tamrel::cli
