// The instrument path end to end, one row per firmware family (raw codes,
// electrical frames), every figure of a row from the same run so that the
// machine's noise cancels in the ratios:
//
//   ratio_to_raw: samples/s a session delivers to tamrel_daq_read() from a
//   pseudo-terminal kept full of sample frames, over the samples/s a bare
//   reader takes from the same kind of terminal fed by the same writer. The
//   two are measured in short rounds that alternate, and the figure is the
//   median of the rounds' ratios (ratio_to_raw_min and _max show their
//   spread; delivered_samples_per_s and raw_pty_samples_per_s are the
//   medians of each side).
//   p50_us, p99_us: one frame at a time, from the instrument queuing it for
//   the terminal to a blocking tamrel_daq_read() returning its samples.
//   cpu_percent_of_one_core: process CPU time per second of a session
//   acquiring at 38400 Hz from the emulator tool running as a separate
//   process, drained ten times a second. bare_reader_cpu_percent: the same
//   for a thread that only polls the terminal of such an instrument and
//   reads its bytes into a buffer, the floor any driver stands on. The two
//   stream in turn, in short rounds that alternate which goes first; each
//   figure is the median of its rounds, and cpu_ratio_to_bare_reader the
//   median of the rounds' ratios (cpu_ratio_min and _max show their spread).
//   wakeups_per_s and bare_reader_wakeups_per_s: how often each went to
//   sleep and woke again.
//   allocations_per_frame: heap allocations of the whole process per sample
//   frame while the session acquires, after a warm-up, over all its rounds.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <span>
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

// Sample frames of one family, as an instrument streaming at 38400 Hz sends
// them, handed out a read's worth at a time and numbered on as they go (the
// sequence and the device timer follow the samples), so that a stream of any
// length costs its writer no more than copying bytes.
class FrameStream {
public:
    explicit FrameStream(const Family &family) : perFrame(static_cast<std::uint64_t>(family.samplesPerFrame))
    {
        // Recorded from an instrument of the same firmware and tables, so the
        // frames carry what the session's instrument would send.
        Instrument source(fastConfig(family));
        std::uint16_t commandSequence = 0;
        const auto send = [&](std::uint8_t opcode, std::uint32_t word1) {
            const auto c = tamrel::rx7200::command(opcode, ++commandSequence, word1);
            source.hostWrite(std::span<const std::uint8_t>(c.data(), c.size()));
        };
        if (family.electrical)
            send(tamrel::rx7200::CMD_SET_ELECTRICAL_FORMAT, 1);
        send(tamrel::rx7200::CMD_SET_EXCITATION, 1);
        send(tamrel::rx7200::CMD_START_SAMPLING, 0);
        source.emitFrames(kFrames);
        tamrel::rx7200::FrameDecoder decoder;
        for (int reads = 0; reads < 1000 && chunk.size() < kFrames * tamrel::rx7200::kSamplesLength; ++reads) {
            const std::vector<std::uint8_t> bytes = source.hostRead(std::chrono::milliseconds(100));
            for (const auto &frame : decoder.feed(bytes))
                if (frame.size() == tamrel::rx7200::kSamplesLength)
                    chunk.insert(chunk.end(), frame.begin(), frame.end());
        }
    }

    // The next read's worth of frames.
    const std::vector<std::uint8_t> &next()
    {
        for (std::size_t at = 0; at < chunk.size(); at += tamrel::rx7200::kSamplesLength) {
            samples += perFrame;
            const std::uint32_t millis = static_cast<std::uint32_t>(samples * 1'000'000 / kRateMilliHz);
            put(at + 2, sequence++, 2);
            put(at + 4, millis, 4);
        }
        return chunk;
    }
    bool ready() const { return chunk.size() == kFrames * tamrel::rx7200::kSamplesLength; }

private:
    static constexpr std::size_t kFrames = 117;  // 16380 bytes, the most one serial read takes

