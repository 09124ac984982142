// The recording loop of 'tamrel-daq stream': samples from the session to
// every output, then the end of the run and its statistics.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "calendar.h"
#include "failure.h"
#include "interrupts.h"
#include "sinks/rotation.h"
#include "status_line.h"
#include "stream.h"

namespace tamrel::cli {
namespace {

constexpr std::uint32_t kReadTimeoutMs = 100;
constexpr std::size_t kBlockSamples = 4096;
constexpr auto kStatusInterval = std::chrono::milliseconds(200);
constexpr auto kProgressInterval = std::chrono::milliseconds(250);
constexpr std::int64_t kClockCheckNs = 1'000'000'000;
constexpr double kFirstRetryS = 0.2;
constexpr double kLongestRetryS = 5.0;

using Clock = std::chrono::steady_clock;

// True when both descriptors are the same terminal.
bool sameTerminal(int a, int b)
{
    struct stat sa {};
    struct stat sb {};
    return ::isatty(a) && ::isatty(b) && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

// How the loop ended.
struct Ending {
    std::string failure;            // printed before the statistics
    int rc = 0;
    bool acquisitionFailed = false;
    bool gaveUp = false;            // reconnecting, after the time allowed
    double failedAfterS = 0.0;
    Sink *failedSink = nullptr;     // the output that failed, if one did
};

void add(TamrelDaqStats &sum, const TamrelDaqStats &s)
{
    sum.samples_total += s.samples_total;
    sum.samples_dropped += s.samples_dropped;
    sum.samples_invalid += s.samples_invalid;
    sum.queued = s.queued;
    sum.queue_capacity = s.queue_capacity;
}

// The statistics of the run: those of the sessions before the current one
// (after reconnecting), and the current one's.
TamrelDaqStats runStats(TamrelDaqHandle h, const TamrelDaqStats &before)
{
    TamrelDaqStats total = before;
    TamrelDaqStats now{};
    if (h && tamrel_daq_get_stats(h, &now) == TAMREL_DAQ_OK)
        add(total, now);
    return total;
}

// Waits that long; false when interrupted meanwhile.
bool pause(double seconds)
{
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (interruptions() == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            return true;
        ::poll(nullptr, 0, static_cast<int>(std::min<long long>(left, 50)));
    }
    return false;
}

// An output could not be completed.
void sayWriteFailure(const Sink &s)
{
    if (!s.failureSaid())
        std::fprintf(stderr, "%s: cannot write %s: %s\n", kProgram, s.name().c_str(), std::strerror(s.error()));
}

void printStatistics(const TamrelDaqStats &stats, std::uint64_t written, const Recording &recording,
                     std::uint64_t pastEnd, const std::vector<Outage> &outages, const std::vector<ClockStep> &steps)
{
    std::fprintf(stderr, "samples: %llu received, %llu queued in total, %llu dropped, %llu invalid",
                 static_cast<unsigned long long>(written), static_cast<unsigned long long>(stats.samples_total),
                 static_cast<unsigned long long>(stats.samples_dropped),
                 static_cast<unsigned long long>(stats.samples_invalid));
    if (recording.discardedByTare > 0)
        std::fprintf(stderr, ", %llu discarded by the tare",
                     static_cast<unsigned long long>(recording.discardedByTare));
    if (pastEnd > 0)
        std::fprintf(stderr, ", %llu after the end not written", static_cast<unsigned long long>(pastEnd));
    if (!outages.empty()) {
        std::uint64_t missed = 0;
        for (const Outage &o : outages)
            missed += o.missedSamples;
        std::fprintf(stderr, ", %llu not acquired in %zu outage%s", static_cast<unsigned long long>(missed),
                     outages.size(), outages.size() == 1 ? "" : "s");
    }
    std::fputc('\n', stderr);
    for (const Outage &o : outages)
        std::fprintf(stderr, "outage: %s to %s (%.3f s), %llu samples not acquired: %s\n",
                     isoUtc(o.startUtcNs).c_str(), isoUtc(o.endUtcNs).c_str(),
                     static_cast<double>(o.endUtcNs - o.startUtcNs) / 1e9,
                     static_cast<unsigned long long>(o.missedSamples), o.reason.c_str());
    for (const ClockStep &c : steps)
        std::fprintf(stderr, "wall clock: stepped %+.6f s at %s; the time axis did not follow\n",
                     static_cast<double>(c.stepNs) / 1e9, isoUtc(c.atUtcNs).c_str());
    if (stats.samples_dropped > 0)
        std::fprintf(stderr,
                     "%s: %llu samples were dropped because the output did not keep up; "
                     "the sample after each gap has flag 2\n",
                     kProgram, static_cast<unsigned long long>(stats.samples_dropped));
}

// The status line goes to a terminal, and not where the samples go.
bool statusLineWanted(std::span<Sink *const> sinks)
{
    bool toStandardOutput = false;
    for (Sink *s : sinks)
        toStandardOutput = toStandardOutput || s->toStandardOutput();
    return ::isatty(STDERR_FILENO) && !(toStandardOutput && sameTerminal(STDOUT_FILENO, STDERR_FILENO));
}

// One run of the loop: what it has read and written, the calendar, the
// outages, and how it ended.
class Recorder {
public:
    Recorder(const Recording &recording, std::span<Sink *const> sinks, const RunInfo &run);
    int record();

private:
    bool stopAsked();
    bool readFailed(std::int32_t read);
    bool reopen(const std::string &why, const std::string &failure, std::string &lastTry);
    bool take(std::span<TamrelDaqSample> block);
    void afterBlock(std::uint32_t count);
    std::int64_t utcAt(double timeS) const;
    double axisNow() const;
    void beginAll(double firstTimeS);
    void closeOutage(double endTimeS);
    void report(Progress::State state, const std::string &reason);
    int finish();
    int endAfterClosedPipe(const Sink *failed);
    bool endOutputs(const RunEnd &end);

    const Recording &recording;
    const std::span<Sink *const> sinks;
    RunInfo run;
    TamrelDaqHandle h;
    StatusLine status;
    Ending ending;
    const Clock::time_point startedAt = Clock::now();
    std::optional<Clock::time_point> lastStatus;
    Clock::time_point lastProgress = startedAt;
    std::vector<TamrelDaqSample> buffer = std::vector<TamrelDaqSample>(kBlockSamples);
    std::uint64_t written = 0;
    std::uint64_t pastEnd = 0;
    std::uint64_t gaps = 0;
    double lastValue = 0.0;
    bool stopped = false;

    // The calendar: anchored at the first sample; until then, from the
    // clocks at the start.
    bool begun = false;
    std::int64_t wallOffsetNs = readClockPair().offsetNs();
    std::optional<WallClockWatch> watch;
    std::int64_t lastClockCheckNs = 0;
    std::vector<ClockStep> steps;

    // Reconnecting: the sessions before the current one, where the current
    // one's time 0 stands on the run's axis, and the outage under way.
    TamrelDaqStats before{};
    double shiftS = 0.0;
    std::optional<double> lastTimeS;
    std::optional<Outage> outage;
    std::vector<Outage> outages;
};

Recorder::Recorder(const Recording &given, std::span<Sink *const> outputs, const RunInfo &info)
    : recording(given), sinks(outputs), run(info), h(given.handle), status(statusLineWanted(outputs))
{
}

// Reads until the end, then (after the stop) drains what is still queued.
int Recorder::record()
{
    report(Progress::State::Acquiring, {});
    while (!ending.failedSink) {
        const bool done = recording.limit && written >= *recording.limit;
        if (!stopped && (interruptions() > 0 || done || stopAsked())) {
            tamrel_daq_stop(h);
            stopped = true;
        }
        std::uint32_t count = 0;
        const std::int32_t read = tamrel_daq_read(h, buffer.data(), static_cast<std::uint32_t>(buffer.size()),
                                                  &count, stopped ? 0 : kReadTimeoutMs);
        if (read != TAMREL_DAQ_OK) {
            if (stopped && read == TAMREL_DAQ_ERR_INVALID_STATE)
                break;
            if (readFailed(read))
                continue;
            break;
        }
        if (!take(std::span<TamrelDaqSample>(buffer.data(), count)))
            break;
        afterBlock(count);
    }
    return finish();
}

bool Recorder::stopAsked()
{
    return recording.controls && recording.controls->turn(h) == RunControls::Act::Stop;
}

// The background thread failed (an unplugged instrument, a stream that broke
// off); everything before the failure was delivered and written, and stays.
// True when the instrument was opened again and the run goes on.
bool Recorder::readFailed(std::int32_t read)
{
    const std::string library = tamrel_daq_last_error();
    const std::string why = tools::describeFailure("", {}, read, library).substr(2);
    const std::string failure = "acquisition failed: " + why;
    if (recording.reopen && !stopped) {
        std::string lastTry;
        if (reopen(why, failure, lastTry))
            return true;
        closeOutage(axisNow());
        if (interruptions() > 0)
            return false;
        char waited[64];
        std::snprintf(waited, sizeof waited, "%g s", *recording.giveUpAfterS);
        ending.failure = std::string("gave up reopening the instrument after ") + waited +
                         (lastTry.empty() ? "" : "; the last try: " + lastTry);
        ending.gaveUp = true;
    } else {
        ending.failure = failure;
    }
    ending.failedAfterS = std::chrono::duration<double>(Clock::now() - startedAt).count();
    ending.acquisitionFailed = true;
    ending.rc = kExitFailure;
    return false;
}

// Closes the failed session and opens the instrument again, backing off
// between tries, until it works, the time allowed passes or Ctrl-C.
bool Recorder::reopen(const std::string &why, const std::string &failure, std::string &lastTry)
{
    if (!outage) {
        outage.emplace();
        outage->startUtcNs = utcAt(lastTimeS.value_or(0.0));
        outage->reason = why;
    }
    status.clear();
    std::fprintf(stderr, "%s: %s; reopening the instrument\n", kProgram, failure.c_str());
    report(Progress::State::Reconnecting, why);
    add(before, runStats(h, {}));
    std::optional<double> tareOffset;
    TamrelDaqInfo info{};
    if (tamrel_daq_get_info(h, &info) == TAMREL_DAQ_OK)
        tareOffset = info.tare_offset;
    tamrel_daq_close(h);
    h = nullptr;
    const auto failedAt = Clock::now();
    double wait = kFirstRetryS;
    while (!h) {
        double left = wait;
        if (recording.giveUpAfterS) {
            left = *recording.giveUpAfterS - std::chrono::duration<double>(Clock::now() - failedAt).count();
            if (left <= 0)
                break;
            left = std::min(left, wait);
        }
        if (!pause(left))
            break;
        const Reopened again = recording.reopen(tareOffset);
        h = again.handle;
        lastTry = again.failure;
        if (h)
            shiftS = static_cast<double>(again.startedNs - recording.startedNs) / 1e9;
        wait = std::min(wait * 2, kLongestRetryS);
    }
    if (!h)
        return false;
    std::fprintf(stderr, "%s: reopened the instrument after %.1f s; the recording goes on\n", kProgram,
                 std::chrono::duration<double>(Clock::now() - failedAt).count());
    report(Progress::State::Acquiring, {});
    return true;
}

// Hands a block read to every output, up to the limit; false when an output
// failed.
bool Recorder::take(std::span<TamrelDaqSample> block)
{
    if (recording.limit && block.size() > *recording.limit - written) {
        pastEnd += block.size() - (*recording.limit - written);
        block = block.first(static_cast<std::size_t>(*recording.limit - written));
    }
    if (!block.empty()) {
        if (shiftS != 0.0) {
            for (TamrelDaqSample &sample : block)
                sample.time_s += shiftS;
        }
        if (!begun)
            beginAll(block.front().time_s);
        if (ending.failedSink)
            return false;
        if (outage) {
            block.front().flags |= TAMREL_DAQ_SAMPLE_GAP;
            closeOutage(block.front().time_s);
        }
        lastTimeS = block.back().time_s;
    }
    for (Sink *s : sinks) {
        if (!s->write(block)) {
            ending.failedSink = s;
            return false;
        }
    }
    written += block.size();
    for (const TamrelDaqSample &sample : block)
        gaps += (sample.flags & TAMREL_DAQ_SAMPLE_GAP) != 0;
    if (!block.empty())
        lastValue = block.back().value;
    return true;
}

// Between reads: the progress of the run, the wall clock's steps, the
// status line.
void Recorder::afterBlock(std::uint32_t count)
{
    if (Clock::now() - lastProgress >= kProgressInterval)
        report(Progress::State::Acquiring, {});
    if (watch && monotonicNs() - lastClockCheckNs >= kClockCheckNs) {
        const ClockPair now = readClockPair();
        lastClockCheckNs = now.monotonicNs;
        if (const auto step = watch->check(now)) {
            const ClockStep seen{utcAt(static_cast<double>(now.monotonicNs - recording.startedNs) / 1e9), *step};
            steps.push_back(seen);
            for (Sink *s : sinks)
                s->clockStep(seen);
        }
    }
    if (status.enabled() && count > 0) {
        const auto now = Clock::now();
        if (!lastStatus || now - *lastStatus >= kStatusInterval) {
            lastStatus = now;
            status.show(written, std::chrono::duration<double>(now - startedAt).count(),
                        runStats(h, before).samples_dropped, lastValue, recording.unit);
        }
    }
}

std::int64_t Recorder::utcAt(double timeS) const
{
    if (begun)
        return run.startUtcNs + std::llround((timeS - run.startTimeS) * 1e9);
    return wallOffsetNs + recording.startedNs + std::llround(timeS * 1e9);
}

double Recorder::axisNow() const
{
    return static_cast<double>(monotonicNs() - recording.startedNs) / 1e9;
}

void Recorder::beginAll(double firstTimeS)
{
    // The first sample was taken at the start plus its time_s, on the
    // monotonic clock; the wall clock read beside it places that.
    const ClockPair anchor = readClockPair();
    wallOffsetNs = anchor.offsetNs();
    run.startUtcNs = utcAt(firstTimeS);
    run.startTimeS = firstTimeS;
    begun = true;
    watch.emplace(anchor);
    lastClockCheckNs = anchor.monotonicNs;
    for (Sink *s : sinks) {
        if (!s->begin(run)) {
            ending.failedSink = s;
            return;
        }
    }
}

void Recorder::closeOutage(double endTimeS)
{
    outage->endUtcNs = utcAt(endTimeS);
    const double from = lastTimeS.value_or(run.startTimeS - 1.0 / run.rateHz);
    const double missed = std::round((endTimeS - from) * run.rateHz) - 1.0;
    outage->missedSamples = missed > 0 ? static_cast<std::uint64_t>(missed) : 0;
    for (Sink *s : sinks)
        s->outage(*outage);
    outages.push_back(*outage);
    outage.reset();
}

// The outputs that show the run as it goes hear of it now and then.
void Recorder::report(Progress::State state, const std::string &reason)
{
    lastProgress = Clock::now();
    Progress p;
    p.state = state;
    p.reason = reason;
    p.stats = runStats(h, before);
    p.written = written;
    p.gaps = gaps;
    p.outages = outages.size();
    p.elapsedS = std::chrono::duration<double>(lastProgress - startedAt).count();
    for (Sink *s : sinks)
        s->progress(p);
}

// Completes or discards the outputs, prints the statistics and closes the
// session; the exit status.
int Recorder::finish()
{
    if (h)
        tamrel_daq_stop(h);
    status.clear();
    // A run without a sample still describes itself.
    if (!begun && !ending.failedSink)
        beginAll(0.0);

    if (Sink *failed = ending.failedSink) {
        if (failed->error() == EPIPE && failed->toStandardOutput())
            return endAfterClosedPipe(failed);
        if (failed->error() == EINTR) {
            ending.failure = "interrupted again: the rest of the samples were not written";
            ending.rc = kExitInterrupted;
        } else {
            ending.failure = "cannot write to " + failed->name() + ": " + std::strerror(failed->error());
            ending.rc = kExitFailure;
        }
    }
    if (!ending.failure.empty())
        std::fprintf(stderr, "%s: %s\n", kProgram, ending.failure.c_str());
    if (ending.failure.empty())
        report(Progress::State::Stopped, interruptions() > 0 ? "interrupted" : "");
    else
        report(Progress::State::Failed, ending.failure);

    RunEnd end;
    end.samplesWritten = written;
    end.failedAfterS = ending.failedAfterS;
    end.outcome = ending.acquisitionFailed ? RunEnd::Outcome::AcquisitionFailed
                  : interruptions() > 0    ? RunEnd::Outcome::Interrupted
                                           : RunEnd::Outcome::Completed;
    end.stats = runStats(h, before);
    const bool rowsKept = endOutputs(end);

    printStatistics(end.stats, written, recording, pastEnd, outages, steps);
    if (ending.acquisitionFailed) {
        std::fprintf(stderr, "run: ended in failure after %.3f s, %s", ending.failedAfterS,
                     ending.gaveUp ? "when it gave up reopening the instrument" : "when the acquisition failed");
        if (rowsKept && recording.firstIsFile && !sinks.front()->toStandardOutput())
            std::fprintf(stderr,
                         dynamic_cast<const RotatingSink *>(sinks.front())
                             ? "; %s ends with the last of the %llu samples received before the failure"
                             : "; %s holds the %llu samples received before the failure",
                         sinks.front()->name().c_str(), static_cast<unsigned long long>(written));
        std::fputc('\n', stderr);
    }
    tamrel_daq_close(h);
    if (ending.rc == 0 && interruptions() > 0)
        return kExitInterrupted;
    return ending.rc;
}

// The reader of standard output went away (| head): nothing left to report
// but the other outputs.
int Recorder::endAfterClosedPipe(const Sink *failed)
{
    report(Progress::State::Stopped, "");
    RunEnd end;
    end.samplesWritten = written;
    end.stats = runStats(h, before);
    tamrel_daq_close(h);
    for (Sink *s : sinks) {
        if (s != failed && !s->end(end)) {
            sayWriteFailure(*s);
            return kExitFailure;
        }
    }
    return 0;
}

// What was written is kept when the run ended well, and when the instrument
// failed: a recording up to the failure is worth having. An output that
// failed holds an unknown part of it, and goes. Outputs end in order; after
// one fails, the rest (drawn from it) go too. True when the first output,
// the rows, was kept.
bool Recorder::endOutputs(const RunEnd &end)
{
    bool keep = ending.rc == 0 || ending.acquisitionFailed;
    bool rowsKept = false;
    // An output that failed to write (a full disk) ends at the last sample it
    // wrote whole and is kept; the outputs drawn from the same samples end
    // as usual.
    const bool salvaging = ending.failedSink && ending.rc == kExitFailure;
    for (Sink *s : sinks) {
        if (salvaging && s == ending.failedSink) {
            std::uint64_t samples = 0;
            if (s->salvage(end, samples))
                std::fprintf(stderr, "%s: %s ends cleanly with the %llu samples written before the failure\n",
                             kProgram, s->name().c_str(), static_cast<unsigned long long>(samples));
            // What the statistics call received: with rotation, the files
            // closed before count too.
            if (s == sinks.front()) {
                const auto *series = dynamic_cast<const RotatingSink *>(s);
                written = (series ? series->samplesInClosedFiles() : 0) + samples;
            }
            continue;
        }
        if (salvaging && !s->end(end)) {
            sayWriteFailure(*s);
            s->discard();
            continue;
        }
        if (salvaging)
            continue;
        if (keep && !s->end(end)) {
            sayWriteFailure(*s);
            ending.rc = kExitFailure;
            keep = false;
        } else if (keep) {
            rowsKept = rowsKept || s == sinks.front();
        }
        if (!keep)
            s->discard();
    }
    return rowsKept;
}

}  // namespace

int record(const Recording &recording, std::span<Sink *const> sinks, const RunInfo &run)
{
    return Recorder(recording, sinks, run).record();
}

}  // namespace tamrel::cli
