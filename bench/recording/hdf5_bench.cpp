// Writing recordings flat out: a stream of samples shaped like the emulated
// instrument's default signal (a 0.5 Hz sine of 100000 codes on 200000,
// scaled to newtons) through the HDF5 output, compressed, and through the
// CSV rows for comparison. Counters: samples written per second and bytes
// of file per sample.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "sinks/hdf5.h"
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

// Generates ten seconds of signal once and writes it repeatedly, so that the
// figure is the output's alone.
template <class Make>
void writeFlatOut(benchmark::State &state, const char *name, Make make)
{
    const std::uint64_t perRun = 10 * static_cast<std::uint64_t>(kRateHz);
    std::vector<std::vector<TamrelDaqSample>> blocks;
    for (std::uint64_t at = 0; at < perRun; at += kBlock) {
        blocks.emplace_back(kBlock);
        fill(blocks.back(), at);
    }
    const std::string path = scratchFile(name);
    double bytes = 0.0;
    std::uint64_t samples = 0;
    for (auto _ : state) {
        auto sink = make();
        if (!sink->createFile(path) || !sink->begin(run())) {
            state.SkipWithError("cannot create the file");
            return;
        }
        for (const auto &block : blocks) {
            if (!sink->write(block)) {
                state.SkipWithError("cannot write");
                return;
            }
        }
        RunEnd end;
        end.samplesWritten = blocks.size() * kBlock;
        if (!sink->end(end)) {
            state.SkipWithError("cannot complete the file");
            return;
        }
        struct stat st {};
        ::stat(path.c_str(), &st);
        bytes += static_cast<double>(st.st_size);
        samples += blocks.size() * kBlock;
    }
    ::unlink(path.c_str());
    state.SetItemsProcessed(static_cast<std::int64_t>(samples));
    state.counters["bytes_per_sample"] = bytes / static_cast<double>(samples);
}

void BM_Hdf5Recording(benchmark::State &state)
{
    writeFlatOut(state, "bench.h5", [] { return std::make_unique<tamrel::cli::Hdf5Sink>(); });
}
BENCHMARK(BM_Hdf5Recording)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CsvRecording(benchmark::State &state)
{
    writeFlatOut(state, "bench.csv", [] {
        return std::make_unique<tamrel::cli::RowSink>(tamrel::cli::RowSink::Format::Csv, [] { return false; });
    });
}
BENCHMARK(BM_CsvRecording)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
