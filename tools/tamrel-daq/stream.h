// The parts of 'tamrel-daq stream': its options, and the recording loop that
// feeds the outputs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli.h"
#include "live/address.h"
#include "mqtt/options.h"
#include "run_controls.h"
#include "sinks/sink.h"

namespace tamrel::cli {

struct StreamOptions {
    SessionChoice session;
    std::optional<double> seconds;
    std::optional<std::uint64_t> samples;
    TamrelDaqScalingMode mode = TAMREL_DAQ_SCALING_AUTO;
    bool text = false;
    bool hdf5 = false;  // an HDF5 file for --output
    std::optional<double> rate;
    std::optional<double> tare;  // 0: from the newest sample
    std::optional<TamrelDaqSensorConfig> sensor;
    std::optional<std::string> output;
    std::optional<std::string> plot;
    bool utcTime = false;                     // --time utc
    std::optional<double> rotateSeconds;      // --rotate
    std::optional<std::uint64_t> rotateBytes; // --rotate-size
    std::optional<std::uint64_t> keep;
    bool reconnect = false;
    std::optional<double> giveUpAfterS;       // with reconnect; none: never
    MqttOptions mqtt;
    // The live page: stream --serve, or serve --listen.
    std::optional<live::Address> serve;
    bool allowControl = false;
    bool serving = false;  // the options of serve, whose usage errors name it
};

// Every value is checked here, before anything is opened; a bad one is a
// usage error (exit 2).
StreamOptions parseStreamOptions(int argc, char **argv);
// The options of serve: the session's options of stream, and the page's.
StreamOptions parseServeOptions(int argc, char **argv);

// "4096", "64k", "100M", "1G", "1.5T": bytes, in powers of 1024; at least 1k.
std::optional<std::uint64_t> parseSize(std::string_view text);

// The --mqtt options, as parseStreamOptions meets them, and what they need of
// each other once all are known (stream_mqtt_options.cpp). A build without
// libmosquitto refuses each of them (exit 2).
void takeMqttOption(MqttOptions &m, const tools::OptionRule &rule, std::string_view text);
void checkMqttOptions(MqttOptions &m, bool extras);

// The usage errors of stream, also for the rate, which is checked against
// the session once it is open.
const tools::Usage &streamUsage();
// The same for serve.
const tools::Usage &serveUsage();

// How many samples at rateHz have a time below seconds, timed as index / rate.
std::uint64_t samplesBelow(double seconds, double rateHz);

// A session opened again after a failure, configured as the first one and
// acquiring.
struct Reopened {
    TamrelDaqHandle handle = nullptr;  // null when it failed, with the reason in `failure`
    std::int64_t startedNs = 0;        // monotonic, right after the start
    std::string failure;
};

// What the recording loop needs besides the outputs.
struct Recording {
    TamrelDaqHandle handle = nullptr;  // acquiring
    std::int64_t startedNs = 0;        // monotonic, right after the start: time_s 0
    std::optional<std::uint64_t> limit;  // samples to record; none: until stopped
    std::string unit;
    std::uint64_t discardedByTare = 0;
    // With --reconnect: opens the instrument again, with the tare offset in
    // force on the session it replaces when that could be read (a tare from
    // the page may have changed it); the run gives up after giveUpAfterS of
    // failed tries (none: never).
    std::function<Reopened(std::optional<double> tareOffset)> reopen;
    std::optional<double> giveUpAfterS;
    RunControls *controls = nullptr;  // none: no one else stops the run
    bool firstIsFile = true;          // the first output is the recording's file (not so in serve)
};

// Records until the limit, an interruption, a failure of the instrument or
// of an output; completes or discards the outputs; prints the statistics;
// closes the session. Returns the exit status.
int record(const Recording &recording, std::span<Sink *const> sinks, const RunInfo &run);

// Opens the session of a run, configures it, describes it in `run`,
// prepares the outputs, starts acquisition and tares as the options ask.
// Returns 0, or the exit status after reporting (the session closed).
int startRun(const StreamOptions &o, std::span<Sink *const> sinks, Recording &recording, RunInfo &run);

}  // namespace tamrel::cli
