// The instrument path end to end, over a pseudo-terminal.
//
//   IngestOverPty: the emulated instrument writes sample frames as fast as
//   the terminal takes them; samples/s delivered to tamrel_daq_read(), and
//   the ratio to the terminal's raw byte rate measured in the same run
//   (turned into samples at 15 samples per 140-byte frame).
//   FrameToReadLatency: one frame at a time, from the instrument queuing it
//   for the terminal to a blocking tamrel_daq_read() returning its samples;
//   p50 and p99 in microseconds.
//   AcquisitionCpu: process CPU time per second of a session acquiring at
//   38400 Hz from the emulator tool running as a separate process, drained
//   ten times a second.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "instrument.h"
#include "pty_server.h"
#include "tamrel_daq.h"

namespace {

using Clock = std::chrono::steady_clock;
using tamrel::emulator::Config;
using tamrel::emulator::Instrument;
using tamrel::emulator::PtyServer;

constexpr double kSamplesPerFrame = 15.0;
constexpr double kFrameBytes = 140.0;

// Bytes per second a pseudo-terminal carries from its controlling side to
// a raw terminal side, both ends in this process.
double rawPtyBytesPerSecond()
{
    int controller = -1, terminal = -1;
    if (::openpty(&controller, &terminal, nullptr, nullptr, nullptr) != 0)
        return 0.0;
    termios t{};
    ::tcgetattr(terminal, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(terminal, TCSANOW, &t);
    ::fcntl(controller, F_SETFL, ::fcntl(controller, F_GETFL) | O_NONBLOCK);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::vector<char> chunk(16384, 0x42);
        while (!done) {
            pollfd p{controller, POLLOUT, 0};
            if (::poll(&p, 1, 50) > 0 && ::write(controller, chunk.data(), chunk.size()) < 0 && errno != EAGAIN)
                break;
        }
    });
    std::vector<char> buffer(16384);
    std::uint64_t bytes = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(1);
    while (Clock::now() < end) {
        pollfd p{terminal, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = ::read(terminal, buffer.data(), buffer.size());
        if (n > 0)
            bytes += static_cast<std::uint64_t>(n);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    writer.join();
    ::close(controller);
    ::close(terminal);
    return static_cast<double>(bytes) / seconds;
}

Config fastConfig()
{
    Config config;
    config.status.rateMilliHz = 38400000;
    return config;
}

// A started session on the emulated instrument at path, or null with the
// benchmark marked as failed.
TamrelDaqHandle openAndStart(const std::string &path, benchmark::State &state)
{
    TamrelDaqHandle h = nullptr;
    if (tamrel_daq_open(path.c_str(), &h) != TAMREL_DAQ_OK || tamrel_daq_start(h) != TAMREL_DAQ_OK) {
        state.SkipWithError(tamrel_daq_last_error());
        tamrel_daq_close(h);
        return nullptr;
    }
    return h;
}

void IngestOverPty(benchmark::State &state)
{
    const double rawBytes = rawPtyBytesPerSecond();
    auto instrument = std::make_shared<Instrument>(fastConfig());
    PtyServer server(instrument);
    TamrelDaqHandle h = openAndStart(server.path(), state);
    if (!h)
        return;
    instrument->setFlatOut(true);
    std::vector<TamrelDaqSample> buffer(65536);
    std::uint64_t samples = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        uint32_t count = 0;
        if (tamrel_daq_read(h, buffer.data(), static_cast<uint32_t>(buffer.size()), &count, 1000) != TAMREL_DAQ_OK) {
            state.SkipWithError(tamrel_daq_last_error());
            break;
        }
        samples += count;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    TamrelDaqStats stats{};
    tamrel_daq_get_stats(h, &stats);
    instrument->setFlatOut(false);
    tamrel_daq_close(h);

    const double delivered = static_cast<double>(samples) / seconds;
    const double rawSamples = rawBytes / kFrameBytes * kSamplesPerFrame;
    state.counters["delivered_samples_per_s"] = delivered;
    state.counters["raw_pty_samples_per_s"] = rawSamples;
    state.counters["ratio_to_raw"] = rawSamples > 0 ? delivered / rawSamples : 0.0;
    state.counters["dropped"] = static_cast<double>(stats.samples_dropped);
}
BENCHMARK(IngestOverPty)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);

void FrameToReadLatency(benchmark::State &state)
{
    auto instrument = std::make_shared<Instrument>(fastConfig());
    PtyServer server(instrument);
    TamrelDaqHandle h = openAndStart(server.path(), state);
    if (!h)
        return;
    instrument->setPaced(false);  // frames only when this loop asks for one
    TamrelDaqSample buffer[4096];
    uint32_t count = 0;
    while (tamrel_daq_read(h, buffer, 4096, &count, 50) == TAMREL_DAQ_OK && count > 0) {
    }
    std::vector<double> latencies;
    for (auto _ : state) {
        const auto sent = Clock::now();
        instrument->emitFrames(1);
        std::size_t got = 0;
        while (static_cast<double>(got) < kSamplesPerFrame) {
            if (tamrel_daq_read(h, buffer, 4096, &count, 1000) != TAMREL_DAQ_OK || count == 0) {
                state.SkipWithError("no samples within 1 s");
                break;
            }
            got += count;
        }
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
        latencies.push_back(us);
        state.SetIterationTime(us / 1e6);
    }
    tamrel_daq_close(h);
    if (latencies.empty())
        return;
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = latencies.back();
}
BENCHMARK(FrameToReadLatency)->Iterations(3000)->UseManualTime()->Unit(benchmark::kMicrosecond);

#ifdef TAMREL_DAQ_EMULATOR_TOOL
double processCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void AcquisitionCpu(benchmark::State &state)
{
    int out[2];
    if (::pipe(out) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(TAMREL_DAQ_EMULATOR_TOOL, TAMREL_DAQ_EMULATOR_TOOL, "--rate", "38400", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string path;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n')
        path += c;
    TamrelDaqHandle h = nullptr;
    const bool ready = !path.empty() && tamrel_daq_open(path.c_str(), &h) == TAMREL_DAQ_OK &&
                       tamrel_daq_start(h) == TAMREL_DAQ_OK;
    if (!ready)
        state.SkipWithError(path.empty() ? "the emulator printed no path" : tamrel_daq_last_error());
    std::vector<TamrelDaqSample> buffer(8192);
    std::uint64_t samples = 0;
    double cpu = 0.0, wall = 0.0;
    for (auto _ : state) {
        if (!ready)
            break;
        const double cpu0 = processCpuSeconds();
        const auto wall0 = Clock::now();
        for (int tick = 0; tick < 50; ++tick) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            uint32_t count = 0;
            do {
                tamrel_daq_read(h, buffer.data(), static_cast<uint32_t>(buffer.size()), &count, 0);
                samples += count;
            } while (count == buffer.size());
        }
        cpu += processCpuSeconds() - cpu0;
        wall += std::chrono::duration<double>(Clock::now() - wall0).count();
    }
    tamrel_daq_close(h);
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    ::close(out[0]);
    if (wall > 0) {
        state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / wall;
        state.counters["samples_per_s"] = static_cast<double>(samples) / wall;
    }
}
BENCHMARK(AcquisitionCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
#endif

}  // namespace
