/*
 * Exercises the settings side of the simulator: sensor nameplates, measurement types, bridge
 * excitation, calibration tables, and simulated voltage and vibration levels. Each test builds its
 * own Simulator, and the refusal tables build a fresh one per row, so nothing carries over between
 * cases. Accepted settings are read back through channel descriptors or getters. Refused ones go
 * through expectRefused, which checks the exception class and text and compares state snapshots
 * from before and after the call. The configure calls and saveCalibration must come before
 * start(), whereas voltage and vibration levels may also change while running.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "sim_test_support.h"

namespace tamrel::test {
namespace {

// NaN compares false with everything, so a limit check written as "below minimum or above maximum"
// would let it through; the refusal tables include it for that reason.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Checks that one configureSensor call fills both halves of the descriptor: the sensor identity
// and nameplate, and the scale derived from them.
TEST(SimulatorSensor, NameplateBecomesTheChannelsSensorAndScale)
{
    Simulator sim(SimulationScenario::Bridge);
    sim.configureSensor(kBridgeId, {4, 2.0, 500.0, true}, 12345u);
    const ChannelDescriptor c = sim.channels()[0];
    EXPECT_EQ(c.sensor.nameplate.unitCode, 4);
    EXPECT_EQ(c.sensor.nameplate.sensitivityMvPerV, 2.0);
    EXPECT_EQ(c.sensor.nameplate.range, 500.0);
    EXPECT_TRUE(c.sensor.nameplate.enabled);
    EXPECT_TRUE(c.sensor.valid);
    EXPECT_EQ(c.sensor.serial, "12345");
    EXPECT_EQ(c.sensor.unit, "N");
    EXPECT_EQ(c.sensor.id, "sensor-force-1");
    EXPECT_EQ(c.scale.source, "nameplate-ratiometric-adc24");
    // Equals 500 * 1000 / (8388608 * 2 * 32), where 1000 converts mV/V to V/V. The value is
    // exactly representable as a double, so exact comparison is sound. It is 1/32 of the gain that
    // the switchable input gets for the same nameplate.
    EXPECT_EQ(c.scale.gain, 0.000931322574615478515625);
    EXPECT_EQ(c.scale.fullScale, 500.0);
    EXPECT_TRUE(c.scale.valid);
    // The scale assumes the wired bridge, but the channel's own flag stays.
    EXPECT_FALSE(c.settings.wiring);
}

TEST(SimulatorSensor, UnitFollowsTheCodeAndSerialIsKeptWhenAbsent)
{
    struct Case {
        std::uint8_t unitCode;
        const char *unit;
    };
    for (const Case &k : {Case{3, "microstrain"}, Case{55, "mA"}, Case{58, "°C"}, Case{1, "C"}}) {
        // The cast makes the trace show a number; a std::uint8_t would be streamed as a character.
        SCOPED_TRACE(int(k.unitCode));
        Simulator sim(SimulationScenario::Bridge);
        // With std::nullopt the serial the channel already had must survive, whereas a given
        // number replaces it as decimal text.
        sim.configureSensor(kBridgeId, {k.unitCode, 1.5, 100.0, true}, std::nullopt);
        EXPECT_EQ(sim.channels()[0].sensor.unit, k.unit);
        EXPECT_EQ(sim.channels()[0].sensor.serial, "DEMO-F001");
    }
}

TEST(SimulatorSensor, SwitchableBridgeInputUsesItsOwnGain)
{
    Simulator sim(SimulationScenario::MultiType);
    sim.configureSensor(ai(5), {4, 2.0, 500.0, true}, 7u);
    const ChannelDescriptor c = channelById(sim, ai(5));
    // At the full 2 mV/V the input gives 0.002 * 8388608 = 16777.216 counts, which must map to 500
    // N, so one count is about 0.0298 N. Applying the fixed bridge's factor of 32 here would make
    // readings 32 times too small.
    EXPECT_EQ(c.scale.gain, 500000.0 / (8388608.0 * 2.0));  // gain 1
    EXPECT_EQ(c.sensor.serial, "7");
    // The sensor id stays that of the input's bridge signal; a nameplate does not give it a new
    // one.
    EXPECT_EQ(c.sensor.id, ai(5) + "/signal/3");
}

// Several rows break more than one rule, so the expected message also fixes the order of the
// checks.
TEST(SimulatorSensor, RefusalsNameTheFirstProblem)
{
    const BridgeSensorSettings good{4, 2.0, 500.0, true};
    struct Case {
        const char *label;
        std::string channel;
        BridgeSensorSettings nameplate;
        std::string message;
    };
    // The texts are compared exactly. In order they ask for a sensor unit, a nonzero sensitivity
    // within -100 to 100 mV/V, a range above 0 and up to 16777.215 in the chosen unit, and a
    // bridge channel.
    const std::string unit = "请选择传感器单位";
    const std::string sensitivity = "传感器灵敏度须为非零数，范围 -100 至 100 mV/V";
    const std::string range = "量程须大于 0，最大为 16777.215（所选单位）";
    const std::string bridgeOnly = "请选择桥式通道";
    // Nameplate problems win over channel problems: the disabled nameplate on an unknown channel
    // reports the unit, and NaN sensitivity on an IEPE input reports the sensitivity. Within the
    // nameplate the unit comes first, as the unit 59 row shows with its bad sensitivity and range.
    // The limit rows sit just outside the accepted values, such as 16777.216 against a maximum of
    // 16777.215.
    const std::vector<Case> cases{
        {"IEPE input", ai(1), good, bridgeOnly},
        {"digital input", di(1), good, bridgeOnly},
        {"unknown channel", "sim-bridge/ch2", good, bridgeOnly},
        {"not enabled, unknown channel", "nope", {4, 2.0, 500.0, false}, unit},
        {"unit 59 with other bad values", kBridgeId, {59, 0.0, -1.0, true}, unit},
        {"zero sensitivity", kBridgeId, {4, 0.0, 500.0, true}, sensitivity},
        {"sensitivity above 100", kBridgeId, {4, 100.0000001, 500.0, true}, sensitivity},
        {"NaN sensitivity", ai(1), {4, kNaN, 500.0, true}, sensitivity},
        {"range 0", kBridgeId, {4, 2.0, 0.0, true}, range},
        {"range above the limit", kBridgeId, {4, 2.0, 16777.216, true}, range},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        Simulator sim(SimulationScenario::MultiType);
        expectRefused(sim, [&] { sim.configureSensor(k.channel, k.nameplate, 1u); }, Error::InvalidArgument,
                      k.message);
    }
}

TEST(SimulatorSensor, IsRefusedWhileRunning)
{
    Simulator sim(SimulationScenario::Bridge);
    sim.start();
    // The state check comes before the nameplate check.
    expectRefused(sim, [&] { sim.configureSensor(kBridgeId, {}, std::nullopt); }, Error::Logic, "请先停止采集");
}

// Switching type must replace the whole measurement profile yet leave the input's identity and its
// list of selectable types alone.
TEST(SimulatorMeasurementType, EachTypeInstallsItsProfile)
{
    struct Case {
        int n;
        MeasurementType type;
        Profile profile;
    };
    // Voltage profiles are named by an axis letter, while the others derive from the channel id.
    // The bridge row selects the type AI5 already has, so choosing the current type again must be
    // accepted too.
    const std::vector<Case> cases{
        {1, MeasurementType::Voltage, voltageProfile('X')},
        {3, MeasurementType::Voltage, voltageProfile('Z')},
        {6, MeasurementType::Voltage, voltageProfile('W')},
        {4, MeasurementType::Charge, engineeringProfile(ai(4), "AI4", 2, "pC")},
        {5, MeasurementType::Current, engineeringProfile(ai(5), "AI5", 4, "mA")},
        {6, MeasurementType::Percent, engineeringProfile(ai(6), "AI6", 5, "%")},
        {2, MeasurementType::Iepe, iepeProfile(ai(2))},
        {5, MeasurementType::Bridge, bridgeProfile(ai(5), "AI5")},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(static_cast<int>(k.type));
        Simulator sim(SimulationScenario::MultiType);
        // Taken before the switch, because name, converter and supported types are compared with
        // their earlier values rather than with constants.
        const ChannelDescriptor before = channelById(sim, ai(k.n));
        sim.configureMeasurementType(ai(k.n), k.type, std::nullopt);
        const ChannelDescriptor c = channelById(sim, ai(k.n));
        expectProfile(c, k.profile);
        // Fatal on purpose: the next lines dereference measurement, which would be undefined if it
        // were empty.
        ASSERT_TRUE(c.measurement);
        EXPECT_EQ(c.measurement->type, k.type);
        EXPECT_EQ(c.measurement->supportedTypes, before.measurement->supportedTypes);
        EXPECT_EQ(c.name, before.name);
        EXPECT_EQ(c.converterId, before.converterId);
        EXPECT_TRUE(c.measurementTypeSelectable);
    }
}

TEST(SimulatorMeasurementType, EachModeRemembersItsOwnRange)
{
    Simulator sim(SimulationScenario::MultiType);
    struct Step {
        MeasurementType type;
        std::optional<double> range;
        double expected;
    };
    // The order matters, since each row relies on the ranges left by earlier ones. Voltage is set
    // to 5 V, yet IEPE without a range still gives its initial 10 V. IEPE is then set to 5 V and
    // must keep it after voltage moves to 10 V.
    const std::vector<Step> steps{
        {MeasurementType::Voltage, 5.0, 5.0},
        {MeasurementType::Iepe, std::nullopt, 10.0},
        {MeasurementType::Voltage, std::nullopt, 5.0},
        {MeasurementType::Iepe, 5.0, 5.0},
        {MeasurementType::Voltage, 10.0, 10.0},
        {MeasurementType::Iepe, std::nullopt, 5.0},
    };
    for (const Step &s : steps) {
        sim.configureMeasurementType(ai(1), s.type, s.range);
        EXPECT_EQ(channelById(sim, ai(1)).voltageRange, s.expected) << static_cast<int>(s.type);
    }
}

TEST(SimulatorMeasurementType, SwitchingBackInstallsTheDefaultBridgeWithRememberedExcitation)
{
    Simulator sim(SimulationScenario::MultiType);
    // This nameplate is meant to be lost. The final expectProfile requires a blank nameplate and
    // the default serial and scale, while the 10 V excitation must come back.
    sim.configureSensor(ai(6), {4, 2.0, 500.0, true}, 99u);
    sim.configureBridgeExcitation(ai(6), 10.0);
    sim.configureMeasurementType(ai(6), MeasurementType::Voltage, std::nullopt);
    expectProfile(channelById(sim, ai(6)), voltageProfile('W'));
    sim.configureMeasurementType(ai(6), MeasurementType::Bridge, std::nullopt);
    expectProfile(channelById(sim, ai(6)), bridgeProfile(ai(6), "AI6", 10.0));
}

TEST(SimulatorMeasurementType, KeepsSettingsVoltageAndVibration)
{
    Simulator sim(SimulationScenario::MultiType);
    // Sets three things that a type switch could wipe: the sample rate, the vibration level and,
    // after the switch, the voltage level.
    sim.configure(ai(1), {{6400, 1}, 1, false});
    sim.setIepeRms(ai(1), 0.5, 100.0);
    sim.configureMeasurementType(ai(1), MeasurementType::Voltage, std::nullopt);
    sim.setVoltage(ai(1), 3.0);
    sim.configureMeasurementType(ai(1), MeasurementType::Iepe, std::nullopt);
    const ChannelDescriptor c = channelById(sim, ai(1));
    EXPECT_EQ(c.settings.sampleRate.numerator, 6400u);
    // The voltage stays readable although the input is back in IEPE mode; the getter does not
    // depend on the active type.
    EXPECT_EQ(sim.voltage(ai(1)), 3.0);
    EXPECT_EQ(sim.iepeRms(ai(1)), 0.5);
}

TEST(SimulatorMeasurementType, Refusals)
{
    struct Case {
        const char *label;
        std::string channel;
        MeasurementType type;
        std::optional<double> range;
        std::string message;
    };
    const std::string mode = "Unsupported input mode";
    const std::string range = "Unsupported voltage range";
    // Channel and type are checked before the range: the last row has both an unknown channel and
    // a bad range and expects the mode message. A range is also refused when the target type has
    // none, so 5 V fails for charge although it is valid for voltage.
    const std::vector<Case> cases{
        {"range 7 V", ai(1), MeasurementType::Voltage, 7.0, range},
        {"range on a charge input", ai(4), MeasurementType::Charge, 5.0, range},
        {"range on a bridge input", ai(5), MeasurementType::Bridge, 10.0, range},
        {"NaN range", ai(1), MeasurementType::Iepe, kNaN, range},
        {"type not listed", ai(1), MeasurementType::Charge, std::nullopt, mode},
        {"bridge on an IEPE-only input", ai(2), MeasurementType::Bridge, std::nullopt, mode},
        {"type 6", ai(5), static_cast<MeasurementType>(6), std::nullopt, mode},
        {"fixed bridge input", kBridgeId, MeasurementType::Bridge, std::nullopt, mode},
        {"digital input", di(1), MeasurementType::Digital, std::nullopt, mode},
        {"unknown channel, bad range", "AI1", MeasurementType::Voltage, 7.0, mode},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        Simulator sim(SimulationScenario::MultiType);
        expectRefused(sim, [&] { sim.configureMeasurementType(k.channel, k.type, k.range); }, Error::InvalidArgument,
                      k.message);
    }

    // The same request is accepted on a stopped simulator, so the running state is the only reason
    // left for this refusal.
    Simulator sim(SimulationScenario::MultiType);
    sim.start();
    expectRefused(sim, [&] { sim.configureMeasurementType(ai(1), MeasurementType::Voltage, std::nullopt); },
                  Error::Logic, "Stop acquisition before configuring");
}

TEST(SimulatorExcitation, IsRememberedAcrossMeasurementTypes)
{
    Simulator sim(SimulationScenario::MultiType);
    sim.configureBridgeExcitation(ai(5), 10.0);
    EXPECT_EQ(channelById(sim, ai(5)).excitationVolts, 10.0);
    sim.configureMeasurementType(ai(5), MeasurementType::Current, std::nullopt);
    // Outside bridge mode the descriptor reports no excitation at all, even though the 10 V choice
    // is kept for the return to bridge mode.
    EXPECT_EQ(channelById(sim, ai(5)).excitationVolts, std::nullopt);
    sim.configureMeasurementType(ai(5), MeasurementType::Bridge, std::nullopt);
    EXPECT_EQ(channelById(sim, ai(5)).excitationVolts, 10.0);
    sim.configureBridgeExcitation(ai(5), 5.0);
    EXPECT_EQ(channelById(sim, ai(5)).excitationVolts, 5.0);
    // The other bridge input keeps its own.
    EXPECT_EQ(channelById(sim, ai(6)).excitationVolts, 5.0);
}

TEST(SimulatorExcitation, Refusals)
{
    const std::string notHere = "此通道不支持切换桥路激励电压";
    const std::string volts = "桥路激励电压仅支持 5 V 或 10 V";
    struct Case {
        const char *label;
        std::string channel;
        double volts;
        std::string message;
    };
    // Whether the channel has a switchable excitation is decided before the voltage is looked at:
    // the unknown channel with 7 V reports the channel, not the value.
    const std::vector<Case> cases{
        {"fixed bridge input", kBridgeId, 10.0, notHere},
        {"IEPE input", ai(1), 10.0, notHere},
        {"digital input", di(2), 5.0, notHere},
        {"unknown channel", "x", 7.0, notHere},
        {"7 V", ai(5), 7.0, volts},
        {"0 V", ai(6), 0.0, volts},
        {"NaN", ai(6), kNaN, volts},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        Simulator sim(SimulationScenario::MultiType);
        expectRefused(sim, [&] { sim.configureBridgeExcitation(k.channel, k.volts); }, Error::InvalidArgument,
                      k.message);
    }

    // Once switched away from bridge mode the input has no excitation to set.
    Simulator sim(SimulationScenario::MultiType);
    sim.configureMeasurementType(ai(5), MeasurementType::Percent, std::nullopt);
    expectRefused(sim, [&] { sim.configureBridgeExcitation(ai(5), 10.0); }, Error::InvalidArgument, notHere);

    // AI6 is still in bridge mode and 10 V is a supported value, so only the running state can
    // cause the refusal below.
    sim.start();
    expectRefused(sim, [&] { sim.configureBridgeExcitation(ai(6), 10.0); }, Error::Logic,
                  "Stop acquisition before configuring");
}

// A saved table is kept apart from the channel descriptors, comes back ordered by input code, and
// is replaced as a whole by the next save.
TEST(SimulatorCalibration, SavesSortedPointsAndRecallsThem)
{
    Simulator sim(SimulationScenario::Bridge);
    EXPECT_TRUE(sim.recallCalibration().empty());
    const auto channelsBefore = describe(sim.channels()[0]);
    // Given out of order on purpose; the points must come back with inputs 0, 50, 100 and each
    // value still attached to its input.
    sim.saveCalibration({{100, 10}, {0, 0}, {50, 4}}, 1);
    const auto saved = sim.recallCalibration();
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved[0].input, 0);
    EXPECT_EQ(saved[1].input, 50);
    EXPECT_EQ(saved[1].value, 4);
    EXPECT_EQ(saved[2].input, 100);
    EXPECT_EQ(describe(sim.channels()[0]), channelsBefore);

    // Two points replace the earlier three, so a merge would show up as a larger size. The input
    // -8388608 is the lowest signed 24-bit code and is accepted, whereas +8388608 is one past the
    // highest and is refused in the next test.
    sim.saveCalibration({{0, 0}, {-8388608, -1}}, 0);
    ASSERT_EQ(sim.recallCalibration().size(), 2u);
    EXPECT_EQ(sim.recallCalibration()[0].input, -8388608);
}

TEST(SimulatorCalibration, RefusalsKeepThePreviousTable)
{
    struct Case {
        const char *label;
        std::vector<CalibrationPoint> points;
        std::string message;
    };
    // The twelve points are all identical, so the expected count message shows that the number of
    // points is checked before duplicates. In the non-monotonic row the load rises from 0 to 10
    // and then falls to 5 while the code keeps rising.
    const std::vector<Case> cases{
        {"one point", {{0, 0}}, "标定需要 2 至 11 个有效加载点"},
        {"twelve points", std::vector<CalibrationPoint>(12), "标定需要 2 至 11 个有效加载点"},
        {"not monotonic", {{0, 0}, {100, 10}, {200, 5}}, "载荷与原始码不单调，请检查加载方向和采集点"},
        {"duplicate load", {{0, 0}, {100, 10}, {200, 10}}, "加载点的原始码或载荷重复，无法建立标定曲线"},
        {"code out of range", {{0, 0}, {8388608, 1}}, "标定点超出设备可保存的范围"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        Simulator sim(SimulationScenario::Bridge);
        // Stores a valid table first; the snapshot in expectRefused includes it, so a refused save
        // that cleared or altered it would fail the test.
        sim.saveCalibration({{0, 0}, {1000, 1}}, 1);
        expectRefused(sim, [&] { sim.saveCalibration(k.points, 1); }, Error::InvalidArgument, k.message);
    }

    Simulator sim(SimulationScenario::Bridge);
    sim.start();
    expectRefused(sim, [&] { sim.saveCalibration({{0, 0}, {1000, 1}}, 1); }, Error::Logic, "请先停止采集");
}

TEST(SimulatorVoltage, AcceptsLevelsWithinTheRange)
{
    Simulator sim(SimulationScenario::MultiType);
    sim.configureMeasurementType(ai(2), MeasurementType::Voltage, 5.0);
    // Both ends of the 5 V range are inclusive and the sign is free.
    for (double v : {5.0, -5.0, 0.0, 1.25}) {
        sim.setVoltage(ai(2), v);
        EXPECT_EQ(sim.voltage(ai(2)), v);
    }
    // An input that can be switched to voltage reports 0 before any level is set, even in IEPE
    // mode. Channels without a voltage level, and unknown ids, give nullopt instead of throwing.
    EXPECT_EQ(sim.voltage(ai(1)), 0.0);
    EXPECT_EQ(sim.voltage(kBridgeId), std::nullopt);
    EXPECT_EQ(sim.voltage(di(1)), std::nullopt);
    EXPECT_EQ(sim.voltage("nope"), std::nullopt);

    sim.start();  // allowed while running
    sim.setVoltage(ai(2), 2.0);
    EXPECT_EQ(sim.voltage(ai(2)), 2.0);
}

TEST(SimulatorVoltage, Refusals)
{
    struct Case {
        const char *label;
        std::string channel;
        double volts;
    };
    // The range limit is the selected 5 V, not the wider 10 V: 5.01 would fit the latter. All
    // causes share one message, so the rows tell them apart only by label.
    const std::vector<Case> cases{
        {"beyond the 5 V range", ai(2), 5.01},
        {"below the 5 V range", ai(2), -5.01},
        {"NaN", ai(2), kNaN},
        {"infinite", ai(2), -kInf},
        {"IEPE input", ai(1), 1.0},
        {"bridge input", ai(5), 1.0},
        {"fixed bridge input", kBridgeId, 1.0},
        {"unknown channel", "nope", 1.0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        Simulator sim(SimulationScenario::MultiType);
        sim.configureMeasurementType(ai(2), MeasurementType::Voltage, 5.0);
        // A nonzero starting level makes an unwanted reset to 0 visible in the snapshot.
        sim.setVoltage(ai(2), 1.0);
        expectRefused(sim, [&] { sim.setVoltage(k.channel, k.volts); }, Error::InvalidArgument,
                      "Invalid simulated voltage");
    }
}

TEST(SimulatorVibration, IsStoredPerChannelAndReplacedOnTheNextCall)
{
    Simulator sim(SimulationScenario::MultiType);
    EXPECT_EQ(sim.iepeRms(ai(3)), std::nullopt);
    sim.setIepeRms(ai(3), 0.25, 50.0);
    EXPECT_EQ(sim.iepeRms(ai(3)), 0.25);
    // Zero is a stored level of its own, distinct from the nullopt of a channel that was never
    // set.
    sim.setIepeRms(ai(3), 0.0, 1.0);
    EXPECT_EQ(sim.iepeRms(ai(3)), 0.0);
    EXPECT_EQ(sim.iepeRms(ai(4)), std::nullopt);

    sim.start();  // allowed while running
    // Close to both limits: 7.0 V rms peaks at about 9.90 V, inside the 10 V range, and 6399.99 Hz
    // is just under half the default sample rate.
    sim.setIepeRms(ai(4), 7.0, 6399.99);
    EXPECT_EQ(sim.iepeRms(ai(4)), 7.0);
}

TEST(SimulatorVibration, Refusals)
{
    struct Case {
        const char *label;
        std::string channel;
        double rms;
        double frequencyHz;
    };
    // The peak of a sine is rms times the square root of 2, and it must fit the input's range: 8.0
    // gives about 11.3 V against 10 V, and 3.6 gives about 5.09 V against 5 V. The frequency must
    // be at least 1 Hz and strictly below half the channel's own sample rate.
    const std::vector<Case> cases{
        {"half the sample rate", ai(1), 0.25, 6400.0},
        {"below 1 Hz", ai(1), 0.25, 0.99},
        {"NaN frequency", ai(1), 0.25, kNaN},
        {"peak beyond 10 V", ai(1), 8.0, 50.0},
        {"peak beyond a 5 V range", ai(2), 3.6, 50.0},
        {"negative rms", ai(1), -0.1, 50.0},
        {"infinite rms", ai(1), kInf, 50.0},
        {"half of a slower rate", ai(4), 0.25, 3200.0},
        {"voltage input", ai(3), 0.25, 50.0},
        {"bridge input", ai(5), 0.25, 50.0},
        {"fixed bridge input", kBridgeId, 0.25, 50.0},
        {"unknown channel", "", 0.25, 50.0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        Simulator sim(SimulationScenario::MultiType);
        // These settings prepare the rows: AI2 gets the 5 V range, AI3 leaves IEPE mode, and AI4
        // runs at 6400 Hz, which makes 3200 Hz its first refused frequency.
        sim.configureMeasurementType(ai(2), MeasurementType::Iepe, 5.0);
        sim.configureMeasurementType(ai(3), MeasurementType::Voltage, std::nullopt);
        sim.configure(ai(4), {{6400, 1}, 1, false});
        sim.setIepeRms(ai(1), 1.0, 10.0);
        expectRefused(sim, [&] { sim.setIepeRms(k.channel, k.rms, k.frequencyHz); }, Error::InvalidArgument,
                      "无效的模拟 IEPE 电压或参考频率");
    }
}

TEST(SimulatorDefaults, OffersNoTedsPortableCalibrationStoredTableOrPreheat)
{
    Simulator sim(SimulationScenario::MultiType);
    EXPECT_FALSE(sim.supportsTeds());
    EXPECT_FALSE(sim.tedsPresent());
    EXPECT_FALSE(sim.supportsPortableCalibration());
    EXPECT_FALSE(sim.portableCalibration());
    EXPECT_FALSE(sim.supportsExcitationPreheat());
    // Asking for preheat on a source without it is silently ignored rather than refused.
    sim.setExcitationPreheat(true);
    EXPECT_FALSE(sim.excitationPreheatEnabled());
    expectError([&] { sim.readStoredCalibration(); }, Error::Logic, "此数据源不支持读取设备标定表");
    expectError([&] { sim.readTeds(); }, Error::Logic, "此数据源不支持读取 TEDS 电子铭牌");
    // Compares addresses: the simulator itself must be the calibration source of its inputs, not a
    // copy or a helper object.
    EXPECT_EQ(&sim.calibrationSource(ai(1)), &sim);
    expectError([&] { sim.calibrationSource("nope"); }, Error::InvalidArgument, "请选择物理输入通道执行标定操作");
}

}  // namespace
}  // namespace tamrel::test
