// Where a recording goes. Every output of 'tamrel-daq stream' (the rows or
// the HDF5 file, the picture, the broker, the live page) is a Sink, and the
// recording loop makes the same calls on each, in the same order: prepare
// once the session is set up, begin once the first sample has arrived (or
// at the end of a run without one), write for every block of samples
// recorded, then end when the run is to be kept, or discard when it is not;
// progress reports come all along. A sink is created (its file under a
// temporary name) before the session opens, so that an output that cannot
// be made stops the command before anything is acquired.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tamrel_daq.h"

namespace tamrel::cli {

// What the outputs learn at the start of a recording, once its first sample
// has arrived.
struct RunInfo {
    TamrelDaqInfo session{};  // identity, unit and rate in force
    std::string unit;         // of the values
    double rateHz = 0.0;
    std::vector<double> rates;       // the rates the session offers (none when it could not say)
    TamrelDaqSensorConfig sensor{};  // the nameplate in force (configured 0: none)
    std::string sensorOrigin;        // where it came from: "instrument", "set", "teds" or "none"
    std::string commandLine;         // as the user typed it, for the record
    // The calendar anchor: the first sample's time in nanoseconds since the
    // epoch (UTC), and its time_s. A sample at time_s t stands at
    // startUtcNs + (t - startTimeS) * 1e9; the axis never follows later
    // steps of the wall clock.
    std::int64_t startUtcNs = 0;
    double startTimeS = 0.0;
};

// A stretch without samples: the instrument failed and was reopened (or the
// run gave up on it). Times are on the run's axis.
struct Outage {
    std::int64_t startUtcNs = 0;      // the last sample before it (the run's start without one)
    std::int64_t endUtcNs = 0;        // the first sample after it, or when the run gave up
    std::string reason;               // why acquisition failed, as the library said it
    std::uint64_t missedSamples = 0;  // not acquired, at the nominal rate
};

// The host's wall clock moved against the monotonic clock during the run
// (a step by NTP or by hand); the run's axis stays where it was.
struct ClockStep {
    std::int64_t atUtcNs = 0;  // on the run's axis, when it was seen
    std::int64_t stepNs = 0;   // how far the wall clock jumped; forward is positive
};

// How the run ended, and its statistics.
struct RunEnd {
    enum class Outcome { Completed, Interrupted, AcquisitionFailed };
    Outcome outcome = Outcome::Completed;
    TamrelDaqStats stats{};
    std::uint64_t samplesWritten = 0;
    double failedAfterS = 0.0;  // with AcquisitionFailed: seconds from the start
    // With rotation: the recording goes on in the next file (the outcome is
    // then Completed, the statistics empty).
    bool continues = false;
};

// Where the run stands, for the outputs that show it as it goes (a page, a
// broker): sent about four times a second, at every change of state, and
// once more just before the outputs end.
struct Progress {
    enum class State { Acquiring, Reconnecting, Stopped, Failed };
    State state = State::Acquiring;
    std::string reason;          // with Reconnecting and Failed: why, in plain English
    TamrelDaqStats stats{};      // of the whole run so far, every session of it
    std::uint64_t written = 0;   // samples recorded
    std::uint64_t gaps = 0;      // of them, those that follow a gap
    std::size_t outages = 0;     // closed so far
    double elapsedS = 0.0;       // since acquisition started
};

// "acquiring", "reconnecting", "stopped" or "failed".
inline const char *stateName(Progress::State state) noexcept
{
    switch (state) {
    case Progress::State::Acquiring: return "acquiring";
    case Progress::State::Reconnecting: return "reconnecting";
    case Progress::State::Stopped: return "stopped";
    case Progress::State::Failed: return "failed";
    }
    return "failed";
}

class Sink {
public:
    virtual ~Sink() = default;

    // What the user calls the destination in messages: a file name, or
    // "standard output".
    virtual const std::string &name() const = 0;
    virtual bool toStandardOutput() const { return false; }

    // Once the session is open and configured, before acquisition starts
    // (`run` without the calendar anchor yet): an output that reaches beyond
    // this host (a broker) connects here, so that one it cannot reach stops
    // the command before anything is acquired. False with `why`, a sentence
    // such as "cannot connect to the broker at HOST: connection refused".
    virtual bool prepare(const RunInfo & /*run*/, std::string & /*why*/) { return true; }

    // Each returns false when the output failed, with the reason in error():
    // an errno value; EPIPE when the reader of standard output went away,
    // EINTR when a second interruption gave up a write that blocked.
    virtual bool begin(const RunInfo &run) = 0;
    virtual bool write(std::span<const TamrelDaqSample> block) = 0;
    // Between writes, in the order they happened; an output may ignore them.
    virtual void outage(const Outage &) {}
    virtual void clockStep(const ClockStep &) {}
    // Where the run stands, from its start (before begin()) to just before
    // end(). Never blocks the recording: an output that shows it elsewhere
    // hands it on.
    virtual void progress(const Progress &) {}
    // Completes the output: a file takes its final name.
    virtual bool end(const RunEnd &end) = 0;
    // After a write of this output failed (a full disk, a size limit): ends
    // it at the last sample it wrote whole and keeps it, as end() would; the
    // number of those samples goes to `samples`. False when it cannot (then
    // nothing of it remains); an output that cannot cut itself short
    // discards itself.
    virtual bool salvage(const RunEnd &, std::uint64_t &samples)
    {
        samples = 0;
        discard();
        return false;
    }
    // Drops an output that will not be completed; nothing of it remains.
    virtual void discard() noexcept = 0;

    int error() const noexcept { return lastError; }
    // True when the output has already said on standard error, in its own
    // words, why it failed (a publisher's lost samples), so that the
    // recording loop does not say it again.
    bool failureSaid() const noexcept { return saidFailure; }
    // The size of the output so far, for rotation by size; 0 when unknown.
    virtual std::uint64_t bytesWritten() const { return 0; }

protected:
    int lastError = 0;
    bool saidFailure = false;
};

}  // namespace tamrel::cli
