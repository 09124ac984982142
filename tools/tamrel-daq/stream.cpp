// tamrel-daq stream: prepares the outputs and the session, then records.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "describe.h"
#include "interrupts.h"
#include "sinks/picture.h"
#include "sinks/rows.h"
#ifdef TAMREL_DAQ_HAVE_HDF5
#include "sinks/hdf5.h"
#endif
#include "stream.h"

namespace tamrel::cli {
namespace {

constexpr double kRateToleranceHz = 0.05;  // the library picks a rate within this distance

// The outputs: the rows first, then the picture of what they hold.
struct Outputs {
    std::vector<std::unique_ptr<Sink>> owned;
    std::vector<Sink *> sinks;

    void add(std::unique_ptr<Sink> sink)
    {
        sinks.push_back(sink.get());
        owned.push_back(std::move(sink));
    }
    void discard()
    {
        for (Sink *s : sinks)
            s->discard();
    }
};

// Creates the outputs' files (under temporary names); false after saying why.
bool createOutputs(const StreamOptions &o, Outputs &outputs)
{
#ifdef TAMREL_DAQ_HAVE_HDF5
    if (o.hdf5) {
        auto recording = std::make_unique<Hdf5Sink>();
        if (!recording->createFile(*o.output)) {
            std::fprintf(stderr, "%s: cannot create %s: %s\n", kProgram, o.output->c_str(),
                         std::strerror(recording->error()));
            return false;
        }
        outputs.add(std::move(recording));
    }
#endif
    auto rows = std::make_unique<RowSink>(o.text ? RowSink::Format::Text : RowSink::Format::Csv,
                                          [] { return interruptions() >= 2; });
    if (o.output && !o.hdf5 && !rows->createFile(*o.output)) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", kProgram, o.output->c_str(), std::strerror(rows->error()));
        return false;
    }
    if (!o.hdf5)
        outputs.add(std::move(rows));
    if (o.plot) {
        auto picture = std::make_unique<PictureSink>();
        if (!picture->createFile(*o.plot)) {
            std::fprintf(stderr, "%s: cannot create %s: %s\n", kProgram, o.plot->c_str(),
                         std::strerror(picture->error()));
            return false;
        }
        outputs.add(std::move(picture));
    }
    return true;
}

// A rate the session does not offer is a usage error, with its list;
// nothing has been recorded.
int checkRate(TamrelDaqHandle h, double rate, Outputs &outputs)
{
    std::vector<double> rates;
    std::int32_t status = TAMREL_DAQ_OK;
    if (!sessionRates(h, rates, status))
        return reportFailure("cannot list the session's sample rates", status, h);
    for (double offered : rates) {
        if (std::fabs(offered - rate) <= kRateToleranceHz)
            return 0;
    }
    outputs.discard();
    tamrel_daq_close(h);
    char given[32];
    std::snprintf(given, sizeof given, "%g", rate);
    streamUsage().badValue("--rate", given, "a rate this session offers: " + rateList(rates));
}

int configure(const StreamOptions &o, TamrelDaqHandle h)
{
    std::int32_t status = TAMREL_DAQ_OK;
    if (o.rate && (status = tamrel_daq_set_sample_rate(h, *o.rate)) != TAMREL_DAQ_OK)
        return reportFailure("cannot set the sample rate", status, h);
    if (o.sensor && (status = tamrel_daq_set_sensor(h, &*o.sensor)) != TAMREL_DAQ_OK)
        return reportFailure("cannot set the sensor nameplate", status, h);
    if ((status = tamrel_daq_set_scaling_mode(h, o.mode)) != TAMREL_DAQ_OK) {
        const std::string what = std::string("cannot set the scaling mode to ") + modeName(o.mode);
        return reportFailure(what.c_str(), status, h);
    }
    return 0;
}

// Tares before recording; Ctrl-C ends it at once. Returns 0, or the exit
// status after reporting.
int tare(TamrelDaqHandle h, double window, const std::string &unit, std::uint64_t &discarded)
{
    double offset = 0.0;
    std::int32_t status = TAMREL_DAQ_OK;
    {
        const InterruptWatch watch(h);
        status = tamrel_daq_tare(h, &offset, window);
    }
    if (status != TAMREL_DAQ_OK && interruptions() > 0) {
        std::fprintf(stderr, "%s: interrupted during the tare; nothing was recorded\n", kProgram);
        tamrel_daq_close(h);
        return kExitInterrupted;
    }
    if (status != TAMREL_DAQ_OK)
        return reportFailure("the tare failed", status, h);
    // The tare empties the queue: what was queued so far never reaches us.
    TamrelDaqStats after{};
    if (tamrel_daq_get_stats(h, &after) == TAMREL_DAQ_OK)
        discarded = after.samples_total - after.samples_dropped - after.queued;
    std::fprintf(stderr, "tare offset: %g %s\n", offset, unit.c_str());
    return 0;
}

// The command as typed, for the record: "tamrel-daq stream --seconds 5".
std::string commandLine(int argc, char **argv)
{
    std::string line = kProgram;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool plain = !arg.empty() && arg.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                                  "0123456789-_=+.,/:@%") == std::string_view::npos;
        line += ' ';
        if (plain) {
            line += arg;
            continue;
        }
        line += '\'';
        for (char c : arg)
            line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += '\'';
    }
    return line;
}

}  // namespace

int runStream(int argc, char **argv)
{
    const StreamOptions o = parseStreamOptions(argc, argv);
    installInterruptHandlers();

    Outputs outputs;
    if (!createOutputs(o, outputs))
        return kExitFailure;
    Recording recording;
    TamrelDaqHandle &h = recording.handle;
    if (!openSession(o.session, h))
        return kExitFailure;
    if (o.rate) {
        if (const int rc = checkRate(h, *o.rate, outputs))
            return rc;
    }
    if (const int rc = configure(o, h))
        return rc;
    RunInfo run;
    if (const std::int32_t status = tamrel_daq_get_info(h, &run.session); status != TAMREL_DAQ_OK)
        return reportFailure("cannot describe the session", status, h);
    run.unit = run.session.unit;
    run.rateHz = run.session.sample_rate_hz;
    if (const std::int32_t status = tamrel_daq_get_sensor(h, &run.sensor); status != TAMREL_DAQ_OK)
        return reportFailure("cannot read the sensor nameplate", status, h);
    run.sensorOrigin = o.sensor ? "set" : run.sensor.configured ? "instrument" : "none";
    run.commandLine = commandLine(argc, argv);
    recording.unit = run.unit;
    if (interruptions() > 0) {
        tamrel_daq_close(h);
        return kExitInterrupted;
    }

    blockInterrupts(true);
    const std::int32_t started = tamrel_daq_start(h);
    blockInterrupts(false);
    if (started != TAMREL_DAQ_OK)
        return reportFailure("cannot start acquisition", started, h);
    if (o.tare) {
        if (const int rc = tare(h, *o.tare, run.unit, recording.discardedByTare))
            return rc;
    }
    // A count, not a time: an instrument's first sample is timed when its
    // first frame arrived, so "time below S" would fall short by that delay.
    if (o.seconds)
        recording.limit = samplesBelow(*o.seconds, run.rateHz);
    if (o.samples)
        recording.limit = *o.samples;
    return record(recording, outputs.sinks, run);
}

}  // namespace tamrel::cli
