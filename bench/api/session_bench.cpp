// Session throughput as a caller gets it, and the cost of an idle simulator
// session.
//
//   DeliveredThroughput/<block>/<read>/<timed>: the source hands out blocks of
//   <block> samples only while the ring has room for them (back-pressure),
//   and the caller drains the ring with tamrel_daq_read() in calls of up to
//   <read> samples. With <timed> 1 the blocks are timed as the instrument's
//   are (an anchor and a sample period), otherwise by the rate alone. No
//   sample can be dropped, and a drop fails the benchmark: items_per_second
//   is the highest rate a caller sustains without a drop, from the source
//   through conversion and the ring to the caller.
//   PacedThroughput/<samples per s>/<block>: the source delivers on a clock
//   at that rate; dropped says whether the caller kept up, delivered_per_s
//   what it got.
//   In both, read_wait_max_us and read_wait_p99_us are the longest and the
//   99th-percentile time one tamrel_daq_read() call took: large values show a
//   caller kept waiting while the reader thread converts a batch under the
//   data lock.
//   IdleSimulatorSession: process CPU time per second of a paced simulator
//   session at 4800 Hz whose samples are drained ten times a second.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/session.h"
#include "core/data_source.h"
#include "core/scale.h"
#include "tamrel_daq.h"

namespace {

using namespace tamrel;
using Clock = std::chrono::steady_clock;

std::shared_ptr<SampleBlock> makeBlock(const std::string &channelId, SampleRate rate, std::size_t size,
                                             std::uint64_t firstIndex)
{
    auto b = std::make_shared<SampleBlock>();
    b->channelId = channelId;
    b->sampleRate = rate;
    b->firstIndex = firstIndex;
    std::vector<std::int32_t> codes(size);
    for (std::size_t i = 0; i < size; ++i)
        codes[i] = static_cast<std::int32_t>((i * 7919) % 1000000) - 500000;
    b->samples = std::move(codes);
    return b;
}

// Hands out the same immutable block again and again (so the source costs
// almost nothing and allocates nothing), as far as pace() allows. A
// device-timed source hands out 4096 samples' worth of blocks a read, as the
// instrument's source hands out the frames of one serial read.
class BenchSource : public DataSource {
public:
    explicit BenchSource(std::size_t blockSize, bool deviceTimed = false)
        : size(blockSize), batch(deviceTimed ? std::max<std::size_t>(1, 4096 / blockSize) : 1)
    {
        channel.id = "bench/ch1";
        channel.settings = InputSettings{SampleRate{38400, 1}, 32, true};
        channel.supportedRates = {SampleRate{38400, 1}};
        channel.sensor.valid = true;
        channel.sensor.nameplate = {4, 2.0, 500.0, true};
        auto made = makeBlock(channel.id, channel.settings.sampleRate, size, 0);
        if (deviceTimed) {
            made->timeAnchor = 0.25;
            made->samplePeriod = 1.0 / 38400.0;
        }
        block = std::move(made);
    }
    std::vector<ChannelDescriptor> channels() const override { return {channel}; }
    void configure(const std::string &, const InputSettings &) override {}
    void start() override { started = Clock::now(); }
    void stop() override {}
    void readInto(BlockList &blocks) override
    {
        if (batch == 1) {
            blocks = read();
            return;
        }
        blocks.clear();
        for (std::size_t k = 0; k < batch && mayDeliver(produced + size); ++k) {
            produced += size;
            blocks.push_back(block);
        }
    }
    BlockList read() override
    {
        if (!mayDeliver(produced + size))
            return {};
        produced += size;
        return BlockList{block};
    }

    // The caller has taken n more samples.
    void consumed(std::uint64_t n)
    {
        taken.fetch_add(n, std::memory_order_release);
        roomMade.notify_one();
    }

protected:
    // Whether the samples up to total may be handed out now; may wait a little,
    // never long, so that a stop is not held up.
    virtual bool mayDeliver(std::uint64_t total) = 0;

    const std::size_t size;
    const std::size_t batch;
    std::uint64_t produced = 0;
    Clock::time_point started;
    std::atomic<std::uint64_t> taken{0};
    std::mutex waitMutex;
    std::condition_variable roomMade;

private:
    ChannelDescriptor channel;
    std::shared_ptr<const SampleBlock> block;
};

// Delivers only while everything handed out and not yet read fits the ring.
class BackPressuredSource final : public BenchSource {
public:
    using BenchSource::BenchSource;

private:
    bool mayDeliver(std::uint64_t total) override
    {
        const auto fits = [&] { return total - taken.load(std::memory_order_acquire) <= api::kSampleQueueCapacity; };
        std::unique_lock lock(waitMutex);
        return roomMade.wait_for(lock, std::chrono::milliseconds(1), fits);
    }
};

// Delivers at a fixed rate from the start, whether or not the caller keeps up.
class PacedSource final : public BenchSource {
public:
    PacedSource(std::size_t blockSize, double samplesPerSecond) : BenchSource(blockSize), rate(samplesPerSecond) {}

private:
    bool mayDeliver(std::uint64_t total) override
    {
        const auto due = started + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(static_cast<double>(total) / rate));
        const auto limit = Clock::now() + std::chrono::milliseconds(1);
        while (Clock::now() < due) {
            if (Clock::now() >= limit)
                return false;
            std::this_thread::yield();
        }
        return true;
    }

