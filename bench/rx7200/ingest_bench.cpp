// The instrument path end to end, one row per firmware family (raw codes,
// electrical frames), every figure of a row from the same run so that the
// machine's noise cancels in the ratios:
//
//   ratio_to_raw: samples/s a session delivers to tamrel_daq_read() while
//   the emulated instrument writes sample frames as fast as a
//   pseudo-terminal takes them, over the terminal's raw byte rate measured
//   just before (turned into samples at the family's samples per frame).
//   p50_us, p99_us: one frame at a time, from the instrument queuing it for
//   the terminal to a blocking tamrel_daq_read() returning its samples.
//   cpu_percent_of_one_core: process CPU time per second of a session
//   acquiring at 38400 Hz from the emulator tool running as a separate
//   process, drained ten times a second. bare_reader_cpu_percent: the same
//   for a thread that only polls the terminal of such an instrument and
//   reads its bytes into a buffer, the floor any driver stands on;
//   cpu_ratio_to_bare_reader is the one over the other.
//   allocations_per_frame: heap allocations of the whole process per sample
//   frame while the session acquires, after a warm-up.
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

#include "../core/allocation_counter.h"
#include "instrument.h"
#include "protocol/commands.h"
#include "protocol/framing.h"
#include "pty_server.h"
#include "tamrel_daq.h"

