// Thinning traces for pictures: the min/max envelope over ten million samples
// (samples per second), and 'tamrel-daq plot' over a recording of a million
// rows (seconds per run, size of the picture).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/envelope.h"

// Times the plotting code at two levels on synthetic noisy sine signals. One trace is built in
// memory and passed straight to peakEnvelope(); the other is written as CSV to a scratch folder
// and drawn by the command line program in a child process. Both inputs are made before the timed
// loop, from fixed random seeds. The second benchmark exists only where TAMREL_DAQ_CLI is defined,
// as the path of the program to spawn.
extern char **environ;

namespace {

using tamrel::PlotPoint;

std::vector<PlotPoint> noisyTrace(std::size_t n)
{
    std::mt19937 random(11);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<PlotPoint> points(n);
    // The sine advances 1e-4 rad a sample, so a period takes about 62,800 samples, some 13 s at
    // 4800 Hz. Of ten million points, 10,000 get the first mark and 100 the second.
    for (std::size_t i = 0; i < n; ++i)
        points[i] = {static_cast<double>(i) / 4800.0, 35.0 + 10.0 * std::sin(static_cast<double>(i) * 1e-4) + noise(random),
                     std::uint8_t(i % 1000 == 0), std::uint8_t(i % 100000 == 0)};
    return points;
}

void BM_PeakEnvelope(benchmark::State &state)
{
    const std::vector<PlotPoint> points = noisyTrace(10'000'000);
    const auto maxPoints = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        auto out = tamrel::peakEnvelope(points, maxPoints);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(points.size()));
}
BENCHMARK(BM_PeakEnvelope)->Arg(2160)->Arg(64)->Unit(benchmark::kMillisecond);

#ifdef TAMREL_DAQ_CLI
// A recording as 'tamrel-daq stream' writes it: a million rows at 4800 Hz.
std::filesystem::path million(const std::filesystem::path &dir)
{
    const auto path = dir / "million.csv";
    std::FILE *f = std::fopen(path.c_str(), "w");
    std::fputs("time_s,value,raw,flags\n", f);
    std::mt19937 random(5);
    std::normal_distribution<double> noise(0.0, 0.05);
    for (int i = 0; i < 1'000'000; ++i) {
        const double t = i / 4800.0;
        const double v = 35.0 + 10.0 * std::sin(2.0 * M_PI * 0.5 * t) + noise(random);
        // raw is the value in thousandths: 35.0 gives 35000. Rows 0, 50000, 100000 and so on, 20
        // in all, carry flags 2.
        std::fprintf(f, "%.6f,%.9g,%d,%u\n", t, v, static_cast<int>(std::lround(v * 1000)), i % 50000 == 0 ? 2u : 4u);
    }
    std::fclose(f);
    return path;
}

void BM_PlotCommandMillionRows(benchmark::State &state)
{
    std::string dir = (std::filesystem::temp_directory_path() / "tamrel-plot-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const auto csv = million(dir);
    const auto svg = std::filesystem::path(dir) / "million.svg";
    std::vector<std::string> args{TAMREL_DAQ_CLI, "plot", csv.string(), "-o", svg.string(), "--unit", "N"};
    std::vector<char *> argv;
    // argv points into the strings of args, so args must stay unchanged while argv is in use.
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        pid_t pid = -1;
        int status = 0;
        // The chain stops at the first failure: waitpid() runs only for a child that was spawned,
        // and the exit code is read only after a normal exit.
        if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 ||
            ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("tamrel-daq plot failed");
            break;
        }
    }
    state.counters["csv_bytes"] = static_cast<double>(std::filesystem::file_size(csv));
    if (std::filesystem::exists(svg))
        state.counters["svg_bytes"] = static_cast<double>(std::filesystem::file_size(svg));
    state.SetItemsProcessed(state.iterations() * 1'000'000);
    std::filesystem::remove_all(dir);
}
// The work happens in a child process, which this process's own processor time would leave out,
// hence wall time.
BENCHMARK(BM_PlotCommandMillionRows)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
#endif

}  // namespace