    void put(std::size_t at, std::uint32_t value, int bytes)
    {
        for (int i = 0; i < bytes; ++i)
            chunk[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }

    std::vector<std::uint8_t> chunk;
    std::uint64_t perFrame;
    std::uint64_t samples = 0;
    std::uint16_t sequence = 0;
};

// A pseudo-terminal whose controlling side a thread of this benchmark serves:
// an emulated instrument, when there is one, answers the host's commands, and
// while flooding the thread writes a FrameStream as fast as the terminal
// takes it, whole read-sized chunks at a time. The same writer feeds the
// bare reader and the session, so both read the same bytes written the same
// way.
class FloodTerminal {
public:
    FloodTerminal(const Family &family, std::shared_ptr<Instrument> served) : frames(family), instrument(std::move(served))
    {
        controller = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (controller < 0 || ::grantpt(controller) != 0 || ::unlockpt(controller) != 0)
            return;
        char name[128] = {};
        if (::ptsname_r(controller, name, sizeof name) != 0)
            return;
        ::fcntl(controller, F_SETFL, ::fcntl(controller, F_GETFL) | O_NONBLOCK);
        // Kept open so that the controller sees no hang-up between users;
        // also the bare reader's end.
        terminal = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (terminal < 0)
            return;
        termios t{};
        ::tcgetattr(terminal, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(terminal, TCSANOW, &t);
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0 || !frames.ready())
            return;
        if (instrument)
            instrument->setOutputListener([fd = wake] { notify(fd); });
        terminalPath = name;
        server = std::thread([this] { serve(); });
    }
    ~FloodTerminal()
    {
        stopping = true;
        notify(wake);
        if (server.joinable())
            server.join();
        if (instrument)
            instrument->setOutputListener(nullptr);
        for (int fd : {wake, terminal, controller})
            if (fd >= 0)
                ::close(fd);
    }
    FloodTerminal(const FloodTerminal &) = delete;
    FloodTerminal &operator=(const FloodTerminal &) = delete;

    // Empty when the terminal could not be set up.
    const std::string &path() const { return terminalPath; }
    int terminalSide() const { return terminal; }

    // Starts or ends the flood; an end takes effect after the chunk being
    // written, so the reader drains until idle().
    void flood(bool on)
    {
        flooding = on;
        notify(wake);
    }
    // No chunk is being written, and none will be until the next flood.
    bool idle() const { return !flooding && !writing; }

private:
    static void notify(int fd)
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
    }

