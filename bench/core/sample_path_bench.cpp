// The reader thread's work for one raw sample: raw value, scale input,
// engineering value, range check and time stamp. Reported as samples per
// second, with the number of heap allocations per sample beside it.
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "allocation_counter.h"
#include "core/model.h"
#include "core/scale.h"

namespace tamrel {
namespace {

constexpr std::size_t kBlockSize = 4096;

// Codes of a loaded bridge over most of the converter's range: either in an
// order no branch predictor can learn (the worst case for the table search) or
// as a slow triangle wave, closer to a real load signal.
std::vector<std::int32_t> codes(bool smooth)
{
    std::vector<std::int32_t> v(kBlockSize);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (smooth) {
            const auto phase = static_cast<std::int32_t>(i % 2048);
            v[i] = (phase < 1024 ? phase : 2048 - phase) * 15000 - 7'680'000;
        } else {
            state = state * 1664525u + 1013904223u;
            v[i] = static_cast<std::int32_t>(state >> 8) - (1 << 23);
        }
    }
    return v;
}

// A block as the instrument delivers it: device-timed, with its electrical companion.
std::shared_ptr<const SampleBlock> instrumentBlock(bool smooth)
{
    auto block = std::make_shared<SampleBlock>();
    block->channelId = "dev/ch1";
    block->firstIndex = 1'000'000;
    block->sampleRate = {38400000, 1000};
    block->samples = codes(smooth);
    block->timeAnchor = 26.04;
    block->samplePeriod = 1.0 / 38400.0;
    auto electrical = std::make_shared<SampleBlock>(*block);
    std::vector<double> nanovolts(kBlockSize);
    const auto &raw = std::get<std::vector<std::int32_t>>(block->samples);
    for (std::size_t i = 0; i < kBlockSize; ++i)
        nanovolts[i] = raw[i] * 1.19;
    electrical->samples = std::move(nanovolts);
    electrical->timeAnchor.reset();
    electrical->samplePeriod.reset();
    block->companion = std::move(electrical);
    return block;
}

SensorProfile loadCell()
{
    SensorProfile profile;
    profile.valid = true;
    profile.nameplate = {4, 2.0, 500.0, true};
    return profile;
}

InputSettings bridgeSettings()
{
    InputSettings settings;
    settings.sampleRate = {38400000, 1000};
    settings.gain = 32;
    settings.wiring = true;
    return settings;
}

ScaleModel elevenPointTable()
{
    std::vector<CalibrationPoint> points;
    for (int i = 0; i <= 10; ++i) {
        const double code = -8000000.0 + 1600000.0 * i;
        points.push_back({code, code * 0.00093 + 0.5 * i * i});
    }
    return loadingScale(std::move(points), "bench-cal");
}

void convertBlocks(benchmark::State &state, const ScaleModel &model)
{
    const std::uint64_t setupBefore = bench::allocationCount();
    const std::shared_ptr<const SampleBlock> block = instrumentBlock(state.range(0) != 0);
    const std::size_t n = block->size();
    const std::uint64_t allocationsBefore = bench::allocationCount();
    for (auto _ : state) {
        double sum = 0.0;
        std::uint32_t outside = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double raw = block->rawAt(i);
            const double input = block->scaleInputAt(i, model);
            const double value = scaledValue(input, model);
            outside += block->outsideScale(input, model) ? 1u : 0u;
            const double seconds = block->secondsAt(i);
            sum += raw + value + seconds;
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(outside);
    }
    const std::uint64_t allocated = bench::allocationCount() - allocationsBefore;
    const auto samples = static_cast<std::int64_t>(state.iterations() * n);
    state.SetItemsProcessed(samples);
    // Building the block allocates; a zero here would mean the counter is not in effect.
    state.counters["allocs_setup"] = static_cast<double>(allocationsBefore - setupBefore);
    state.counters["allocs_per_sample"] =
        samples ? static_cast<double>(allocated) / static_cast<double>(samples) : 0.0;
    state.counters["allocs_total"] = static_cast<double>(allocated);
}

void Nameplate(benchmark::State &state)
{
    convertBlocks(state, bridgeNameplateScale(bridgeSettings(), loadCell()));
}

void LoadingTable11(benchmark::State &state)
{
    convertBlocks(state, elevenPointTable());
}

void ElectricalNameplate(benchmark::State &state)
{
    convertBlocks(state, bridgeElectricalNameplateScale(bridgeSettings(), loadCell(), 5.0));
}

BENCHMARK(Nameplate)->ArgName("smooth")->Arg(0)->Arg(1);
BENCHMARK(LoadingTable11)->ArgName("smooth")->Arg(0)->Arg(1);
BENCHMARK(ElectricalNameplate)->ArgName("smooth")->Arg(0)->Arg(1);

}  // namespace
}  // namespace tamrel
