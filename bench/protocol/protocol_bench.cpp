// Acquisition-path throughput of the codec: a recorded stream of sample
// frames, fed in 16 KiB chunks (the largest single read of the serial port)
// through FrameDecoder::feed, each frame then decoded by decodeSamples.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <vector>

#include "frames/frame_encoders.h"
#include "protocol/framing.h"
#include "protocol/responses.h"

namespace {

using namespace tamrel::rx7200;

// Measures how fast a byte stream is cut into frames and decoded, for plain and for electrical
// sample frames. recording() encodes all frames into one buffer before timing starts;
// feedAndDecode() then sends that buffer through a single FrameDecoder again and again, decoding
// each frame it gives back. The decoder outlives the chunks because their edges can fall inside a
// frame, whose rest comes with the next chunk.
constexpr std::size_t kChunk = 16384;
constexpr std::size_t kFramesInRecording = 8192;

// Frames as a 24-bit converter delivers them at full rate: a slow ramp with
// noise, consecutive sequence numbers and a millisecond timer.
std::vector<std::uint8_t> recording(bool electrical)
{
    std::vector<std::uint8_t> stream;
    std::uint32_t noise = 12345;
    for (std::size_t n = 0; n < kFramesInRecording; ++n) {
        SampleFrame f;
        f.electrical = electrical;
        f.sequence = static_cast<std::uint16_t>(n);
        f.deviceMillis = static_cast<std::uint32_t>(n * 26 / 33);
        const std::size_t count = electrical ? kElectricalSamplesPerFrame : kSamplesPerFrame;
        f.header = frames::sampleHeader(static_cast<std::uint8_t>(count));
        for (std::size_t i = 0; i < count; ++i) {
            noise = noise * 1103515245u + 12345u;
            // The ramp starts at -4194304 and rises by one a sample; the top byte of the generator
            // adds 0 to 255, so codes stay inside the signed 24-bit range.
            const auto code = static_cast<std::int32_t>((n * count + i) % 8388608) - 4194304 +
                              static_cast<std::int32_t>(noise >> 24);
            f.samples[i] = code;
            if (electrical)
                f.electricalValues[i] = code / 4;
        }
        if (electrical) {
            f.validMask = 0x7FFF;
            f.tableId = 9;
        }
        const auto bytes = frames::encodeSamples(f, electrical ? 1 : 0);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    return stream;
}

void feedAndDecode(benchmark::State &state, bool electrical)
{
    const std::vector<std::uint8_t> stream = recording(electrical);
    const std::span<const std::uint8_t> bytes(stream);
    FrameDecoder decoder;
    std::int64_t frameCount = 0;
    std::int64_t sum = 0;
    for (auto _ : state) {
        for (std::size_t pos = 0; pos < bytes.size(); pos += kChunk) {
            // The last chunk holds only what is left of the stream, so subspan() never reaches
            // past its end.
            for (const Frame &frame : decoder.feed(bytes.subspan(pos, std::min(kChunk, bytes.size() - pos)))) {
                const SampleFrame s = decodeSamples(frame);
                // Using a value from each decoded frame keeps the compiler from dropping the work.
                // The index needs a frame of at least one sample.
                sum += s.samples[s.count - 1] + s.sequence;
                ++frameCount;
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    // kIsRate divides by the elapsed time, so frameCount runs on over all iterations and is not
    // reset between them.
    state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frameCount),
                                                             benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(stream.size()));
}

void BM_FeedAndDecodeSamples(benchmark::State &state)
{
    feedAndDecode(state, false);
}

void BM_FeedAndDecodeElectricalSamples(benchmark::State &state)
{
    feedAndDecode(state, true);
}

BENCHMARK(BM_FeedAndDecodeSamples);
BENCHMARK(BM_FeedAndDecodeElectricalSamples);

}  // namespace
