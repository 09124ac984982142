// Where a recording goes. Every output of 'tamrel-daq stream' (the rows, the
// picture) is a Sink, and the recording loop makes the same calls on each,
// in the same order: begin once acquisition runs, write for every block of
// samples recorded, then end when the run is to be kept, or discard when it
// is not. A sink is created (its file under a temporary name) before the
// session opens, so that an output that cannot be made stops the command
// before anything is acquired.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "tamrel_daq.h"

namespace tamrel::cli {

// What the outputs learn at the start of a recording.
struct RunInfo {
    TamrelDaqInfo session{};  // identity, unit and rate in force
    std::string unit;         // of the values
    double rateHz = 0.0;
    TamrelDaqSensorConfig sensor{};  // the nameplate in force (configured 0: none)
    std::string sensorOrigin;        // where it came from: "instrument", "set", "teds" or "none"
    std::string commandLine;         // as the user typed it, for the record
    // UTC of time_s = 0, in nanoseconds since the epoch; 0 when not known at
    // the start: each output then takes it from the host's clock at the
    // first sample.
    std::int64_t startUtcNs = 0;
};

// A stretch in which the instrument delivered nothing (unplugged, silent).
struct Outage {
    std::int64_t startNs = 0;  // UTC, nanoseconds since the epoch
    std::int64_t endNs = 0;
    std::string reason;
    std::uint64_t missedSamples = 0;  // at the nominal rate
};

// How the run ended, and its statistics.
struct RunEnd {
    enum class Outcome { Completed, Interrupted, AcquisitionFailed };
    Outcome outcome = Outcome::Completed;
    TamrelDaqStats stats{};
    std::uint64_t samplesWritten = 0;
    double failedAfterS = 0.0;  // with AcquisitionFailed: seconds from the start
};

class Sink {
public:
    virtual ~Sink() = default;

    // What the user calls the destination in messages: a file name, or
    // "standard output".
    virtual const std::string &name() const = 0;
    virtual bool toStandardOutput() const { return false; }

    // Each returns false when the output failed, with the reason in error():
    // an errno value; EPIPE when the reader of standard output went away,
    // EINTR when a second interruption gave up a write that blocked.
    virtual bool begin(const RunInfo &run) = 0;
    virtual bool write(std::span<const TamrelDaqSample> block) = 0;
    // Records an outage; outputs that have no place for one ignore it.
    virtual bool outage(const Outage &) { return true; }
    // Completes the output: a file takes its final name.
    virtual bool end(const RunEnd &end) = 0;
    // Drops an output that will not be completed; nothing of it remains.
    virtual void discard() noexcept = 0;

    int error() const noexcept { return lastError; }

protected:
    int lastError = 0;
};

}  // namespace tamrel::cli
