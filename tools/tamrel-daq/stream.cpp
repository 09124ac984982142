// tamrel-daq stream: prepares the outputs and the session, then records.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "calendar.h"
#include "describe.h"
#include "failure.h"
#include "interrupts.h"
#include "serial_port.h"
#include "sinks/picture.h"
#include "sinks/rotation.h"
#include "sinks/rows.h"
#ifdef TAMREL_DAQ_HAVE_HDF5
#include "sinks/hdf5.h"
#endif
#ifdef TAMREL_DAQ_HAVE_MQTT
#include "sinks/mqtt.h"
#endif
#ifdef TAMREL_DAQ_HAVE_LIVE
#include "sinks/live.h"
#endif
#include "stream.h"

namespace tamrel::cli {
namespace {

// The outputs: the rows first, then the picture of what they hold, then the
// broker's copy.
struct Outputs {
    std::vector<std::unique_ptr<Sink>> owned;
    std::vector<Sink *> sinks;
    RotatingSink *rotating = nullptr;  // the rows, when they rotate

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

// Makes the recording's output for one file (or standard output, with an
// empty path): HDF5 or rows, created under a temporary name.
std::unique_ptr<Sink> makeRowFile(const StreamOptions &o, const std::string &path, int &error)
{
#ifdef TAMREL_DAQ_HAVE_HDF5
    if (o.hdf5) {
        auto recording = std::make_unique<Hdf5Sink>();
        if (!recording->createFile(path)) {
            error = recording->error();
            return nullptr;
        }
        return recording;
    }
#endif
    auto rows = std::make_unique<RowSink>(o.text ? RowSink::Format::Text : RowSink::Format::Csv,
                                          [] { return interruptions() >= 2; });
    if (o.utcTime)
        rows->addUtcColumn();
    if (!path.empty() && !rows->createFile(path)) {
        error = rows->error();
        return nullptr;
    }
    return rows;
}

// Creates the outputs' files (under temporary names); false after saying why.
bool createOutputs(const StreamOptions &o, Outputs &outputs)
{
    if (o.rotateSeconds || o.rotateBytes) {
        RotationPlan plan;
        plan.bytesPerFile = o.rotateBytes;
        plan.keep = o.keep;
        auto files = std::make_unique<RotatingSink>(
            *o.output, plan, [&o](const std::string &path, int &error) { return makeRowFile(o, path, error); });
        if (!files->createFirst()) {
            std::fprintf(stderr, "%s: cannot create %s: %s\n", kProgram, files->name().c_str(),
                         std::strerror(files->error()));
            return false;
        }
        outputs.rotating = files.get();
        outputs.add(std::move(files));
    } else {
        int error = 0;
        auto rows = makeRowFile(o, o.output.value_or(""), error);
        if (!rows) {
            std::fprintf(stderr, "%s: cannot create %s: %s\n", kProgram, o.output->c_str(), std::strerror(error));
            return false;
        }
        outputs.add(std::move(rows));
    }
    if (o.plot) {
        auto picture = std::make_unique<PictureSink>();
        if (!picture->createFile(*o.plot)) {
            std::fprintf(stderr, "%s: cannot create %s: %s\n", kProgram, o.plot->c_str(),
                         std::strerror(picture->error()));
            return false;
        }
        outputs.add(std::move(picture));
    }
#ifdef TAMREL_DAQ_HAVE_MQTT
    if (!o.mqtt.url.empty()) {
        auto publisher = MqttSink::create(o.mqtt);
        if (!publisher)
            return false;
        outputs.add(std::move(publisher));
    }
#endif
    return true;
}

// A rate the session does not offer is a usage error, with its list;
// nothing has been recorded.
int checkRate(TamrelDaqHandle h, double rate, const std::vector<double> &rates, std::span<Sink *const> sinks,
              const tools::Usage &usage)
{
    if (offersRate(rates, rate))
        return 0;
    for (Sink *s : sinks)
        s->discard();
    tamrel_daq_close(h);
    char given[32];
    std::snprintf(given, sizeof given, "%g", rate);
    usage.badValue("--rate", given, "a rate this session offers: " + rateList(rates));
}

// Applies the settings; on failure returns the status, with what failed.
std::int32_t applySettings(const StreamOptions &o, TamrelDaqHandle h, std::optional<double> rate, std::string &what)
{
    std::int32_t status = TAMREL_DAQ_OK;
    if (rate && (status = tamrel_daq_set_sample_rate(h, *rate)) != TAMREL_DAQ_OK) {
        what = "cannot set the sample rate";
        return status;
    }
    if (o.sensor && (status = tamrel_daq_set_sensor(h, &*o.sensor)) != TAMREL_DAQ_OK) {
        what = "cannot set the sensor nameplate";
        return status;
    }
    if ((status = tamrel_daq_set_scaling_mode(h, o.mode)) != TAMREL_DAQ_OK)
        what = std::string("cannot set the scaling mode to ") + modeName(o.mode);
    return status;
}

int configure(const StreamOptions &o, TamrelDaqHandle h)
{
    std::string what;
    if (const std::int32_t status = applySettings(o, h, o.rate, what); status != TAMREL_DAQ_OK)
        return reportFailure(what.c_str(), status, h);
    return 0;
}

// Opens the instrument of the run again, with the run's settings, and
// starts it. The same instrument: by the path or USB serial number given,
// or else by the serial number it reported (its path may change on a
// replug), and it must report the same serial number.
Reopened reopen(const StreamOptions &o, const RunInfo &run, std::optional<double> tareOffset)
{
    Reopened again;
    TamrelDaqHandle h = nullptr;
    const auto fail = [&](const std::string &what, std::int32_t status) {
        again.failure = tools::describeFailure(what, {}, status, tamrel_daq_last_error());
        tamrel_daq_close(h);
        return again;
    };
    std::string target = o.session.port.value_or(run.session.serial_number);
    if (target.empty())
        target = run.session.uri;
    std::int32_t status = o.session.simulator ? tamrel_daq_open_simulator(&h) : tamrel_daq_open(target.c_str(), &h);
    if (status != TAMREL_DAQ_OK) {
        // A path says what is wrong with it (gone, most often); a serial
        // number not found is the library's own word.
        std::string reason;
        if (target.find('/') != std::string::npos)
            reason = tools::describePortProblem(tools::checkSerialPort(target));
        again.failure = tools::describeFailure("cannot open " + target, reason, status, tamrel_daq_last_error());
        return again;
    }
    TamrelDaqInfo info{};
    if ((status = tamrel_daq_get_info(h, &info)) != TAMREL_DAQ_OK)
        return fail("cannot describe the session", status);
    if (run.session.serial_number[0] != '\0' && std::strcmp(info.serial_number, run.session.serial_number) != 0) {
        again.failure = "the instrument at " + std::string(info.uri) + " is another one (serial number " +
                        info.serial_number + ", not " + run.session.serial_number + ")";
        tamrel_daq_close(h);
        return again;
    }
    std::string what;
    if ((status = applySettings(o, h, run.rateHz, what)) != TAMREL_DAQ_OK)
        return fail(what, status);
    if (tareOffset && (status = tamrel_daq_set_tare_offset(h, *tareOffset)) != TAMREL_DAQ_OK)
        return fail("cannot set the tare offset", status);
    blockInterrupts(true);
    status = tamrel_daq_start(h);
    blockInterrupts(false);
    again.startedNs = monotonicNs();
    if (status != TAMREL_DAQ_OK)
        return fail("cannot start acquisition", status);
    again.handle = h;
    return again;
}

// Tares before recording; Ctrl-C ends it at once. Returns 0, or the exit
// status after reporting.
int tare(TamrelDaqHandle h, double window, const std::string &unit, std::uint64_t &discarded, double &offset)
{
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

int startRun(const StreamOptions &o, std::span<Sink *const> sinks, Recording &recording, RunInfo &run)
{
    TamrelDaqHandle &h = recording.handle;
    if (!openSession(o.session, h))
        return kExitFailure;
    // Once per run: to check the rate asked, and for the live page to offer.
    std::int32_t listed = TAMREL_DAQ_OK;
    if (!sessionRates(h, run.rates, listed)) {
        if (o.rate)
            return reportFailure("cannot list the session's sample rates", listed, h);
        run.rates.clear();
    }
    if (o.rate) {
        if (const int rc = checkRate(h, *o.rate, run.rates, sinks, o.serving ? serveUsage() : streamUsage()))
            return rc;
    }
    if (const int rc = configure(o, h))
        return rc;
    if (const std::int32_t status = tamrel_daq_get_info(h, &run.session); status != TAMREL_DAQ_OK)
        return reportFailure("cannot describe the session", status, h);
    run.unit = run.session.unit;
    run.rateHz = run.session.sample_rate_hz;
    if (const std::int32_t status = tamrel_daq_get_sensor(h, &run.sensor); status != TAMREL_DAQ_OK)
        return reportFailure("cannot read the sensor nameplate", status, h);
    run.sensorOrigin = o.sensor ? "set" : run.sensor.configured ? "instrument" : "none";
    recording.unit = run.unit;
    for (Sink *s : sinks) {
        std::string why;
        if (!s->prepare(run, why)) {
            std::fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
            tamrel_daq_close(h);
            return kExitFailure;
        }
    }
    if (interruptions() > 0) {
        tamrel_daq_close(h);
        return kExitInterrupted;
    }

    blockInterrupts(true);
    const std::int32_t started = tamrel_daq_start(h);
    blockInterrupts(false);
    recording.startedNs = monotonicNs();
    if (started != TAMREL_DAQ_OK)
        return reportFailure("cannot start acquisition", started, h);
    std::optional<double> tareOffset;
    if (o.tare) {
        tareOffset = 0.0;
        if (const int rc = tare(h, *o.tare, run.unit, recording.discardedByTare, *tareOffset))
            return rc;
    }
    if (o.reconnect) {
        // The offset measured now is set again, not measured again: the load
        // may have changed meanwhile.
        recording.reopen = [&o, run, tareOffset](std::optional<double> inForce) {
            return reopen(o, run, inForce ? inForce : tareOffset);
        };
        recording.giveUpAfterS = o.giveUpAfterS;
    }
    // A count, not a time: an instrument's first sample is timed when its
    // first frame arrived, so "time below S" would fall short by that delay.
    if (o.seconds)
        recording.limit = samplesBelow(*o.seconds, run.rateHz);
    if (o.samples)
        recording.limit = *o.samples;
    return 0;
}

int runStream(int argc, char **argv)
{
    const StreamOptions o = parseStreamOptions(argc, argv);
    installInterruptHandlers();

    Outputs outputs;
#ifdef TAMREL_DAQ_HAVE_LIVE
    // Listening comes first: a port in use stops the command before a file is made.
    std::unique_ptr<LiveSink> live;
    if (o.serve) {
        live = std::make_unique<LiveSink>(o.allowControl, true);
        if (!live->open(*o.serve))
            return kExitFailure;
    }
#endif
    if (!createOutputs(o, outputs))
        return kExitFailure;
    Recording recording;
#ifdef TAMREL_DAQ_HAVE_LIVE
    if (live) {
        recording.controls = live->controls();
        outputs.add(std::move(live));
    }
#endif
    RunInfo run;
    run.commandLine = commandLine(argc, argv);
    if (const int rc = startRun(o, outputs.sinks, recording, run))
        return rc;
    if (outputs.rotating && o.rotateSeconds)
        outputs.rotating->setSamplesPerFile(std::max<std::uint64_t>(1, samplesBelow(*o.rotateSeconds, run.rateHz)));
    return record(recording, outputs.sinks, run);
}

}  // namespace tamrel::cli
