// At high rates the reader does not wake for every USB packet: a read that
// brought less than a frame waits a moment and reads the rest in one go. At
// rates where frames are far apart it never waits, so a frame is not held up.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rig.h"

namespace tamrel::testing {
namespace {

// Once armed, serves a recording of the instrument's stream as a terminal
// would: in 64-byte packets that arrive at the stream's pace on the manual
// clock, a read taking every packet that has arrived, or waiting for the next
// one when none has. Before, everything goes to the emulator.
class PacketTransport : public rx7200::Transport {
public:
    PacketTransport(std::unique_ptr<rx7200::Transport> wrapped, std::shared_ptr<ManualClock> manual)
        : inner(std::move(wrapped)), clock(std::move(manual))
    {
    }

    void write(std::span<const std::uint8_t> bytes) override { inner->write(bytes); }
    std::vector<std::uint8_t> read() override
    {
        if (served == recording.size())
            return inner->read();
        ++reads;
        const auto now = clock->now();
        std::size_t until = served;
        while (until < recording.size() && arrival(until) <= now)
            until = std::min(recording.size(), until + kPacket);
        if (until == served) {  // nothing yet: the read waits for the next packet
            clock->advance(arrival(served) - now);
            until = std::min(recording.size(), served + kPacket);
        }
        std::vector<std::uint8_t> bytes(recording.begin() + static_cast<std::ptrdiff_t>(served),
                                        recording.begin() + static_cast<std::ptrdiff_t>(until));
        served = until;
        return bytes;
    }

    // Records `frames` frames; they start arriving now, one every `interval`.
    void record(emulator::Instrument &instrument, std::size_t frames, std::chrono::nanoseconds interval)
    {
        instrument.emitFrames(frames);
        const std::size_t want = frames * rx7200::kSamplesLength;
        for (int n = 0; n < 100000 && recording.size() < want; ++n) {
            const std::vector<std::uint8_t> bytes = inner->read();
            recording.insert(recording.end(), bytes.begin(), bytes.end());
        }
        start = clock->now();
        perFrame = interval;
    }
    bool replaying() const { return served < recording.size(); }
    int readsWhileReplaying() const { return reads; }

private:
    static constexpr std::size_t kPacket = 64;

    // When the packet holding byte `at` has arrived: once its frame's last
    // packet would have, at the latest.
    rx7200::HostClock::TimePoint arrival(std::size_t at) const
    {
        const std::size_t end = std::min(recording.size(), (at / kPacket + 1) * kPacket);
        const auto frames = static_cast<double>(end) / static_cast<double>(rx7200::kSamplesLength);
        return start + std::chrono::duration_cast<std::chrono::nanoseconds>(perFrame * frames);
    }

    std::unique_ptr<rx7200::Transport> inner;
    std::shared_ptr<ManualClock> clock;
    std::vector<std::uint8_t> recording;
    std::size_t served = 0;
    int reads = 0;
    rx7200::HostClock::TimePoint start{};
    std::chrono::nanoseconds perFrame{0};
};

TEST(ReadBatching, PartialFramesWaitForTheirRestOnlyAtHighRates)
{
    struct Case {
        const char *name;
        emulator::Config config;
        std::uint32_t rateMilliHz;
        std::size_t samplesPerFrame;
        bool batched;
    };
    const auto at = [](emulator::Config c, std::uint32_t milliHz) {
        c.status.rateMilliHz = milliHz;
        return c;
    };
    const Case cases[] = {
        {"raw codes at 38400 Hz", at(emulator::Config::firmware(0, 14, 5), 38400000), 38400000,
         rx7200::kSamplesPerFrame, true},
        {"electrical frames at 38400 Hz", at(emulator::Config::firmware(1, 0, 2), 38400000), 38400000,
         rx7200::kElectricalSamplesPerFrame, true},
        {"raw codes at 4800 Hz", at(emulator::Config::firmware(0, 14, 5), 4800000), 4800000,
         rx7200::kSamplesPerFrame, false},
    };
    constexpr std::size_t kFrames = 400;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto instrument = std::make_shared<emulator::Instrument>(c.config);
        auto clock = std::make_shared<ManualClock>();
        auto packets = std::make_unique<PacketTransport>(emulator::connect(instrument), clock);
        PacketTransport &tap = *packets;
        rx7200::Source source(std::move(packets), {"/dev/ttyACM0", "RX7200-00A1"}, false, clock);
        const std::string primary = source.channels().front().id;
        source.start();
        const auto interval = std::chrono::nanoseconds(static_cast<std::int64_t>(
            1e12 * static_cast<double>(c.samplesPerFrame) / static_cast<double>(c.rateMilliHz)));
        tap.record(*instrument, kFrames, interval);
        const auto slept0 = clock->sleptInTotal();

        BlockList blocks;
        std::size_t samples = 0;
        std::uint64_t nextIndex = 0;
        bool inOrder = true;
        for (int reads = 0; reads < 100000 && tap.replaying(); ++reads) {
            source.readInto(blocks);
            for (const auto &block : blocks) {
                if (block->channelId != primary)
                    continue;
                inOrder = inOrder && block->firstIndex == nextIndex;
                nextIndex = block->firstIndex + block->size();
                samples += block->size();
            }
        }
        EXPECT_EQ(samples, kFrames * c.samplesPerFrame);
        EXPECT_TRUE(inOrder);
        // A reader that wakes for every packet reads 140 / 64 = 2.2 times a
        // frame; one that waits 1 ms after a partial frame gathers 1.2 raw
        // frames (1.5 reads a frame) or 2.6 electrical ones (0.7).
        const double readsPerFrame = static_cast<double>(tap.readsWhileReplaying()) / static_cast<double>(kFrames);
        if (c.batched) {
            EXPECT_LT(readsPerFrame, 1.6);
        } else {
            EXPECT_GT(readsPerFrame, 2.0);
            EXPECT_EQ(clock->sleptInTotal(), slept0);
        }
        source.stop();
    }
}

}  // namespace
}  // namespace tamrel::testing