    // Writes all of bytes unless the benchmark is ending.
    void writeAll(const std::vector<std::uint8_t> &bytes)
    {
        for (std::size_t done = 0; done < bytes.size() && !stopping;) {
            pollfd p{controller, POLLOUT, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t n = ::write(controller, bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += static_cast<std::size_t>(n);
        }
    }

    void serve()
    {
        std::vector<std::uint8_t> input(4096);
        while (!stopping) {
            pollfd fds[2] = {{wake, POLLIN, 0}, {controller, static_cast<short>(POLLIN | (flooding ? POLLOUT : 0)), 0}};
            if (::poll(fds, 2, 100) < 0)
                continue;
            std::uint64_t events = 0;
            if (fds[0].revents & POLLIN) {
                [[maybe_unused]] const ssize_t n = ::read(wake, &events, sizeof events);
            }
            if (fds[1].revents & POLLIN) {
                const ssize_t got = ::read(controller, input.data(), input.size());
                if (got > 0 && instrument)
                    instrument->hostWrite(std::span<const std::uint8_t>(input.data(), static_cast<std::size_t>(got)));
            }
            // Answers go out between chunks, never inside a frame.
            while (instrument) {
                const std::vector<std::uint8_t> answer = instrument->hostRead(std::chrono::milliseconds(0));
                if (answer.empty())
                    break;
                writeAll(answer);
            }
            // Set before flooding is looked at (both sequentially
            // consistent), so that idle() cannot miss a chunk about to start.
            writing = true;
            if (flooding && (fds[1].revents & POLLOUT))
                writeAll(frames.next());
            writing = false;
        }
    }

    FrameStream frames;
    std::shared_ptr<Instrument> instrument;
    std::string terminalPath;
    int controller = -1;
    int terminal = -1;
    int wake = -1;
    std::atomic<bool> flooding{false};
    std::atomic<bool> writing{false};
    std::atomic<bool> stopping{false};
    std::thread server;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

constexpr int kIngestRounds = 7;
constexpr auto kIngestSettle = std::chrono::milliseconds(50);
constexpr auto kIngestWindow = std::chrono::milliseconds(300);

// Samples per second a bare reader takes from a flooded terminal: it polls
// and reads into a buffer, nothing else.
double bareIngest(FloodTerminal &raw, double samplesPerFrame)
{
    std::vector<std::uint8_t> buffer(16384);
    std::uint64_t bytes = 0;
    raw.flood(true);
    const auto t0 = Clock::now() + kIngestSettle;
    const auto t1 = t0 + kIngestWindow;
    for (auto now = Clock::now(); now < t1; now = Clock::now()) {
        pollfd p{raw.terminalSide(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = ::read(raw.terminalSide(), buffer.data(), buffer.size());
        if (n > 0 && Clock::now() >= t0)
            bytes += static_cast<std::uint64_t>(n);
    }
    raw.flood(false);
    for (;;) {
        pollfd p{raw.terminalSide(), POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0 && raw.idle())
            break;
        if (p.revents & POLLIN) {
            [[maybe_unused]] const ssize_t n = ::read(raw.terminalSide(), buffer.data(), buffer.size());
        }
    }
    const double seconds = std::chrono::duration<double>(kIngestWindow).count();
    return static_cast<double>(bytes) / kFrameBytes * samplesPerFrame / seconds;
}

// Samples per second a session delivers to tamrel_daq_read() from a flooded
// terminal; negative after a failure.
double sessionIngest(FloodTerminal &served, TamrelDaqHandle h, std::vector<TamrelDaqSample> &buffer)
{
    std::uint64_t samples = 0;
    served.flood(true);
    const auto t0 = Clock::now() + kIngestSettle;
    const auto t1 = t0 + kIngestWindow;
    for (auto now = Clock::now(); now < t1; now = Clock::now()) {
        uint32_t count = 0;
        if (tamrel_daq_read(h, buffer.data(), static_cast<uint32_t>(buffer.size()), &count, 50) != TAMREL_DAQ_OK)
            return -1.0;
        if (Clock::now() >= t0)
            samples += count;
    }
    served.flood(false);
    for (;;) {
        uint32_t count = 0;
        if (tamrel_daq_read(h, buffer.data(), static_cast<uint32_t>(buffer.size()), &count, 50) != TAMREL_DAQ_OK)
            return -1.0;
        if (count == 0 && served.idle())
            break;
    }
    return static_cast<double>(samples) / std::chrono::duration<double>(kIngestWindow).count();
}

// A session's ingest over a bare reader's, both flat out over a terminal fed
// by the same writer: the median of short rounds that alternate between the
// two, so that a moment of load elsewhere on the machine touches one round,
// not the figure. 0 after a failure (state marked).
double ingestRatio(const Family &family, benchmark::State &state)
{
    FloodTerminal raw(family, nullptr);
    auto instrument = std::make_shared<Instrument>(fastConfig(family));
    FloodTerminal served(family, instrument);
    if (raw.path().empty() || served.path().empty()) {
        state.SkipWithError("the pseudo-terminals did not open");
        return 0.0;
    }
    TamrelDaqHandle h = openAndStart(served.path(), state);
    if (!h)
        return 0.0;
    std::vector<TamrelDaqSample> buffer(65536);
    std::vector<double> bare, session, ratios;
    for (int round = 0; round < kIngestRounds; ++round) {
        // Which goes first alternates, so that a trend in the load favours neither.
        double b = 0.0, d = 0.0;
        if (round % 2 == 0)
            b = bareIngest(raw, family.samplesPerFrame);
        d = sessionIngest(served, h, buffer);
        if (round % 2 != 0)
            b = bareIngest(raw, family.samplesPerFrame);
        if (d < 0.0) {
            state.SkipWithError(tamrel_daq_last_error());
            break;
        }
        bare.push_back(b);
        session.push_back(d);
        ratios.push_back(b > 0.0 ? d / b : 0.0);
    }
    TamrelDaqStats stats{};
    tamrel_daq_get_stats(h, &stats);
    tamrel_daq_close(h);
    state.counters["delivered_samples_per_s"] = median(session);
    state.counters["raw_pty_samples_per_s"] = median(bare);
    state.counters["ingest_samples_dropped"] = static_cast<double>(stats.samples_dropped);
    if (!ratios.empty()) {
        state.counters["ratio_to_raw_min"] = *std::min_element(ratios.begin(), ratios.end());
        state.counters["ratio_to_raw_max"] = *std::max_element(ratios.begin(), ratios.end());
    }
    return median(ratios);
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

// Times the process's threads went to sleep, each one a wake-up later.
double processSleeps()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_nvcsw);
}

#ifdef TAMREL_DAQ_EMULATOR_TOOL
constexpr auto kWarmUp = std::chrono::seconds(1);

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

// A thread that polls the terminal of an emulator tool and reads whatever
// arrives into a buffer, nothing else: the floor any driver stands on. The
// instrument is set up and started with the commands a session would send, so
// the stream is the same one.
class BareReader {
public:
    explicit BareReader(const Family &family) : tool(family)
    {
        fd = tool.path().empty() ? -1 : ::open(tool.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            return;
        termios t{};
        ::tcgetattr(fd, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
        if ((family.electrical && !send(tamrel::rx7200::CMD_SET_ELECTRICAL_FORMAT, 1)) ||
            !send(tamrel::rx7200::CMD_SET_EXCITATION, 1))
            return;
        reader = std::thread([this] {
            tid = static_cast<pid_t>(::syscall(SYS_gettid));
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
        while (tid == 0)
            std::this_thread::yield();
        ::pthread_getcpuclockid(reader.native_handle(), &clock);
        running = true;
    }
    ~BareReader()
    {
        done = true;
        if (reader.joinable())
            reader.join();
        if (fd >= 0) {
            send(tamrel::rx7200::CMD_STOP_SAMPLING, 0);
            ::close(fd);
        }
    }
    BareReader(const BareReader &) = delete;
    BareReader &operator=(const BareReader &) = delete;

    bool ok() const { return running; }
    // Starts or stops the instrument's stream.
    bool stream(bool on)
    {
        return send(on ? tamrel::rx7200::CMD_START_SAMPLING : tamrel::rx7200::CMD_STOP_SAMPLING, 0);
    }
    std::uint64_t received() const { return bytes; }
    // CPU seconds the reading thread has used.
    double cpuSeconds() const
    {
        timespec t{};
        ::clock_gettime(clock, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    }
    // Times the reading thread went to sleep.
    double sleeps() const
    {
        std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                return std::stod(line.substr(line.find(':') + 1));
        return 0.0;
    }

private:
    bool send(std::uint8_t opcode, std::uint32_t word1)
    {
        const auto c = tamrel::rx7200::command(opcode, ++sequence, word1);
        return ::write(fd, c.data(), c.size()) == static_cast<ssize_t>(c.size());
    }

    EmulatorTool tool;
    int fd = -1;
    std::uint16_t sequence = 0;
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<pid_t> tid{0};
    clockid_t clock{};
    bool running = false;
    std::thread reader;
};

// One measuring window: CPU seconds and sleeps of the process and of the
// bare reader's thread, allocations, wall time.
struct Window {
    double cpu = 0, bareCpu = 0, sleeps = 0, bareSleeps = 0, seconds = 0;
    std::uint64_t allocations = 0;

    // The allocation count is read innermost: reading the bare reader's
    // wake-ups allocates.
    template <class Body>
    static Window measure(const BareReader &bare, Body &&body)
    {
        Window w;
        const double bareSleeps0 = bare.sleeps();
        const double sleeps0 = processSleeps();
        const double cpu0 = processCpuSeconds();
        const double bareCpu0 = bare.cpuSeconds();
        const std::uint64_t allocations0 = tamrel::bench::allocationCount();
        const auto wall0 = Clock::now();
        body();
        w.allocations = tamrel::bench::allocationCount() - allocations0;
        w.seconds = std::chrono::duration<double>(Clock::now() - wall0).count();
        w.bareCpu = bare.cpuSeconds() - bareCpu0;
        w.cpu = processCpuSeconds() - cpu0;
        w.sleeps = processSleeps() - sleeps0;
        w.bareSleeps = bare.sleeps() - bareSleeps0;
        return w;
    }
};

constexpr int kCpuRounds = 7;
constexpr auto kCpuSettle = std::chrono::milliseconds(300);
constexpr auto kCpuWindow = std::chrono::seconds(1);

// A bare reader and a session, each on its own emulator tool at 38400 Hz,
// streaming in turn in short rounds that alternate which goes first: the
// session's CPU in percent of one core (the process's, less what the idle
// bare reader thread used meanwhile), the bare reader's, both as the median
// of the rounds, and the median of the rounds' ratios; their wake-ups; the
// session's allocations per frame over all its rounds. Each side is measured
// after it has streamed for a moment; the session is drained ten times a
// second.
void cpuFigures(const Family &family, benchmark::State &state)
{
    BareReader bare(family);
    EmulatorTool tool(family);
    if (!bare.ok() || tool.path().empty()) {
        state.SkipWithError("an emulator tool did not start");
        return;
    }
    TamrelDaqHandle h = openAndStart(tool.path(), state);
    if (!h)
        return;
    std::vector<TamrelDaqSample> buffer(8192);
    std::uint64_t samples = 0;
    const auto drainFor = [&](Clock::duration span) {
        for (auto end = Clock::now() + span; Clock::now() < end;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            uint32_t count = 0;
            do {
                tamrel_daq_read(h, buffer.data(), static_cast<uint32_t>(buffer.size()), &count, 0);
                samples += count;
            } while (count == buffer.size());
        }
    };
    drainFor(kWarmUp);  // the first start's pools and lists
    tamrel_daq_stop(h);

    std::vector<double> sessionCpu, bareCpu, ratios, sessionWakeups, bareWakeups;
    std::uint64_t allocations = 0, sessionSamples = 0;
    for (int round = 0; round < kCpuRounds; ++round) {
        double s = 0.0, b = 0.0;
        const auto bareRound = [&] {
            bare.stream(true);
            std::this_thread::sleep_for(kCpuSettle);
            const Window w = Window::measure(bare, [&] { std::this_thread::sleep_for(kCpuWindow); });
            bare.stream(false);
            b = w.bareCpu / w.seconds;
            bareWakeups.push_back(w.bareSleeps / w.seconds);
        };
        const auto sessionRound = [&] {
            tamrel_daq_start(h);
            drainFor(kCpuSettle);
            samples = 0;
            const Window w = Window::measure(bare, [&] { drainFor(kCpuWindow); });
            tamrel_daq_stop(h);
            s = (w.cpu - w.bareCpu) / w.seconds;
            sessionWakeups.push_back((w.sleeps - w.bareSleeps) / w.seconds);
            allocations += w.allocations;
            sessionSamples += samples;
        };
        if (round % 2 == 0) {
            bareRound();
            sessionRound();
        } else {
            sessionRound();
            bareRound();
        }
        sessionCpu.push_back(100.0 * s);
        bareCpu.push_back(100.0 * b);
        ratios.push_back(b > 0.0 ? s / b : 0.0);
    }
    tamrel_daq_close(h);
    const double frames = static_cast<double>(sessionSamples) / family.samplesPerFrame;
    state.counters["cpu_percent_of_one_core"] = median(sessionCpu);
    state.counters["bare_reader_cpu_percent"] = median(bareCpu);
    state.counters["cpu_ratio_to_bare_reader"] = median(ratios);
    state.counters["cpu_ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["cpu_ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["samples_per_s"] =
        static_cast<double>(sessionSamples) / (kCpuRounds * std::chrono::duration<double>(kCpuWindow).count());
    state.counters["wakeups_per_s"] = median(sessionWakeups);
    state.counters["bare_reader_wakeups_per_s"] = median(bareWakeups);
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
        cpuFigures(family, state);
#endif
    }
}
BENCHMARK(InstrumentPath)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);


}  // namespace
