// Steady acquisition reads without touching the heap: the frame decoder, the
// receive queue, the sample blocks and the block list are all reused once
// the first reads have sized them, and are sized up front for the largest
// read the serial port gives, so a burst after a stall allocates nothing
// either.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "allocation_count.h"
#include "rig.h"
#include "transport/serial.h"

namespace tamrel::testing {
namespace {

// Serves a recording of the instrument's stream, once armed, in chunks of
// varying size (partial frames included), and from `burstAt` on one chunk
// as large as a serial read gets, as after a stall; everything else goes to
// the emulator. Serving the recording allocates nothing once the caller's
// vector is large enough.
class ReplayTransport : public rx7200::Transport {
public:
    explicit ReplayTransport(std::unique_ptr<rx7200::Transport> wrapped) : inner(std::move(wrapped)) {}

    void write(std::span<const std::uint8_t> bytes) override { inner->write(bytes); }
    std::vector<std::uint8_t> read() override
    {
        std::vector<std::uint8_t> bytes;
        readInto(bytes);
        return bytes;
    }
    void readInto(std::vector<std::uint8_t> &bytes) override
    {
        if (served == recording.size()) {
            inner->readInto(bytes);
            return;
        }
        static constexpr std::array<std::size_t, 6> kChunks{1, 139, 2000, 421, 70, 980};
        std::size_t n = kChunks[chunk++ % kChunks.size()];
        if (served >= burstAt && !burstServed) {
            n = rx7200::kReadChunk;
            burstServed = true;
        }
        n = std::min(n, recording.size() - served);
        bytes.assign(recording.begin() + static_cast<std::ptrdiff_t>(served),
                     recording.begin() + static_cast<std::ptrdiff_t>(served + n));
        served += n;
    }

    // Records `frames` frames the instrument emits on demand; the driver
    // sees them once they have all been recorded.
    void record(emulator::Instrument &instrument, std::size_t frames)
    {
        instrument.emitFrames(frames);
        const std::size_t want = frames * rx7200::kSamplesLength;
        for (int reads = 0; reads < 100000 && recording.size() < want; ++reads) {
            const std::vector<std::uint8_t> bytes = inner->read();
            recording.insert(recording.end(), bytes.begin(), bytes.end());
        }
    }
    bool replaying() const { return served < recording.size(); }

    std::size_t burstAt = 0;

private:
    std::unique_ptr<rx7200::Transport> inner;
    std::vector<std::uint8_t> recording;
    std::size_t served = 0;
    std::size_t chunk = 0;
    bool burstServed = false;
};

TEST(SteadyAcquisition, ReadsWithoutAllocatingOnRawAndElectricalFirmwareThroughABurst)
{
    struct Case {
        const char *name;
        emulator::Config config;
        std::size_t samplesPerFrame;
    };
    const auto at38400 = [](emulator::Config c) {
        c.status.rateMilliHz = 38400000;
        return c;
    };
    const Case cases[] = {
        {"raw codes, 0.14.5", at38400(emulator::Config::firmware(0, 14, 5)), rx7200::kSamplesPerFrame},
        {"electrical frames, 1.0.2", at38400(emulator::Config::firmware(1, 0, 2)),
         rx7200::kElectricalSamplesPerFrame},
    };
    constexpr std::size_t kWarmUpFrames = 300;
    constexpr std::size_t kFrames = 3000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto instrument = std::make_shared<emulator::Instrument>(c.config);
        auto replay = std::make_unique<ReplayTransport>(emulator::connect(instrument));
        ReplayTransport &tap = *replay;
        // The burst comes well after the warm-up, beside the steady reads.
        tap.burstAt = (kWarmUpFrames + kFrames / 2) * rx7200::kSamplesLength;
        rx7200::Source source(std::move(replay), {"/dev/ttyACM0", "RX7200-00A1"}, false,
                              std::make_shared<ManualClock>());
        const std::string primary = source.channels().front().id;
        instrument->setPaced(false);  // frames only when recorded
        source.start();
        tap.record(*instrument, kWarmUpFrames + kFrames);

        // The session's reader keeps one list and empties it after use.
        BlockList blocks;
        std::size_t samples = 0;
        std::uint64_t nextIndex = 0;
        bool inOrder = true;
        const auto readOnce = [&] {
            source.readInto(blocks);
            for (const auto &block : blocks) {
                if (block->channelId != primary)
                    continue;
                inOrder = inOrder && block->firstIndex == nextIndex;
                nextIndex = block->firstIndex + block->size();
                samples += block->size();
            }
            blocks.clear();
        };
        for (int reads = 0; reads < 100000 && samples < kWarmUpFrames * c.samplesPerFrame; ++reads)
            readOnce();
        const std::uint64_t before = allocationCount();
        for (int reads = 0; reads < 100000 && tap.replaying(); ++reads)
            readOnce();
        const std::uint64_t allocated = allocationCount() - before;

        EXPECT_EQ(samples, (kWarmUpFrames + kFrames) * c.samplesPerFrame);
        EXPECT_TRUE(inOrder);
        EXPECT_EQ(allocated, 0u);
        source.stop();
    }
}

}  // namespace
}  // namespace tamrel::testing
