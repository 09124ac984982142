// Writing recordings flat out: a stream of samples shaped like the emulated
// instrument's default signal (a 0.5 Hz sine of 100000 codes on 200000,
// scaled to newtons) through the HDF5 output, compressed, and through the
// CSV rows for comparison.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "sinks/hdf5.h"
#include "sinks/hdf5_encoder.h"
#include "sinks/rows.h"

namespace {

using tamrel::cli::RunInfo;
using tamrel::cli::RunEnd;

constexpr double kRateHz = 38400.0;
constexpr std::size_t kBlock = 4096;  // what the recording loop reads at once
constexpr double kNewtonsPerCode = 140.0 / 300000.0;  // the emulator's default sensor, roughly

// The next block of the emulator's default signal, from sample `index` on.
void fill(std::vector<TamrelDaqSample> &block, std::uint64_t index)
{
    for (std::size_t i = 0; i < block.size(); ++i) {
        const double t = static_cast<double>(index + i) / kRateHz;
        const auto code = static_cast<std::int32_t>(
            std::lround(200000.0 + 100000.0 * std::sin(2.0 * std::numbers::pi * 0.5 * t)));
        block[i] = {t, code * kNewtonsPerCode, code, 0};
    }
}

std::string scratchFile(const char *name)
{
    const char *dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/" + name + "-" + std::to_string(::getpid());
}

RunInfo run()
{
    RunInfo info;
    std::snprintf(info.session.uri, sizeof info.session.uri, "%s", "/dev/ttyACM0");
    info.unit = "N";
    info.rateHz = kRateHz;
    info.commandLine = "tamrel-daq stream --rate 38400";
    return info;
}

using Clock = std::chrono::steady_clock;

// Processor time of the whole process (the encoders' threads too).
double processorSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Generates a file's worth of signal once and writes it repeatedly, one
// whole file an iteration (as rotation makes them), so that the figures are
// the output's alone. Counters:
//   samples_per_s           the file made, written and completed
//   writing_samples_per_s   in the writes alone
//   complete_ms             completing a file: the rest of its chunks,
//                           its attributes, flushed to disk, renamed
//   bytes_per_sample        of the completed file
//   processor_samples_per_s the file made, written and completed, per
//                           second of processor time of all threads
template <class Make>
void writeFlatOut(benchmark::State &state, const char *name, Make make)
{
    const std::uint64_t perFile = static_cast<std::uint64_t>(state.range(0)) * static_cast<std::uint64_t>(kRateHz);
    std::vector<std::vector<TamrelDaqSample>> blocks;
    for (std::uint64_t at = 0; at < perFile; at += kBlock) {
        blocks.emplace_back(static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, perFile - at)));
        fill(blocks.back(), at);
    }
    const std::string path = scratchFile(name);
    double bytes = 0.0;
    double writing = 0.0;
    double completing = 0.0;
    std::uint64_t samples = 0;
    std::uint64_t files = 0;
    const double processorStart = processorSeconds();
    for (auto _ : state) {
        const auto started = Clock::now();
        auto sink = make();
        if (!sink->createFile(path) || !sink->begin(run())) {
            state.SkipWithError("cannot create the file");
            return;
        }
        const auto writeStarted = Clock::now();
        for (const auto &block : blocks) {
            if (!sink->write(block)) {
                state.SkipWithError("cannot write");
                return;
            }
        }
        writing += secondsSince(writeStarted);
        const auto endStarted = Clock::now();
        RunEnd end;
        end.samplesWritten = perFile;
        if (!sink->end(end)) {
            state.SkipWithError("cannot complete the file");
            return;
        }
        completing += secondsSince(endStarted);
        state.SetIterationTime(secondsSince(started));
        struct stat st {};
        ::stat(path.c_str(), &st);
        bytes += static_cast<double>(st.st_size);
        samples += perFile;
        ++files;
    }
    const double processor = processorSeconds() - processorStart;
    ::unlink(path.c_str());
    state.SetItemsProcessed(static_cast<std::int64_t>(samples));
    const auto n = static_cast<double>(samples);
    state.counters["samples_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
    state.counters["writing_samples_per_s"] = n / writing;
    state.counters["complete_ms"] = 1000.0 * completing / static_cast<double>(files);
    state.counters["bytes_per_sample"] = bytes / n;
    state.counters["processor_samples_per_s"] = n / processor;
}

// Files of 10 s and 100 s at 38400 Hz; the median of three rounds.
void BM_Hdf5Recording(benchmark::State &state)
{
    state.SetLabel(tamrel::cli::ChunkEncoder::compressorName());
    writeFlatOut(state, "bench.h5", [] { return std::make_unique<tamrel::cli::Hdf5Sink>(); });
}
BENCHMARK(BM_Hdf5Recording)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseManualTime()
    ->Repetitions(3)->ReportAggregatesOnly(true);

void BM_CsvRecording(benchmark::State &state)
{
    writeFlatOut(state, "bench.csv", [] {
        return std::make_unique<tamrel::cli::RowSink>(tamrel::cli::RowSink::Format::Csv, [] { return false; });
    });
}
BENCHMARK(BM_CsvRecording)->Arg(10)->Unit(benchmark::kMillisecond)->UseManualTime()->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
