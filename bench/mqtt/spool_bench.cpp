// Draining a spool file after a long outage: the messages a broker that came
// back takes in order, 16 on their way at a time, as the publisher sends them.
// Small batches (a low sample rate) make the most messages for the file's size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>

#include "mqtt/spool.h"

namespace {

using tamrel::mqtt::Spool;

constexpr std::size_t kMessageBytes = 200;
constexpr std::size_t kInFlight = 16;

void BM_DrainSpoolFile(benchmark::State &state)
{
    const auto messages = static_cast<std::uint64_t>(state.range(0));
    const std::string payload(kMessageBytes, 'x');
    for (auto _ : state) {
        state.PauseTiming();
        const int fd = Spool::openFile(std::filesystem::temp_directory_path().string());
        if (fd < 0) {
            state.SkipWithError("cannot make a spool file");
            return;
        }
        Spool spool({0, messages * kMessageBytes}, fd);
        for (std::uint64_t i = 0; i < messages; ++i)
            spool.push(payload, 1);
        state.ResumeTiming();

        std::deque<std::uint64_t> inFlight;
        std::string text;
        std::uint64_t sequence = 0;
        std::uint64_t samples = 0;
        while (!spool.empty()) {
            while (inFlight.size() < kInFlight && spool.nextUnsent(text, sequence, samples)) {
                spool.markSent(sequence);
                inFlight.push_back(sequence);
            }
            benchmark::DoNotOptimize(spool.acknowledge(inFlight.front()));
            inFlight.pop_front();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages));
}

BENCHMARK(BM_DrainSpoolFile)->ArgName("messages")->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

}  // namespace