    double rate;
};

// Drains h in calls of up to readSize samples for as long as state runs,
// timing every call; reports what was delivered, dropped and waited.
void drain(benchmark::State &state, TamrelDaqHandle h, BenchSource &source, std::size_t readSize)
{
    std::vector<TamrelDaqSample> buffer(readSize);
    std::vector<double> waits;
    waits.reserve(1 << 20);
    std::uint64_t delivered = 0;
    tamrel_daq_start(h);
    for (auto _ : state) {
        uint32_t count = 0;
        const auto before = Clock::now();
        tamrel_daq_read(h, buffer.data(), static_cast<uint32_t>(buffer.size()), &count, 100);
        const auto after = Clock::now();
        if (waits.size() < waits.capacity())
            waits.push_back(std::chrono::duration<double, std::micro>(after - before).count());
        delivered += count;
        source.consumed(count);
        benchmark::DoNotOptimize(buffer.data());
    }
    tamrel_daq_stop(h);
    TamrelDaqStats stats{};
    tamrel_daq_get_stats(h, &stats);

    std::sort(waits.begin(), waits.end());
    state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
    state.counters["delivered_per_s"] =
        benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
    state.counters["dropped"] = static_cast<double>(stats.samples_dropped);
    if (!waits.empty()) {
        state.counters["read_wait_max_us"] = waits.back();
        state.counters["read_wait_p99_us"] = waits[waits.size() * 99 / 100];
    }
}

void DeliveredThroughput(benchmark::State &state)
{
    auto owned = std::make_unique<BackPressuredSource>(static_cast<std::size_t>(state.range(0)), state.range(2) != 0);
    BenchSource &source = *owned;
    TamrelDaqHandle h = api::createSession(std::move(owned), "bench://back-pressured").release();
    drain(state, h, source, static_cast<std::size_t>(state.range(1)));
    TamrelDaqStats stats{};
    tamrel_daq_get_stats(h, &stats);
    tamrel_daq_close(h);
    if (stats.samples_dropped != 0)
        state.SkipWithError("samples were dropped although the source waits for room");
}
// Source block, caller read: small and large, and many small reads behind
// large blocks; the instrument's frames of 32 and 15 samples, device-timed.
BENCHMARK(DeliveredThroughput)
    ->Args({64, 256, 0})
    ->Args({4096, 4096, 0})
    ->Args({65536, 65536, 0})
    ->Args({65536, 256, 0})
    ->Args({32, 4096, 1})
    ->Args({15, 4096, 1})
    ->UseRealTime()
    ->MinTime(2.0);

void PacedThroughput(benchmark::State &state)
{
    auto owned = std::make_unique<PacedSource>(static_cast<std::size_t>(state.range(1)),
                                               static_cast<double>(state.range(0)));
    BenchSource &source = *owned;
    TamrelDaqHandle h = api::createSession(std::move(owned), "bench://paced").release();
    drain(state, h, source, 65536);
    tamrel_daq_close(h);
}
// 10 M samples/s, the goal, in small and in large blocks.
BENCHMARK(PacedThroughput)->Args({10000000, 256})->Args({10000000, 16384})->UseRealTime()->MinTime(2.0);

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void IdleSimulatorSession(benchmark::State &state)
{
    for (auto _ : state) {
        TamrelDaqHandle h = nullptr;
        tamrel_daq_open_simulator(&h);
        tamrel_daq_start(h);
        std::vector<TamrelDaqSample> buffer(4096);
        const double cpuBefore = processCpuSeconds();
        const auto wallBefore = Clock::now();
        std::uint64_t delivered = 0;
        while (Clock::now() - wallBefore < std::chrono::seconds(5)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            uint32_t count = 0;
            tamrel_daq_read(h, buffer.data(), static_cast<uint32_t>(buffer.size()), &count, 0);
            delivered += count;
        }
        const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
        const double cpu = processCpuSeconds() - cpuBefore;
        tamrel_daq_close(h);
        state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / wall;
        state.counters["samples_per_s"] = static_cast<double>(delivered) / wall;
    }
}
BENCHMARK(IdleSimulatorSession)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
