// The recording loop of 'tamrel-daq stream': samples from the session to
// every output, then the end of the run and its statistics.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "failure.h"
#include "interrupts.h"
#include "status_line.h"
#include "stream.h"

namespace tamrel::cli {
namespace {

constexpr std::uint32_t kReadTimeoutMs = 100;
constexpr std::size_t kBlockSamples = 4096;
constexpr auto kStatusInterval = std::chrono::milliseconds(200);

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
    double failedAfterS = 0.0;
    Sink *failedSink = nullptr;     // the output that failed, if one did
};

void printStatistics(TamrelDaqHandle h, std::uint64_t written, const Recording &recording, std::uint64_t pastEnd)
{
    TamrelDaqStats stats{};
    if (tamrel_daq_get_stats(h, &stats) != TAMREL_DAQ_OK)
        return;
    std::fprintf(stderr, "samples: %llu received, %llu queued in total, %llu dropped, %llu invalid",
                 static_cast<unsigned long long>(written), static_cast<unsigned long long>(stats.samples_total),
                 static_cast<unsigned long long>(stats.samples_dropped),
                 static_cast<unsigned long long>(stats.samples_invalid));
    if (recording.discardedByTare > 0)
        std::fprintf(stderr, ", %llu discarded by the tare",
                     static_cast<unsigned long long>(recording.discardedByTare));
    if (pastEnd > 0)
        std::fprintf(stderr, ", %llu after the end not written", static_cast<unsigned long long>(pastEnd));
    std::fputc('\n', stderr);
    if (stats.samples_dropped > 0)
        std::fprintf(stderr,
                     "%s: %llu samples were dropped because the output did not keep up; "
                     "the sample after each gap has flag 2\n",
                     kProgram, static_cast<unsigned long long>(stats.samples_dropped));
}

}  // namespace

int record(const Recording &recording, std::span<Sink *const> sinks, const RunInfo &run)
{
    const TamrelDaqHandle h = recording.handle;
    bool toStandardOutput = false;
    for (Sink *s : sinks)
        toStandardOutput = toStandardOutput || s->toStandardOutput();
    StatusLine status(::isatty(STDERR_FILENO) && !(toStandardOutput && sameTerminal(STDOUT_FILENO, STDERR_FILENO)));

    Ending ending;
    for (Sink *s : sinks) {
        if (!s->begin(run)) {
            ending.failedSink = s;
            break;
        }
    }
    const auto startedAt = Clock::now();
    std::optional<Clock::time_point> lastStatus;
    std::vector<TamrelDaqSample> buffer(kBlockSamples);
    std::uint64_t written = 0;
    std::uint64_t pastEnd = 0;
    double lastValue = 0.0;
    bool stopped = false;

    // Reads until the end, then (after the stop) drains what is still queued.
    while (!ending.failedSink) {
        const bool done = recording.limit && written >= *recording.limit;
        if (!stopped && (interruptions() > 0 || done)) {
            tamrel_daq_stop(h);
            stopped = true;
        }
        std::uint32_t count = 0;
        const std::int32_t read = tamrel_daq_read(h, buffer.data(), static_cast<std::uint32_t>(buffer.size()),
                                                  &count, stopped ? 0 : kReadTimeoutMs);
        if (read != TAMREL_DAQ_OK) {
            if (!stopped || read != TAMREL_DAQ_ERR_INVALID_STATE) {
                // The background thread failed (an unplugged instrument, a
                // stream that broke off); everything before the failure was
                // delivered and written, and stays.
                const std::string library = tamrel_daq_last_error();
                ending.failure = tools::describeFailure("acquisition failed", {}, read, library);
                ending.failedAfterS = std::chrono::duration<double>(Clock::now() - startedAt).count();
                ending.acquisitionFailed = true;
                ending.rc = kExitFailure;
            }
            break;
        }
        std::span<const TamrelDaqSample> block(buffer.data(), count);
        if (recording.limit && block.size() > *recording.limit - written) {
            pastEnd += block.size() - (*recording.limit - written);
            block = block.first(static_cast<std::size_t>(*recording.limit - written));
        }
        for (Sink *s : sinks) {
            if (!s->write(block)) {
                ending.failedSink = s;
                break;
            }
        }
        if (ending.failedSink)
            break;
        written += block.size();
        if (!block.empty())
            lastValue = block.back().value;
        if (status.enabled() && count > 0) {
            const auto now = Clock::now();
            if (!lastStatus || now - *lastStatus >= kStatusInterval) {
                lastStatus = now;
                TamrelDaqStats stats{};
                tamrel_daq_get_stats(h, &stats);
                status.show(written, std::chrono::duration<double>(now - startedAt).count(), stats.samples_dropped,
                            lastValue, recording.unit);
            }
        }
    }
    tamrel_daq_stop(h);
    status.clear();

    if (Sink *failed = ending.failedSink) {
        if (failed->error() == EPIPE && failed->toStandardOutput()) {
            // The reader went away (| head): nothing left to report but the other outputs.
            RunEnd end;
            end.samplesWritten = written;
            tamrel_daq_get_stats(h, &end.stats);
            tamrel_daq_close(h);
            for (Sink *s : sinks) {
                if (s != failed && !s->end(end)) {
                    std::fprintf(stderr, "%s: cannot write %s: %s\n", kProgram, s->name().c_str(),
                                 std::strerror(s->error()));
                    return kExitFailure;
                }
            }
            return 0;
        }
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

    // What was written is kept when the run ended well, and when the
    // instrument failed: a recording up to the failure is worth having. An
    // output that failed holds an unknown part of it, and goes. Outputs end
    // in order; after one fails, the rest (drawn from it) go too.
    RunEnd end;
    end.samplesWritten = written;
    end.failedAfterS = ending.failedAfterS;
    end.outcome = ending.acquisitionFailed ? RunEnd::Outcome::AcquisitionFailed
                  : interruptions() > 0    ? RunEnd::Outcome::Interrupted
                                           : RunEnd::Outcome::Completed;
    tamrel_daq_get_stats(h, &end.stats);
    bool keep = ending.rc == 0 || ending.acquisitionFailed;
    bool rowsKept = false;
    for (Sink *s : sinks) {
        if (keep && !s->end(end)) {
            std::fprintf(stderr, "%s: cannot write %s: %s\n", kProgram, s->name().c_str(), std::strerror(s->error()));
            ending.rc = kExitFailure;
            keep = false;
        } else if (keep) {
            rowsKept = rowsKept || s == sinks.front();
        }
        if (!keep)
            s->discard();
    }

    printStatistics(h, written, recording, pastEnd);
    if (ending.acquisitionFailed) {
        std::fprintf(stderr, "run: ended in failure after %.3f s, when the acquisition failed", ending.failedAfterS);
        if (rowsKept && !sinks.front()->toStandardOutput())
            std::fprintf(stderr, "; %s holds the %llu samples received before the failure",
                         sinks.front()->name().c_str(), static_cast<unsigned long long>(written));
        std::fputc('\n', stderr);
    }
    tamrel_daq_close(h);
    if (ending.rc == 0 && interruptions() > 0)
        return kExitInterrupted;
    return ending.rc;
}

}  // namespace tamrel::cli
