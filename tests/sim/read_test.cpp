/*
 * Checks the sample blocks that read() delivers: how many samples are due, how they are indexed
 * and what signal they carry. Most tests replace real time with a manual clock, start the
 * simulator, advance the clock and compare the blocks with values worked out from rate and elapsed
 * time. Samples are computed from their index since start(), so consecutive blocks join without a
 * jump. Channels with a scale deliver integer codes, other analog types deliver doubles. The last
 * test runs on the real clock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "sim_test_support.h"

namespace tamrel::test {
namespace {

// Every simulated block looks alike apart from its samples.
void expectSimulatedBlock(const SampleBlock &b, std::uint64_t firstIndex, std::size_t size)
{
    // Names the channel in a failure message, which matters where one test checks several blocks.
    SCOPED_TRACE(b.channelId);
    EXPECT_EQ(b.firstIndex, firstIndex);
    EXPECT_EQ(b.size(), size);
    EXPECT_EQ(b.flags, kSampleSimulated);
    EXPECT_FALSE(b.timeAnchor);
    EXPECT_FALSE(b.samplePeriod);
    EXPECT_FALSE(b.deviceCounter);
    EXPECT_EQ(b.companion, nullptr);
}

TEST(SimulatorRead, ReturnsAtOnceWithoutSleepingWhileStopped)
{
    ManualClockSimulator sim(SimulationScenario::MultiType);
    sim.advance(1s);
    EXPECT_TRUE(sim.read().empty());
    EXPECT_EQ(sim.pauses(), 0);

    sim.start();
    sim.advance(1s);
    EXPECT_FALSE(sim.read().empty());
    // A read while running pauses once and a read while stopped not at all, so the count stays at
    // 1 through the stopped read below.
    EXPECT_EQ(sim.pauses(), 1);

    sim.stop();
    sim.advance(1s);
    EXPECT_TRUE(sim.read().empty());
    EXPECT_EQ(sim.pauses(), 1);
}

TEST(SimulatorRead, BridgeChannelDeliversWhatTheClockHasMadeDue)
{
    ManualClockSimulator sim(SimulationScenario::Bridge);
    sim.start();
    sim.advance(100ms);
    BlockList blocks = sim.read();
    ASSERT_EQ(blocks.size(), 1u);
    const SampleBlock &first = *blocks[0];
    EXPECT_EQ(first.channelId, kBridgeId);
    // 100 ms at 4800 Hz make 480 samples, and the next block therefore starts at index 480.
    expectSimulatedBlock(first, 0, 480);
    EXPECT_EQ(first.sampleRate.numerator, 4800u);
    EXPECT_EQ(first.sampleRate.denominator, 1u);
    ASSERT_GE(ints(first).size(), 3u);
    // At time 0 both sines are 0, which leaves 35 N, or 35000 codes of 0.001 N.
    EXPECT_EQ(ints(first)[0], 35000);
    // After 1/4800 s the sines add 0.00325 and 0.0035 N, giving 35006.75 and thus 35007. One
    // sample later the sum lies a hair below 35013.5, so it rounds down to 35013.
    EXPECT_EQ(ints(first)[1], 35007);
    EXPECT_EQ(ints(first)[2], 35013);

    // Calls do not make samples due, time does.
    EXPECT_TRUE(sim.read().empty());

    sim.advance(50ms);
    blocks = sim.read();
    ASSERT_EQ(blocks.size(), 1u);
    expectSimulatedBlock(*blocks[0], 480, 240);
    // The signal continues from the sample index, not from the block.
    const double t = 480.0 / 4800.0;
    // Sample 480 is at 0.1 s, and the expected code comes from the signal formula at that time. A
    // signal restarted with each block would give 35000 again.
    EXPECT_EQ(ints(*blocks[0])[0], std::lround((12 * std::sin(1.3 * t) + 35 + 1.2 * std::sin(14 * t)) / 0.001));
}

TEST(SimulatorRead, CatchesUpInBlocksOf4096WithoutSkipping)
{
    ManualClockSimulator sim(SimulationScenario::Bridge);
    sim.start();
    sim.advance(2s);  // 9600 samples due at 4800 Hz
    // The 9600 samples are split into 4096 + 4096 + 1408. The clock stands still between the
    // reads, so the later blocks are backlog, and each read hands out at most one block per
    // channel.
    const std::vector<std::pair<std::uint64_t, std::size_t>> expected{{0, 4096}, {4096, 4096}, {8192, 1408}};
    for (const auto &[firstIndex, size] : expected) {
        const BlockList blocks = sim.read();
        ASSERT_EQ(blocks.size(), 1u);
        expectSimulatedBlock(*blocks[0], firstIndex, size);
    }
    EXPECT_TRUE(sim.read().empty());
}

TEST(SimulatorRead, StartAgainCountsFromZero)
{
    ManualClockSimulator sim(SimulationScenario::Bridge);
    sim.start();
    sim.advance(100ms);
    ASSERT_EQ(sim.read().size(), 1u);
    // Starting again without a stop in between is allowed. It resets both the sample index and the
    // time origin: 50 ms give 240 samples from index 0, and the earlier 100 ms no longer count.
    sim.start();
    sim.advance(50ms);
    const BlockList blocks = sim.read();
    ASSERT_EQ(blocks.size(), 1u);
    expectSimulatedBlock(*blocks[0], 0, 240);
    EXPECT_EQ(ints(*blocks[0])[0], 35000);
}

TEST(SimulatorRead, PacesEachChannelAtItsConfiguredRate)
{
    struct Case {
        SampleRate rate;
        std::size_t samplesIn100ms;
    };
    // 9600/4 is 2400 Hz and gives 240 samples in 100 ms. The block must still report 9600 and 4,
    // the fraction as configured.
    for (const Case &k : {Case{{600, 1}, 60}, Case{{9600, 4}, 240}, Case{{1200, 1}, 120}}) {
        SCOPED_TRACE(k.rate.numerator);
        ManualClockSimulator sim(SimulationScenario::Bridge);
        sim.configure(kBridgeId, {k.rate, 32, false});
        sim.start();
        sim.advance(100ms);
        const BlockList blocks = sim.read();
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0]->size(), k.samplesIn100ms);
        EXPECT_EQ(blocks[0]->sampleRate.numerator, k.rate.numerator);
        EXPECT_EQ(blocks[0]->sampleRate.denominator, k.rate.denominator);
    }
}

TEST(SimulatorRead, BridgeCodesScaleBackToTheSimulatedForce)
{
    struct Case {
        const char *label;
        std::optional<BridgeSensorSettings> nameplate;
        std::int32_t firstCode;
    };
    // With 2 mV/V at gain 32, 500 N correspond to 0.002 * 32 * 2^23 = 536870.9 codes, so 35 N give
    // 37581. A 1 N sensor has the same codes for 1 N, and 35 times that is 18790482. A negative
    // sensitivity flips the sign of the code and of the scale.
    const std::vector<Case> cases{
        {"default scale", std::nullopt, 35000},
        {"nameplate 2 mV/V, 500 N at gain 32", BridgeSensorSettings{4, 2.0, 500.0, true}, 37581},
        {"compression sensor", BridgeSensorSettings{4, -2.0, 500.0, true}, -37581},
        // 35 N on a 1 N sensor: far beyond the converter's 2^23, still 35 N.
        {"overloaded 1 N sensor", BridgeSensorSettings{4, 2.0, 1.0, true}, 18790482},
        {"overloaded compression sensor", BridgeSensorSettings{4, -2.0, 1.0, true}, -18790482},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        ManualClockSimulator sim(SimulationScenario::Bridge);
        if (k.nameplate)
            sim.configureSensor(kBridgeId, *k.nameplate, std::nullopt);
        // The scale is taken from the channel, as a consumer would do, so the test checks that
        // codes and scale fit together and not just the codes.
        const double gain = sim.channels()[0].scale.gain;
        sim.start();
        sim.advance(800ms);  // 3840 samples: more than a full slow cycle of 14 rad/s
        const BlockList blocks = sim.read();
        ASSERT_EQ(blocks.size(), 1u);
        const auto &codes = ints(*blocks[0]);
        ASSERT_EQ(codes.size(), 3840u);
        EXPECT_EQ(codes[0], k.firstCode);
        for (std::int32_t code : codes) {
            const double force = code * gain;
            // The force swings by at most 12 + 1.2 N around 35 N, hence 21.8 to 48.2. One code of
            // slack covers the rounding, and the absolute value is needed because a compression
            // sensor has a negative scale.
            ASSERT_GE(force, 21.8 - std::fabs(gain));
            ASSERT_LE(force, 48.2 + std::fabs(gain));
        }
    }
}

TEST(SimulatorRead, BridgeCodesSaturateOnlyWhereInt32Ends)
{
    // A 0.001 N sensor at 100 mV/V would need codes near 10^12.
    struct Case {
        double sensitivity;
        std::int32_t code;
    };
    // 0.001 N correspond to 0.1 * 32 * 2^23, about 26.8 million codes, and 35 N to some 9.4 *
    // 10^11. That is far outside 32 bits, so the code must stop at the limit of its sign and not
    // wrap around.
    for (const Case &k : {Case{100.0, std::numeric_limits<std::int32_t>::max()},
                          Case{-100.0, std::numeric_limits<std::int32_t>::min()}}) {
        SCOPED_TRACE(k.sensitivity);
        ManualClockSimulator sim(SimulationScenario::Bridge);
        sim.configureSensor(kBridgeId, {4, k.sensitivity, 0.001, true}, std::nullopt);
        sim.start();
        sim.advance(10ms);
        const BlockList blocks = sim.read();
        ASSERT_EQ(blocks.size(), 1u);
        for (std::int32_t code : ints(*blocks[0]))
            ASSERT_EQ(code, k.code);
    }
}

TEST(SimulatorRead, MultiTypeDeliversEveryChannelInOrder)
{
    ManualClockSimulator sim(SimulationScenario::MultiType);
    sim.start();
    sim.advance(50ms);
    const BlockList blocks = sim.read();
    const std::vector<std::string> order{kBridgeId, ai(1), ai(2), ai(3), ai(4), ai(5), ai(6), di(1), di(2)};
    ASSERT_EQ(blocks.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        EXPECT_EQ(blocks[i]->channelId, order[i]);

    // In the same 50 ms each converter delivers its own number of samples: 240 at 4800 Hz, 640 at
    // 12800 Hz and 50 at 1000 Hz.
    expectSimulatedBlock(*blocks[0], 0, 240);
    EXPECT_EQ(ints(*blocks[0])[0], 35000);
    // The default IEPE signal and the bridge force are phase-shifted by the
    // channel's position in the list.
    const std::vector<double> iepeFirst{0.504883, 0.545578, 0.084672, -0.454081};
    for (int n = 1; n <= 4; ++n) {
        expectSimulatedBlock(*blocks[n], 0, 640);
        EXPECT_NEAR(doubles(*blocks[n])[0], iepeFirst[n - 1], 1e-6) << n;
    }
    expectSimulatedBlock(*blocks[5], 0, 640);
    EXPECT_EQ(ints(*blocks[5])[0], 42182);
    expectSimulatedBlock(*blocks[6], 0, 640);
    EXPECT_EQ(ints(*blocks[6])[0], 36693);
    for (std::size_t i : {7u, 8u}) {
        expectSimulatedBlock(*blocks[i], 0, 50);
        // 50 samples are less than the shortest half period of 125, so both digital inputs are
        // still low.
        EXPECT_EQ(ints(*blocks[i]), std::vector<std::int32_t>(50, 0));
    }
}

TEST(SimulatorRead, DigitalInputsAreSquareWavesStartingLow)
{
    ManualClockSimulator sim(SimulationScenario::MultiType);
    sim.start();
    sim.advance(1s);
    const BlockList blocks = sim.read();
    struct Case {
        std::string id;
        int samplesPerHalfPeriod;  // at 1000 Hz
    };
    for (const Case &k : {Case{di(1), 250}, Case{di(2), 125}}) {
        SCOPED_TRACE(k.id);
        const SampleBlock *block = blockOf(blocks, k.id);
        ASSERT_NE(block, nullptr);
        std::vector<std::int32_t> expected(1000);
        // Integer division numbers the half periods: for DI1, samples 0 to 249 give 0 and 250 to
        // 499 give 1. That makes a full period of 500 ms for DI1 and 250 ms for DI2.
        for (int i = 0; i < 1000; ++i)
            expected[i] = (i / k.samplesPerHalfPeriod) % 2;
        EXPECT_EQ(ints(*block), expected);
    }
}

TEST(SimulatorRead, EngineeringInputsCarryA1HzSineAroundTheirOffset)
{
    struct Case {
        int n;
        MeasurementType type;
        double offset;
        double amplitude;
    };
    // Offset and amplitude span the range of each type: 12 plus or minus 8 is 4 to 20 for current,
    // and 50 plus or minus 45 is 5 to 95 for percent.
    const std::vector<Case> cases{
        {4, MeasurementType::Charge, 0.0, 50.0},
        {5, MeasurementType::Current, 12.0, 8.0},
        {6, MeasurementType::Percent, 50.0, 45.0},
    };
    ManualClockSimulator sim(SimulationScenario::MultiType);
    for (const Case &k : cases)
        sim.configureMeasurementType(ai(k.n), k.type, std::nullopt);
    sim.start();
    // Long enough to include the peak at sample 3200, yet below the 4096 samples a block can hold.
    sim.advance(300ms);  // 3840 samples at 12800 Hz
    const BlockList blocks = sim.read();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.n);
        const SampleBlock *block = blockOf(blocks, ai(k.n));
        ASSERT_NE(block, nullptr);
        const auto &values = doubles(*block);
        ASSERT_EQ(values.size(), 3840u);
        EXPECT_NEAR(values[0], k.offset, 1e-12);
        EXPECT_NEAR(values[3200], k.offset + k.amplitude, 1e-9);  // t = 0.25 s
        // Checking every 97th sample spreads the points over the block without testing all 3840.
        for (std::size_t i = 0; i < values.size(); i += 97) {
            const double t = static_cast<double>(i) / 12800.0;
            EXPECT_NEAR(values[i], std::sin(2 * std::numbers::pi * t) * k.amplitude + k.offset, 1e-9);
        }
    }
}

TEST(SimulatorRead, VoltageInputsCarryTheSetLevelFromTheNextBlockOn)
{
    ManualClockSimulator sim(SimulationScenario::MultiType);
    sim.configureMeasurementType(ai(1), MeasurementType::Voltage, std::nullopt);
    sim.start();
    sim.advance(10ms);
    BlockList blocks = sim.read();
    ASSERT_NE(blockOf(blocks, ai(1)), nullptr);
    EXPECT_EQ(doubles(*blockOf(blocks, ai(1))), std::vector<double>(128, 0.0));

    // The level is changed during acquisition, without stop or restart. The next block continues
    // at index 128 and carries the new level from its first sample to its last.
    sim.setVoltage(ai(1), -2.5);
    sim.advance(10ms);
    blocks = sim.read();
    ASSERT_NE(blockOf(blocks, ai(1)), nullptr);
    expectSimulatedBlock(*blockOf(blocks, ai(1)), 128, 128);
    EXPECT_EQ(doubles(*blockOf(blocks, ai(1))), std::vector<double>(128, -2.5));
}

TEST(SimulatorRead, IepeVibrationReplacesTheDefaultSignal)
{
    struct Case {
        double rms;
        double frequencyHz;
    };
    // 6399 Hz is just below half the sample rate of 12800 Hz, the highest frequency it can
    // represent. An RMS of 0 is a set value too and must give silence, not the default signal.
    for (const Case &k : {Case{0.25, 50.0}, Case{7.0, 6399.0}, Case{0.0, 1.0}}) {
        SCOPED_TRACE(k.rms);
        ManualClockSimulator sim(SimulationScenario::MultiType);
        sim.setIepeRms(ai(2), k.rms, k.frequencyHz);
        sim.start();
        sim.advance(100ms);
        const BlockList blocks = sim.read();
        const SampleBlock *block = blockOf(blocks, ai(2));
        ASSERT_NE(block, nullptr);
        const auto &values = doubles(*block);
        ASSERT_EQ(values.size(), 1280u);
        for (std::size_t i = 0; i < values.size(); ++i) {
            const double t = static_cast<double>(i) / 12800.0;
            // A sine's peak is its RMS times the square root of 2, so 0.25 RMS swings to about
            // 0.354.
            ASSERT_NEAR(values[i], k.rms * std::numbers::sqrt2 * std::sin(2 * std::numbers::pi * k.frequencyHz * t),
                        1e-9)
                << i;
        }
        // The neighbours keep the default signal.
        EXPECT_NEAR(doubles(*blockOf(blocks, ai(3)))[0], 0.084672, 1e-6);
    }
}

TEST(SimulatorRead, RealClockPacesReadBySleeping)
{
    // The public constructor sleeps 10 ms in read(), so at 4800 Hz at least
    // 48 samples are due by the time it looks at the clock.
    Simulator sim(SimulationScenario::Bridge);
    EXPECT_TRUE(sim.read().empty());
    sim.start();
    const BlockList blocks = sim.read();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0]->firstIndex, 0u);
    EXPECT_GE(blocks[0]->size(), 48u);
    // A slow machine may sleep far longer than 10 ms. The count then grows, but the block limit
    // still bounds it, so the test does not depend on exact timing.
    EXPECT_LE(blocks[0]->size(), 4096u);
    EXPECT_EQ(ints(*blocks[0])[0], 35000);
}

}  // namespace
}  // namespace tamrel::test