namespace {

using Clock = std::chrono::steady_clock;
using tamrel::emulator::Config;
using tamrel::emulator::Instrument;
using tamrel::emulator::PtyServer;

constexpr double kFrameBytes = 140.0;
constexpr std::uint64_t kRateMilliHz = 38400000;

// A firmware family: the version the emulator reports and the samples one
// frame carries at 38400 Hz.
struct Family {
    const char *name;
    std::uint8_t major, minor, patch;
    bool electrical;
    double samplesPerFrame;
    std::string version() const
    {
        return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    }
};
constexpr Family kFamilies[] = {
    {"raw", 0, 14, 5, false, 32.0},
    {"electrical", 1, 0, 2, true, 15.0},
};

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

Config fastConfig(const Family &family)
{
    Config config = Config::firmware(family.major, family.minor, family.patch);
    config.status.rateMilliHz = kRateMilliHz;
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

// Delivered over raw sample rate, flat out; 0 after a failure (state marked).
double ingestRatio(const Family &family, benchmark::State &state)
{
    const double rawBytes = rawPtyBytesPerSecond();
    auto instrument = std::make_shared<Instrument>(fastConfig(family));
    PtyServer server(instrument);
    TamrelDaqHandle h = openAndStart(server.path(), state);
    if (!h)
        return 0.0;
    instrument->setFlatOut(true);
    std::vector<TamrelDaqSample> buffer(65536);
    std::uint64_t samples = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(3);
    while (Clock::now() < end) {
        uint32_t count = 0;
        if (tamrel_daq_read(h, buffer.data(), static_cast<uint32_t>(buffer.size()), &count, 1000) != TAMREL_DAQ_OK) {
            state.SkipWithError(tamrel_daq_last_error());
            break;
        }
        samples += count;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    instrument->setFlatOut(false);
    tamrel_daq_close(h);
    const double delivered = static_cast<double>(samples) / seconds;
    const double rawSamples = rawBytes / kFrameBytes * family.samplesPerFrame;
    state.counters["delivered_samples_per_s"] = delivered;
    state.counters["raw_pty_samples_per_s"] = rawSamples;
    return rawSamples > 0 ? delivered / rawSamples : 0.0;
}

// Frame-to-read latencies in microseconds, sorted; empty after a failure.
std::vector<double> frameToReadLatencies(const Family &family, benchmark::State &state)
{
    auto instrument = std::make_shared<Instrument>(fastConfig(family));
    PtyServer server(instrument);
    TamrelDaqHandle h = openAndStart(server.path(), state);
    if (!h)
        return {};
    instrument->setPaced(false);  // frames only when this loop asks for one
    TamrelDaqSample buffer[4096];
    uint32_t count = 0;
    while (tamrel_daq_read(h, buffer, 4096, &count, 50) == TAMREL_DAQ_OK && count > 0) {
    }
    std::vector<double> latencies;
    for (int i = 0; i < 3000; ++i) {
        const auto sent = Clock::now();
        instrument->emitFrames(1);
        double got = 0;
        while (got < family.samplesPerFrame) {
            if (tamrel_daq_read(h, buffer, 4096, &count, 1000) != TAMREL_DAQ_OK || count == 0) {
                state.SkipWithError("no samples within 1 s");
                tamrel_daq_close(h);
                return {};
            }
            got += count;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    tamrel_daq_close(h);
    std::sort(latencies.begin(), latencies.end());
    return latencies;
}

double processCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

#ifdef TAMREL_DAQ_EMULATOR_TOOL
constexpr auto kWarmUp = std::chrono::seconds(1);
constexpr auto kMeasured = std::chrono::seconds(5);

// The emulator tool at 38400 Hz in its own process, reporting the family's
// firmware; stopped when this goes.
class EmulatorTool {
public:
    explicit EmulatorTool(const Family &family)
    {
        int out[2];
        if (::pipe(out) != 0)
            return;
        const std::string version = family.version();
        child = ::fork();
        if (child == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::execl(TAMREL_DAQ_EMULATOR_TOOL, TAMREL_DAQ_EMULATOR_TOOL, "--rate", "38400", "--firmware",
                    version.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        output = out[0];
        char c = 0;
        while (::read(output, &c, 1) == 1 && c != '\n')
            terminal += c;
    }
    ~EmulatorTool()
    {
        if (child > 0) {
            ::kill(child, SIGTERM);
            ::waitpid(child, nullptr, 0);
        }
        if (output >= 0)
            ::close(output);
    }
    EmulatorTool(const EmulatorTool &) = delete;
    EmulatorTool &operator=(const EmulatorTool &) = delete;
    const std::string &path() const { return terminal; }

private:
    pid_t child = -1;
    int output = -1;
    std::string terminal;
};

// Process CPU per second, in percent of one core, of a thread that polls the
// instrument's terminal and reads whatever arrives into a buffer. The
// instrument is started with the commands a session would send, so the
// stream is the same one.
double bareReaderCpuPercent(const Family &family, benchmark::State &state)
{
    EmulatorTool tool(family);
    const int fd = tool.path().empty() ? -1 : ::open(tool.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("the emulator's terminal did not open");
        return 0.0;
    }
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    std::uint16_t sequence = 0;
    const auto send = [&](std::uint8_t opcode, std::uint32_t word1) {
        const auto c = tamrel::rx7200::command(opcode, ++sequence, word1);
        return ::write(fd, c.data(), c.size()) == static_cast<ssize_t>(c.size());
    };
    if ((family.electrical && !send(tamrel::rx7200::CMD_SET_ELECTRICAL_FORMAT, 1)) ||
        !send(tamrel::rx7200::CMD_SET_EXCITATION, 1) || !send(tamrel::rx7200::CMD_START_SAMPLING, 0)) {
        ::close(fd);
        state.SkipWithError("the emulator took no commands");
        return 0.0;
    }
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> bytes{0};
    std::thread reader([&] {
        std::vector<std::uint8_t> buffer(16384);
        while (!done) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n > 0)
                bytes += static_cast<std::uint64_t>(n);
        }
    });
    std::this_thread::sleep_for(kWarmUp);
    const double cpu0 = processCpuSeconds();
    const std::uint64_t bytes0 = bytes;
    const auto wall0 = Clock::now();
    std::this_thread::sleep_for(kMeasured);
    const double cpu = processCpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    const double frames = static_cast<double>(bytes - bytes0) / kFrameBytes;
    done = true;
    reader.join();
    send(tamrel::rx7200::CMD_STOP_SAMPLING, 0);
    ::close(fd);
    state.counters["bare_reader_samples_per_s"] = frames * family.samplesPerFrame / wall;
    return 100.0 * cpu / wall;
}

// A session on the emulator tool, drained ten times a second: CPU percent of
// one core, and allocations per frame after the warm-up.
void sessionCpu(const Family &family, benchmark::State &state)
{
    EmulatorTool tool(family);
    TamrelDaqHandle h = tool.path().empty() ? nullptr : openAndStart(tool.path(), state);
    if (!h) {
        if (tool.path().empty())
            state.SkipWithError("the emulator printed no path");
        return;
    }
    std::vector<TamrelDaqSample> buffer(8192);
    const auto drainFor = [&](std::chrono::seconds span) {
        std::uint64_t samples = 0;
        for (auto end = Clock::now() + span; Clock::now() < end;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            uint32_t count = 0;
            do {
                tamrel_daq_read(h, buffer.data(), static_cast<uint32_t>(buffer.size()), &count, 0);
                samples += count;
            } while (count == buffer.size());
        }
        return samples;
    };
    drainFor(kWarmUp);
    const double cpu0 = processCpuSeconds();
    const std::uint64_t allocations0 = tamrel::bench::allocationCount();
    const auto wall0 = Clock::now();
    const std::uint64_t samples = drainFor(kMeasured);
    const double cpu = processCpuSeconds() - cpu0;
    const std::uint64_t allocations = tamrel::bench::allocationCount() - allocations0;
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    tamrel_daq_close(h);
    const double frames = static_cast<double>(samples) / family.samplesPerFrame;
    state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / wall;
    state.counters["samples_per_s"] = static_cast<double>(samples) / wall;
    state.counters["allocations_per_frame"] = frames > 0 ? static_cast<double>(allocations) / frames : -1.0;
}
#endif

void InstrumentPath(benchmark::State &state)
{
    const Family &family = kFamilies[state.range(0)];
    state.SetLabel(family.name);
    for (auto _ : state) {
        state.counters["ratio_to_raw"] = ingestRatio(family, state);
        const std::vector<double> latencies = frameToReadLatencies(family, state);
        if (!latencies.empty()) {
            const auto at = [&](double q) {
                return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))];
            };
            state.counters["p50_us"] = at(0.50);
            state.counters["p99_us"] = at(0.99);
            state.counters["max_us"] = latencies.back();
        }
#ifdef TAMREL_DAQ_EMULATOR_TOOL
        const double bare = bareReaderCpuPercent(family, state);
        sessionCpu(family, state);
        state.counters["bare_reader_cpu_percent"] = bare;
        const double session = state.counters["cpu_percent_of_one_core"];
        state.counters["cpu_ratio_to_bare_reader"] = bare > 0 ? session / bare : 0.0;
#endif
    }
}
BENCHMARK(InstrumentPath)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);


}  // namespace
