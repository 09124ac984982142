/*
 * Checks the channel list the simulator offers before anything is configured. Each test builds a
 * simulator for a scenario, takes the descriptors from channels() and compares them field by field
 * with written-out values, with shared helpers for the fixed bridge channel and the fields
 * expected to stay unset. The last test changes a returned list and compares the simulator's state
 * before and after. No acquisition is started here, so the values are those a new simulator begins
 * with.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "sim_test_support.h"

namespace tamrel::test {
namespace {

// Numerator and denominator are compared one by one, so an equal fraction such as 9600/2 does not
// pass for 4800/1.
void expectRate(const SampleRate &rate, std::uint64_t numerator, std::uint64_t denominator)
{
    EXPECT_EQ(rate.numerator, numerator);
    EXPECT_EQ(rate.denominator, denominator);
}

// These fields are expected to be unset on every simulated channel checked in full here, whether
// bridge, analog or digital.
void expectNoDriverFields(const ChannelDescriptor &c)
{
    EXPECT_FALSE(c.derived);
    EXPECT_FALSE(c.voltageCompanion);
    EXPECT_FALSE(c.electricalRateIndependent);
    EXPECT_FALSE(c.electricalCalibration);
    EXPECT_FALSE(c.electricalBanksValid);
}

// The one channel the C interface's simulator session measures.
void expectFixedBridgeChannel(const ChannelDescriptor &c)
{
    EXPECT_EQ(c.id, "sim-bridge/ch1");
    EXPECT_EQ(c.name, "AI1");
    EXPECT_EQ(c.deviceId, "sim-bridge");
    EXPECT_EQ(c.deviceName, "RX7200（模拟）");
    EXPECT_EQ(c.converterId, "sim-bridge/adc");
    EXPECT_EQ(c.clockId, "sim-bridge/clock");
    EXPECT_EQ(c.inputKind, InputKind::Bridge);
    expectRate(c.settings.sampleRate, 4800, 1);
    EXPECT_EQ(c.settings.gain, 32);
    EXPECT_FALSE(c.settings.wiring);
    // A failed ASSERT leaves this helper but not the test that called it. It protects the four
    // indexed rates below.
    ASSERT_EQ(c.supportedRates.size(), 4u);
    expectRate(c.supportedRates[0], 600, 1);
    expectRate(c.supportedRates[1], 1200, 1);
    expectRate(c.supportedRates[2], 2400, 1);
    expectRate(c.supportedRates[3], 4800, 1);
    EXPECT_EQ(c.supportedGains, (std::vector<std::uint16_t>{1, 2, 4, 8, 16, 32}));
    EXPECT_EQ(c.sensor.id, "sensor-force-1");
    EXPECT_EQ(c.sensor.name, "测力传感器（模拟）");
    EXPECT_EQ(c.sensor.serial, "DEMO-F001");
    EXPECT_EQ(c.sensor.unit, "N");
    EXPECT_EQ(c.sensor.nameplate.unitCode, 0);
    EXPECT_EQ(c.sensor.nameplate.sensitivityMvPerV, 0.0);
    EXPECT_EQ(c.sensor.nameplate.range, 0.0);
    EXPECT_FALSE(c.sensor.nameplate.enabled);
    // The sensor is not valid although the scale below is: the channel converts codes with a
    // default of 0.001 per code without a nameplate having been entered.
    EXPECT_FALSE(c.sensor.valid);
    EXPECT_EQ(c.sensor.direction, 0);
    EXPECT_EQ(c.scale.source, "sim-cal-1");
    EXPECT_EQ(c.scale.gain, 0.001);
    EXPECT_EQ(c.scale.offset, 0.0);
    EXPECT_TRUE(c.scale.valid);
    EXPECT_TRUE(c.scale.points.empty());
    EXPECT_FALSE(c.scale.electricalInput);
    EXPECT_FALSE(c.scale.fullScale);
    EXPECT_FALSE(c.scale.referenceFrequencyHz);
    EXPECT_EQ(c.scale.nominalOffset, 0.0);
    EXPECT_EQ(c.excitationVolts, 5.0);
    EXPECT_TRUE(c.supportedExcitationVolts.empty());
    EXPECT_FALSE(c.voltageRange);
    EXPECT_TRUE(c.supportedVoltageRanges.empty());
    EXPECT_FALSE(c.measurementTypeSelectable);
    EXPECT_FALSE(c.measurement);
    expectNoDriverFields(c);
}

TEST(SimulatorChannels, EveryScenarioButMultiTypeHasOnlyTheBridgeChannel)
{
    // 7 and -1 stand for scenario values without a listing of their own. They must fall back to
    // the single bridge channel and not to an empty or a longer list.
    for (auto scenario : {SimulationScenario::Bridge, static_cast<SimulationScenario>(7),
                          static_cast<SimulationScenario>(-1)}) {
        SCOPED_TRACE(static_cast<int>(scenario));
        Simulator sim(scenario);
        const auto channels = sim.channels();
        ASSERT_EQ(channels.size(), 1u);
        expectFixedBridgeChannel(channels[0]);
        // No value at all, as opposed to 0.0, says that this channel has no voltage level to set.
        EXPECT_EQ(sim.voltage(kBridgeId), std::nullopt);
    }
}

TEST(SimulatorChannels, MultiTypeListsNineChannelsInOrder)
{
    Simulator sim(SimulationScenario::MultiType);
    const auto channels = sim.channels();
    std::vector<std::string> ids;
    for (const auto &c : channels)
        ids.push_back(c.id);
    // The order is part of the contract: position 0 is the fixed bridge, then come the analog and
    // the digital inputs, and read() delivers its blocks in the same order.
    EXPECT_EQ(ids, (std::vector<std::string>{kBridgeId, ai(1), ai(2), ai(3), ai(4), ai(5), ai(6), di(1), di(2)}));
    // A mismatch above does not stop the test, so this guards the access to the first channel.
    ASSERT_FALSE(channels.empty());
    expectFixedBridgeChannel(channels[0]);
}

TEST(SimulatorChannels, AnalogInputsStartInTheirDefaultProfiles)
{
    using enum MeasurementType;
    struct Case {
        int n;
        MeasurementType type;
        std::vector<MeasurementType> supported;
    };
    // The supported types differ by input: charge is offered on AI4 alone, current and percent on
    // AI5 and AI6, and voltage on all six.
    const std::array<Case, 6> cases{{
        {1, Iepe, {Voltage, Iepe}},
        {2, Iepe, {Voltage, Iepe}},
        {3, Iepe, {Voltage, Iepe}},
        {4, Iepe, {Voltage, Iepe, Charge}},
        {5, Bridge, {Voltage, Bridge, Current, Percent}},
        {6, Bridge, {Voltage, Bridge, Current, Percent}},
    }};
    Simulator sim(SimulationScenario::MultiType);
    for (const Case &k : cases) {
        const std::string name = "AI" + std::to_string(k.n);
        const ChannelDescriptor c = channelById(sim, ai(k.n));
        SCOPED_TRACE(name);
        EXPECT_EQ(c.name, name);
        EXPECT_EQ(c.deviceId, "sim-measurements");
        EXPECT_EQ(c.deviceName, "多类型采集器（模拟）");
        EXPECT_EQ(c.converterId, "sim-measurements/adc");
        EXPECT_EQ(c.clockId, "sim-measurements/clock");
        expectRate(c.settings.sampleRate, 12800, 1);
        EXPECT_EQ(c.settings.gain, 1);
        EXPECT_FALSE(c.settings.wiring);
        ASSERT_EQ(c.supportedRates.size(), 2u);
        expectRate(c.supportedRates[0], 6400, 1);
        expectRate(c.supportedRates[1], 12800, 1);
        EXPECT_EQ(c.supportedGains, std::vector<std::uint16_t>{1});
        EXPECT_TRUE(c.measurementTypeSelectable);
        ASSERT_TRUE(c.measurement);
        EXPECT_EQ(c.measurement->type, k.type);
        EXPECT_EQ(c.measurement->supportedTypes, k.supported);
        // The expected sensor and scale follow from the starting type, so a channel whose type and
        // profile disagree fails here.
        expectProfile(c, k.type == Iepe ? iepeProfile(c.id) : bridgeProfile(c.id, name));
        expectNoDriverFields(c);
        // A voltage level of 0.0 exists even while the input measures IEPE or bridge. The IEPE
        // vibration, in contrast, has no value until one is set.
        EXPECT_EQ(sim.voltage(c.id), 0.0);
        EXPECT_EQ(sim.iepeRms(c.id), std::nullopt);
    }
}

TEST(SimulatorChannels, DigitalInputsShareOneConverter)
{
    Simulator sim(SimulationScenario::MultiType);
    for (int n : {1, 2}) {
        const std::string name = "DI" + std::to_string(n);
        const ChannelDescriptor c = channelById(sim, di(n));
        SCOPED_TRACE(name);
        EXPECT_EQ(c.name, name);
        EXPECT_EQ(c.deviceId, "sim-measurements");
        EXPECT_EQ(c.deviceName, "多类型采集器（模拟）");
        // The digital inputs have a converter apart from the analog "adc" one but the same clock.
        // Their rates can therefore differ from the analog ones, and configuring them leaves the
        // analog inputs alone.
        EXPECT_EQ(c.converterId, "sim-measurements/digital");
        EXPECT_EQ(c.clockId, "sim-measurements/clock");
        EXPECT_EQ(c.inputKind, InputKind::Engineering);
        expectRate(c.settings.sampleRate, 1000, 1);
        EXPECT_EQ(c.settings.gain, 1);
        EXPECT_FALSE(c.settings.wiring);
        ASSERT_EQ(c.supportedRates.size(), 2u);
        expectRate(c.supportedRates[0], 500, 1);
        expectRate(c.supportedRates[1], 1000, 1);
        EXPECT_EQ(c.supportedGains, std::vector<std::uint16_t>{1});
        // Sensor id and serial are built from the channel, for example "DEMO-DI1", so the two
        // inputs stay distinguishable although they share a sensor name.
        EXPECT_EQ(c.sensor.id, c.id + "/signal");
        EXPECT_EQ(c.sensor.name, "模拟信号");
        EXPECT_EQ(c.sensor.serial, "DEMO-" + name);
        EXPECT_EQ(c.sensor.unit, "1");
        EXPECT_FALSE(c.sensor.valid);
        EXPECT_EQ(c.scale.source, "sim-measurements-v1");
        EXPECT_EQ(c.scale.gain, 1.0);
        EXPECT_TRUE(c.scale.valid);
        EXPECT_FALSE(c.measurementTypeSelectable);
        ASSERT_TRUE(c.measurement);
        EXPECT_EQ(c.measurement->type, MeasurementType::Digital);
        EXPECT_EQ(c.measurement->supportedTypes, std::vector<MeasurementType>{MeasurementType::Digital});
        EXPECT_FALSE(c.voltageRange);
        EXPECT_FALSE(c.excitationVolts);
        expectNoDriverFields(c);
        // Unlike the analog inputs, which report 0.0, a digital input has no voltage level.
        EXPECT_EQ(sim.voltage(c.id), std::nullopt);
    }
}

TEST(SimulatorChannels, ReturnsIndependentCopies)
{
    Simulator sim(SimulationScenario::MultiType);
    // The state is captured before the copy is altered, because comparing two later snapshots
    // would miss a change that had already reached the simulator.
    const auto before = stateOf(sim);
    auto copy = sim.channels();
    copy[0].scale.gain = 42.0;
    copy[0].settings.gain = 1;
    // This reaches into an optional member and the line after the next shortens the list, so
    // nested values and the list itself are covered as well as plain numbers.
    copy[1].measurement->type = MeasurementType::Voltage;
    copy.pop_back();
    EXPECT_EQ(stateOf(sim), before);
}

}  // namespace
}  // namespace tamrel::test
