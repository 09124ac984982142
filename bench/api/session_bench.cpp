// Session throughput and the cost of an idle simulator session.
//
//   SessionThroughput: a source that hands out large blocks as fast as the
//   reader asks; samples/s counted from the source through conversion, the
//   ring and tamrel_daq_read() to the caller.
//   IdleSimulatorSession: process CPU time per second of a paced simulator
//   session at 4800 Hz whose samples are drained ten times a second.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "api/session.h"
#include "core/data_source.h"
#include "core/scale.h"
#include "tamrel_daq.h"

namespace {

using namespace tamrel;

// Returns the same immutable block on every read, so the source costs nothing
// and allocates nothing: what is measured is the session.
class BulkSource final : public DataSource {
public:
    explicit BulkSource(std::size_t blockSize)
    {
        channel.id = "bench/ch1";
        channel.settings = InputSettings{SampleRate{38400, 1}, 32, true};
        channel.supportedRates = {SampleRate{38400, 1}};
        channel.sensor.valid = true;
        channel.sensor.nameplate = {4, 2.0, 500.0, true};
        auto b = std::make_shared<SampleBlock>();
        b->channelId = channel.id;
        b->sampleRate = channel.settings.sampleRate;
        std::vector<std::int32_t> codes(blockSize);
        for (std::size_t i = 0; i < blockSize; ++i)
            codes[i] = static_cast<std::int32_t>((i * 7919) % 1000000) - 500000;
        b->samples = std::move(codes);
        block = std::move(b);
    }
    std::vector<ChannelDescriptor> channels() const override { return {channel}; }
    void configure(const std::string &, const InputSettings &) override {}
    void start() override {}
    BlockList read() override { return BlockList{block}; }
    void stop() override {}

private:
    ChannelDescriptor channel;
    std::shared_ptr<const SampleBlock> block;
};

void SessionThroughput(benchmark::State &state)
{
    const auto blockSize = static_cast<std::size_t>(state.range(0));
    TamrelDaqHandle h = api::createSession(std::make_unique<BulkSource>(blockSize), "bench://bulk").release();
    std::vector<TamrelDaqSample> buffer(65536);
    tamrel_daq_start(h);
    std::uint64_t delivered = 0;
    for (auto _ : state) {
        uint32_t count = 0;
        tamrel_daq_read(h, buffer.data(), static_cast<uint32_t>(buffer.size()), &count, 100);
        delivered += count;
        benchmark::DoNotOptimize(buffer.data());
    }
    tamrel_daq_stop(h);
    TamrelDaqStats stats{};
    tamrel_daq_get_stats(h, &stats);
    tamrel_daq_close(h);
    state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
    state.counters["delivered_per_s"] =
        benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
    state.counters["converted_per_s"] =
        benchmark::Counter(static_cast<double>(stats.samples_total), benchmark::Counter::kIsRate);
    state.counters["dropped"] = static_cast<double>(stats.samples_dropped);
}
BENCHMARK(SessionThroughput)->Arg(4096)->Arg(65536)->UseRealTime()->MinTime(2.0);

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
        const auto wallBefore = std::chrono::steady_clock::now();
        std::uint64_t delivered = 0;
        while (std::chrono::steady_clock::now() - wallBefore < std::chrono::seconds(5)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            uint32_t count = 0;
            tamrel_daq_read(h, buffer.data(), static_cast<uint32_t>(buffer.size()), &count, 0);
            delivered += count;
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        const double cpu = processCpuSeconds() - cpuBefore;
        tamrel_daq_close(h);
        state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / wall;
        state.counters["samples_per_s"] = static_cast<double>(delivered) / wall;
    }
}
BENCHMARK(IdleSimulatorSession)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
