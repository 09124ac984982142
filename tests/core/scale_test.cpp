/*
 * Checks how models that turn raw input into engineering values are built, applied and
 * range-checked. A model comes from a bridge nameplate, a voltage nameplate or a table of loading
 * points. scaledValue applies it, and outsideCalibration judges an input by the rated range if the
 * model has one, otherwise by the codes its table covers. The bridge builders answer unusable
 * settings with the raw model, while the voltage and table builders throw std::invalid_argument.
 * Error texts are compared too, so the order in which faults are looked for is part of the
 * contract.
 */
#include "core/scale.h"

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/throws.h"

namespace tamrel {
namespace {

using test::throwsExactly;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The model that stands for no calibration: gain 1 and offset 0 keep the input as it is, and valid
// is false. Other tests use this to prove that a builder fell back completely and left no rated
// range or points behind.
void expectRawModel(const ScaleModel &m)
{
    EXPECT_EQ(m.source, "raw-unconfigured");
    EXPECT_EQ(m.gain, 1.0);
    EXPECT_EQ(m.offset, 0.0);
    EXPECT_FALSE(m.valid);
    EXPECT_TRUE(m.points.empty());
    EXPECT_FALSE(m.electricalInput);
    EXPECT_FALSE(m.fullScale.has_value());
    EXPECT_FALSE(m.referenceFrequencyHz.has_value());
    EXPECT_EQ(m.nominalOffset, 0.0);
}

TEST(RawScale, PassesInputThroughAndIsNeverOutside)
{
    const ScaleModel raw = rawScale();
    expectRawModel(raw);
    // NaN equals nothing, itself included, so it needs isnan. Even NaN is not reported as outside,
    // since this model has no range to leave.
    for (double x : {-8388608.0, 0.0, 1e300, kNaN}) {
        SCOPED_TRACE(x);
        if (std::isnan(x))
            EXPECT_TRUE(std::isnan(scaledValue(x, raw)));
        else
            EXPECT_EQ(scaledValue(x, raw), x);
        EXPECT_FALSE(outsideCalibration(x, raw));
    }
}

// A 500 N load cell of 2 mV/V at gain 32, fully wired.
class BridgeNameplate : public testing::Test {
protected:
    // Starts from usable settings, so that a single change is enough to spoil them. The nameplate
    // lists unit code, sensitivity in mV/V, range and the enabled flag.
    BridgeNameplate()
    {
        settings.sampleRate = {1000, 1};
        settings.gain = 32;
        settings.wiring = true;
        profile.valid = true;
        profile.nameplate = {4, 2.0, 500.0, true};
    }

    InputSettings settings;
    SensorProfile profile;
};

// 2 mV/V times gain 32 is 0.064 of full scale, and 0.064 * 8388608 = 536870.912 codes. The model's
// gain is therefore 500 / 536870.912, about 0.00093 per code.
TEST_F(BridgeNameplate, RatiometricModelMapsRatedOutputToRatedRange)
{
    const ScaleModel m = bridgeNameplateScale(settings, profile);
    EXPECT_EQ(m.source, "nameplate-ratiometric-adc24");
    EXPECT_EQ(m.gain, 0.000931322574615478515625);
    EXPECT_EQ(m.offset, 0.0);
    EXPECT_TRUE(m.valid);
    EXPECT_TRUE(m.points.empty());
    EXPECT_FALSE(m.electricalInput);
    EXPECT_EQ(m.fullScale, 500.0);
    EXPECT_FALSE(m.referenceFrequencyHz.has_value());
    EXPECT_EQ(m.nominalOffset, 0.0);

    EXPECT_EQ(scaledValue(536870.912, m), 500.0);  // 2 mV/V at gain 32
    // The lowest 24-bit code is negative full scale: -500 / 0.064 = -7812.5.
    EXPECT_EQ(scaledValue(-8388608.0, m), -7812.5);
    EXPECT_FALSE(outsideCalibration(536870.912, m));
    // 537000 codes scale to about 500.12, just past the rated 500; the same limit holds for
    // negative input.
    EXPECT_TRUE(outsideCalibration(537000.0, m));
    EXPECT_TRUE(outsideCalibration(-537000.0, m));
}

// The input here is microvolts, not codes. A rated output of 2 mV/V at 5 V excitation is 10000 uV,
// so the gain is 500 / 10000 = 0.05, and the gain of 32 in the settings does not enter.
TEST_F(BridgeNameplate, ElectricalModelMapsRatedBridgeVoltageToRatedRange)
{
    const ScaleModel m = bridgeElectricalNameplateScale(settings, profile, 5.0);
    EXPECT_EQ(m.source, "nameplate-electrical-uv-v1");
    EXPECT_EQ(m.gain, 0.05);
    EXPECT_EQ(m.offset, 0.0);
    EXPECT_TRUE(m.valid);
    EXPECT_TRUE(m.points.empty());
    EXPECT_TRUE(m.electricalInput);
    EXPECT_EQ(m.fullScale, 500.0);
    EXPECT_FALSE(m.referenceFrequencyHz.has_value());
    EXPECT_EQ(m.nominalOffset, 0.0);
    EXPECT_DOUBLE_EQ(scaledValue(10000.0, m), 500.0);  // 2 mV/V of 5 V, in microvolts
}

// The builders accept more than validateSensorSettings, which refuses 200 mV/V and a range of
// 50000. The gain follows range / sensitivity: a hundredfold sensitivity gives a hundredth of the
// gain, a hundredfold range gives 100 times the gain, and a negative sensitivity flips the sign.
TEST_F(BridgeNameplate, UpperLimitsAndNegativeSensitivityStillScale)
{
    struct Case {
        const char *name;
        std::uint8_t unit;
        double sensitivity;
        double range;
        double gain;
    };
    const Case cases[] = {
        {"negative sensitivity", 4, -2.0, 500.0, -0.000931322574615478515625},
        {"sensitivity above 100 mV/V", 4, 200.0, 500.0, 0.000931322574615478515625 / 100.0},
        {"range above the nameplate limit", 4, 2.0, 50000.0, 0.0931322574615478515625},
        {"software unit", 58, 2.0, 500.0, 0.000931322574615478515625},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        profile.nameplate = {c.unit, c.sensitivity, c.range, true};
        const ScaleModel m = bridgeNameplateScale(settings, profile);
        EXPECT_TRUE(m.valid);
        EXPECT_DOUBLE_EQ(m.gain, c.gain);
        EXPECT_TRUE(bridgeElectricalNameplateScale(settings, profile, 5.0).valid);
    }
}

// The answer to a spoiled setting is the raw model and not an exception, so a caller has to look
// at valid before it shows a value in the sensor's unit.
TEST_F(BridgeNameplate, UnusableNameplateOrSettingsGiveTheRawModel)
{
    struct Case {
        const char *name;
        std::function<void(InputSettings &, SensorProfile &)> spoil;
    };
    const Case cases[] = {
        {"not wired", [](InputSettings &s, SensorProfile &) { s.wiring = false; }},
        {"gain not set", [](InputSettings &s, SensorProfile &) { s.gain = 0; }},
        {"no sensor", [](InputSettings &, SensorProfile &p) { p.valid = false; }},
        {"nameplate disabled", [](InputSettings &, SensorProfile &p) { p.nameplate.enabled = false; }},
        {"unit 59", [](InputSettings &, SensorProfile &p) { p.nameplate.unitCode = 59; }},
        {"no unit", [](InputSettings &, SensorProfile &p) { p.nameplate.unitCode = 255; }},
        {"zero sensitivity", [](InputSettings &, SensorProfile &p) { p.nameplate.sensitivityMvPerV = 0.0; }},
        {"NaN sensitivity", [](InputSettings &, SensorProfile &p) { p.nameplate.sensitivityMvPerV = kNaN; }},
        {"infinite sensitivity",
         [](InputSettings &, SensorProfile &p) { p.nameplate.sensitivityMvPerV = -kInf; }},
        {"zero range", [](InputSettings &, SensorProfile &p) { p.nameplate.range = 0.0; }},
        {"negative range", [](InputSettings &, SensorProfile &p) { p.nameplate.range = -500.0; }},
        {"NaN range", [](InputSettings &, SensorProfile &p) { p.nameplate.range = kNaN; }},
        {"infinite range", [](InputSettings &, SensorProfile &p) { p.nameplate.range = kInf; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        InputSettings s = settings;
        SensorProfile p = profile;
        c.spoil(s, p);
        expectRawModel(bridgeNameplateScale(s, p));
        expectRawModel(bridgeElectricalNameplateScale(s, p, 5.0));
    }
    // Excitation enters the electrical model alone, where it must be finite and greater than zero.
    for (double excitation : {0.0, -5.0, kNaN, kInf}) {
        SCOPED_TRACE(excitation);
        expectRawModel(bridgeElectricalNameplateScale(settings, profile, excitation));
    }
}

// An entry with several faults expects the text of the first check that fails. A disabled
// nameplate is treated like a missing unit: the entry with unit 4 and enabled false still gets the
// unit text.
TEST(ValidateSensorSettings, ChecksUnitThenSensitivityThenRange)
{
    const char *unit = "请选择传感器单位";
    const char *sensitivity = "传感器灵敏度须为非零数，范围 -100 至 100 mV/V";
    const char *range = "量程须大于 0，最大为 16777.215（所选单位）";
    struct Case {
        const char *name;
        BridgeSensorSettings settings;  // unit, sensitivity, range, enabled
        const char *error;              // nullptr: accepted
    };
    // The limits are inclusive: 100 and 16777.215 pass, while 100.0000001 and 16777.216 do not.
    // Unit codes 0 and 58 pass and 59 does not. NaN compares false with any limit, so a check that
    // only looks for values beyond the limits would let it through.
    const Case cases[] = {
        {"typical", {4, 2.0, 500.0, true}, nullptr},
        {"largest sensitivity", {4, 100.0, 500.0, true}, nullptr},
        {"largest negative sensitivity", {4, -100.0, 500.0, true}, nullptr},
        {"largest range", {4, 2.0, 16777.215, true}, nullptr},
        {"smallest range", {4, 2.0, 1e-300, true}, nullptr},
        {"last software unit", {58, 2.0, 500.0, true}, nullptr},
        {"first unit", {0, 2.0, 500.0, true}, nullptr},
        {"disabled, all else bad", {4, 0.0, -1.0, false}, unit},
        {"unknown unit, all else bad", {59, kNaN, kNaN, true}, unit},
        {"no unit", {255, 2.0, 500.0, true}, unit},
        {"zero sensitivity and bad range", {4, 0.0, 0.0, true}, sensitivity},
        {"sensitivity just above 100", {4, 100.0000001, 500.0, true}, sensitivity},
        {"sensitivity just below -100", {4, -100.0000001, 500.0, true}, sensitivity},
        {"NaN sensitivity", {4, kNaN, 500.0, true}, sensitivity},
        {"infinite sensitivity", {4, kInf, 500.0, true}, sensitivity},
        {"range just above the limit", {4, 2.0, 16777.216, true}, range},
        {"zero range", {4, 2.0, 0.0, true}, range},
        {"negative range", {4, 2.0, -500.0, true}, range},
        {"NaN range", {4, 2.0, kNaN, true}, range},
        {"infinite range", {4, 2.0, kInf, true}, range},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error)
            EXPECT_TRUE(throwsExactly<std::invalid_argument>([&] { validateSensorSettings(c.settings); }, c.error));
        else
            EXPECT_NO_THROW(validateSensorSettings(c.settings));
    }
}

using Points = std::vector<CalibrationPoint>;

// Compares without tolerance, as sorting must not alter a number. A NaN in either table makes the
// result false.
bool samePoints(const Points &a, const Points &b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].input != b[i].input || a[i].value != b[i].value)
            return false;
    }
    return true;
}

// Codes rise by 1000 and loads by 10, so a ramp is sorted, monotonic and free of duplicates, which
// leaves its length as the only thing to refuse. Eleven points end at code 10000 and load 100.
Points rampOf(std::size_t count)
{
    Points points;
    for (std::size_t i = 0; i < count; ++i)
        points.push_back({double(i) * 1000.0, double(i) * 10.0});
    return points;
}

// The table alone carries the calibration, so gain and offset stay at 1 and 0 and no rated range
// is set.
TEST(LoadingScale, SortsPointsAndKeepsThemAsTheTable)
{
    const ScaleModel m = loadingScale({{100, 10}, {0, 0}, {50, 4}}, "sim-cal-1");
    EXPECT_EQ(m.source, "sim-cal-1");
    EXPECT_TRUE(samePoints(m.points, {{0, 0}, {50, 4}, {100, 10}}));
    EXPECT_TRUE(m.valid);
    EXPECT_EQ(m.gain, 1.0);
    EXPECT_EQ(m.offset, 0.0);
    EXPECT_FALSE(m.electricalInput);
    EXPECT_FALSE(m.fullScale.has_value());
    EXPECT_FALSE(m.referenceFrequencyHz.has_value());
    EXPECT_EQ(m.nominalOffset, 0.0);
}

TEST(LoadingScale, AcceptsTablesAtTheLimits)
{
    struct Case {
        const char *name;
        Points points;
    };
    // Codes may use the whole signed 24-bit span, and loads may reach 2147483.647 either way.
    // Loads may also fall as codes rise, as long as they do so throughout.
    const Case cases[] = {
        {"two points", {{0, 0}, {100, 10}}},
        {"eleven points", rampOf(11)},
        {"lowest code", {{0, 0}, {-8388608, -1}}},
        {"highest code", {{0, 0}, {8388607, 1}}},
        {"largest loads", {{-1, -2147483.647}, {1, 2147483.647}}},
        {"compression", {{0, 0}, {100, -10}, {300, -50}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScaleModel m;
        ASSERT_NO_THROW(m = loadingScale(c.points, "t"));
        EXPECT_EQ(m.points.size(), c.points.size());
        // The lowest-code case is given out of order and must come back sorted, with no two points
        // sharing a code.
        for (std::size_t i = 1; i < m.points.size(); ++i)
            EXPECT_LT(m.points[i - 1].input, m.points[i].input);
    }
}

TEST(LoadingScale, RefusesUnusableTablesWithTheFirstFaultFound)
{
    const char *count = "标定需要 2 至 11 个有效加载点";
    const char *range = "标定点超出设备可保存的范围";
    const char *duplicate = "加载点的原始码或载荷重复，无法建立标定曲线";
    const char *monotonic = "载荷与原始码不单调，请检查加载方向和采集点";
    // One point too many and a NaN code as well: the size must be reported, so it is checked
    // before the contents.
    Points twelveWithNaN = rampOf(12);
    twelveWithNaN[3].input = kNaN;
    struct Case {
        const char *name;
        Points points;
        const char *error;
    };
    // In the first mixed case the code order is 0, 100, 200, so the repeated load 0 at code 100 is
    // met before 3e9 at code 200. In the second, 3e9 at code 100 is out of range before its repeat
    // is reached. NaN codes have no place in an ordering, so they must be refused wherever they
    // stand in the list.
    const Case cases[] = {
        {"empty", {}, count},
        {"one point", {{0, 0}}, count},
        {"twelve points", rampOf(12), count},
        {"size before contents", twelveWithNaN, count},
        {"code above range", {{0, 0}, {8388608, 1}}, range},
        {"code below range", {{-8388609, -1}, {0, 0}}, range},
        {"load above limit", {{0, 0}, {100, 2147483.648}}, range},
        {"load below limit", {{0, -2147483.648}, {100, 0}}, range},
        {"NaN code", {{0, 0}, {kNaN, 5}, {100, 10}}, range},
        {"NaN codes among good ones", {{kNaN, 1}, {200, 20}, {kNaN, 3}, {100, 10}, {0, 0}}, range},
        {"NaN load", {{0, 0}, {100, kNaN}}, range},
        {"infinite code", {{0, 0}, {kInf, 5}}, range},
        {"repeated load", {{0, 0}, {100, 10}, {200, 10}}, duplicate},
        {"repeated code", {{0, 0}, {100, 10}, {100, 20}}, duplicate},
        {"direction changes", {{0, 0}, {100, 10}, {200, 5}}, monotonic},
        {"direction changes after compression", {{0, 0}, {100, -10}, {200, -5}}, monotonic},
        // Points are checked in code order, each fully before the next.
        {"duplicate before a later bad load", {{200, 3e9}, {100, 0}, {0, 0}}, duplicate},
        {"bad load before a later duplicate", {{0, 0}, {100, 3e9}, {200, 3e9}}, range},
        {"direction before a later bad load", {{0, 0}, {100, 10}, {200, 5}, {300, 3e9}}, monotonic},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(throwsExactly<std::invalid_argument>([&] { loadingScale(c.points, "t"); }, c.error));
    }
}

// Table (0, 0), (100, 10), (300, 50): slopes 0.1 and 0.2.
TEST(LoadingScale, InterpolatesExtrapolatesAndReportsTheCoveredCodes)
{
    const ScaleModel m = loadingScale({{0, 0}, {100, 10}, {300, 50}}, "t");
    struct Case {
        double input, value;
        bool outside;
    };
    // Past either end the nearest segment continues: 400 gives 50 + 100 * 0.2 = 70, and -100 gives
    // -10. Inside, 200 gives 10 + 100 * 0.2 = 30. The end codes 0 and 300 are covered; half a code
    // further is outside.
    const Case cases[] = {
        {-100, -10, true}, {-0.5, -0.05, true}, {0, 0, false},   {50, 5, false},
        {100, 10, false},  {200, 30, false},    {300, 50, false}, {300.5, 50.1, true},
        {400, 70, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_DOUBLE_EQ(scaledValue(c.input, m), c.value);
        EXPECT_EQ(outsideCalibration(c.input, m), c.outside);
    }
    EXPECT_TRUE(std::isnan(scaledValue(kNaN, m)));
    // NaN is not reported as outside the table, but it is with a rated range, as a later test
    // shows.
    EXPECT_FALSE(outsideCalibration(kNaN, m));
}

TEST(LoadingScale, AppliesOffsetButNotGainAndFallsBackToLinearWhenFitted)
{
    ScaleModel m = loadingScale({{0, 0}, {100, 10}, {300, 50}}, "t");
    m.offset = 2.0;
    m.gain = 3.0;
    // The table gives 5 at code 50 and the offset adds 2. The gain of 3 is ignored, since the
    // slope is already in the table.
    EXPECT_DOUBLE_EQ(scaledValue(50, m), 7.0);
    EXPECT_FALSE(outsideCalibration(300, m));

    // A reference frequency marks the model as fitted: the points are left aside and 50 * 3 + 2 =
    // 152 is used. Neither the table's ends nor a rated range then limits the input.
    m.referenceFrequencyHz = 159.2;
    EXPECT_DOUBLE_EQ(scaledValue(50, m), 152.0);
    EXPECT_FALSE(outsideCalibration(1e9, m));
    m.fullScale = 1.0;
    EXPECT_FALSE(outsideCalibration(1e9, m));
}

TEST(LoadingScale, AHandBuiltSinglePointModelUsesItsLinearForm)
{
    // Sources may hand any model to the session; one point has no segment.
    ScaleModel m;
    m.valid = true;
    m.gain = 2.0;
    m.offset = 1.0;
    m.points = {{100, 10}};
    EXPECT_EQ(scaledValue(5, m), 11.0);
    // The single point still bounds the covered codes, from 100 to 100.
    EXPECT_TRUE(outsideCalibration(101, m));
    EXPECT_FALSE(outsideCalibration(100, m));
}

// A tare must not shift the rated range, so the check uses nominalOffset, the offset as built,
// instead of the current one. Input 510 scales to 510 - 20 = 490 but is measured as 510 against
// 500, and so is outside.
TEST(OutsideCalibration, RatedRangeIsMeasuredFromTheOffsetAsBuilt)
{
    ScaleModel tared;  // a nameplate model after a tare of 20
    tared.valid = true;
    tared.gain = 1.0;
    tared.fullScale = 500.0;
    tared.offset = -20.0;

    // The gain is 1000 / 10 = 100 and the offset as built is -0.5 * 100 = -50. Input 1.5 is
    // measured as 100, exactly at the range, although it scales to 95 after the tare.
    ScaleModel voltage = voltageNameplateScale(InputKind::Voltage, {10, 0.5, 4, 100});
    voltage.offset -= 5.0;  // tare after building; the range stays put

    ScaleModel noRange = tared;
    noRange.fullScale = 0.0;
    ScaleModel invalid = tared;
    invalid.valid = false;
    // Range and table disagree here: code 60 is in the table but scales to 6, beyond the range of
    // 5, while code -10 is outside the table but scales to -1, within the range.
    ScaleModel rangedTable = loadingScale({{0, 0}, {100, 10}}, "t");
    rangedTable.fullScale = 5.0;

    struct Case {
        const char *name;
        const ScaleModel *model;
        double input;
        bool outside;
    };
    // NaN counts as outside when there is a rated range. A range of zero or an invalid model
    // switches the check off.
    const Case cases[] = {
        {"scales to 490, measured 510", &tared, 510, true},
        {"scales to 480, measured 500", &tared, 500, false},
        {"scales to -530, measured -510", &tared, -510, true},
        {"scales to -520, measured -500", &tared, -500, false},
        {"NaN input", &tared, kNaN, true},
        {"infinite input", &tared, kInf, true},
        {"voltage at range", &voltage, 1.5, false},
        {"voltage beyond range", &voltage, 1.6, true},
        {"voltage below range", &voltage, -0.6, true},
        {"zero range is no range", &noRange, 1e9, false},
        {"invalid model", &invalid, 1e9, false},
        {"range takes precedence over the table", &rangedTable, 60, true},
        {"range inside the table", &rangedTable, 40, false},
        {"range beyond the table", &rangedTable, -10, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outsideCalibration(c.input, *c.model), c.outside);
    }
}

TEST(VoltageNameplateScale, BuildsGainAndOffsetPerInputKind)
{
    struct Case {
        const char *name;
        InputKind kind;
        VoltageNameplateSettings nameplate;  // sensitivity, zero offset, unit, range
        double gain, offset;
        std::optional<double> fullScale;
    };
    // Voltage and IEPE input use 1000 / sensitivity, so 10 gives a gain of 100; engineering input
    // uses 1 / sensitivity, which gives 0.1. The offset is minus the gain times the zero offset,
    // so 0.5 gives -50 or -0.05. A range of 0 means that there is none and leaves fullScale empty.
    const Case cases[] = {
        {"voltage", InputKind::Voltage, {10, 0.5, 4, 100}, 100, -50, 100.0},
        {"engineering", InputKind::Engineering, {10, 0.5, 4, 0}, 0.1, -0.05, std::nullopt},
        {"iepe", InputKind::Iepe, {100, 0, 8, 50}, 10, 0, 50.0},
        {"negative voltage sensitivity", InputKind::Voltage, {-10, 0.5, 4, 0}, -100, 50, std::nullopt},
        {"unknown kind scales as voltage", static_cast<InputKind>(7), {10, 0.5, 4, 0}, 100, -50,
         std::nullopt},
        {"largest range, software unit", InputKind::Voltage, {10, 0, 58, 16777.215}, 100, 0, 16777.215},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ScaleModel m = voltageNameplateScale(c.kind, c.nameplate);
        EXPECT_EQ(m.source, "voltage-nameplate-v1");
        EXPECT_DOUBLE_EQ(m.gain, c.gain);
        EXPECT_DOUBLE_EQ(m.offset, c.offset);
        EXPECT_DOUBLE_EQ(m.nominalOffset, c.offset);
        EXPECT_EQ(m.fullScale, c.fullScale);
        EXPECT_TRUE(m.valid);
        EXPECT_TRUE(m.points.empty());
        EXPECT_FALSE(m.electricalInput);
        EXPECT_FALSE(m.referenceFrequencyHz.has_value());
        // The zero offset is the input that must read as zero: 0.5 * 100 - 50 = 0.
        EXPECT_DOUBLE_EQ(scaledValue(c.nameplate.zeroOffset, m), 0.0);
    }
}

TEST(VoltageNameplateScale, RefusesUnusableNameplates)
{
    struct Case {
        const char *name;
        InputKind kind;
        VoltageNameplateSettings nameplate;
    };
    // IEPE input takes neither a zero offset nor a negative sensitivity, though voltage input
    // accepts both. The last two entries have finite fields but overflow in the result: 1000 /
    // 1e-320 exceeds the largest double, about 1.8e308, and with a finite gain of 1e13 the offset
    // 1e13 * 1e300 does so too.
    const Case cases[] = {
        {"bridge input", InputKind::Bridge, {10, 0, 4, 100}},
        {"iepe with zero offset", InputKind::Iepe, {10, 0.1, 8, 0}},
        {"iepe with negative sensitivity", InputKind::Iepe, {-10, 0, 8, 0}},
        {"zero sensitivity", InputKind::Voltage, {0, 0, 4, 0}},
        {"NaN sensitivity", InputKind::Voltage, {kNaN, 0, 4, 0}},
        {"infinite zero offset", InputKind::Voltage, {10, kInf, 4, 0}},
        {"unit 59", InputKind::Voltage, {10, 0, 59, 0}},
        {"negative range", InputKind::Voltage, {10, 0, 4, -1}},
        {"range above the limit", InputKind::Voltage, {10, 0, 4, 16777.216}},
        {"NaN range", InputKind::Engineering, {10, 0, 4, kNaN}},
        {"gain overflows", InputKind::Voltage, {1e-320, 0, 4, 0}},
        {"offset overflows", InputKind::Voltage, {1e-10, 1e300, 4, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(throwsExactly<std::invalid_argument>([&] { voltageNameplateScale(c.kind, c.nameplate); },
                                                         "Invalid voltage sensor nameplate"));
    }
}

TEST(OutsideInputRange, OnlyPhysicalNonBridgeInputsWithARange)
{
    struct Case {
        const char *name;
        InputKind kind;
        bool derived;
        std::optional<double> voltageRange;
        double input;
        bool outside;
    };
    // The limit is inclusive and holds for both signs: 10.0 passes, 10.5 and -10.5 do not. The
    // exempt entries use an input of 1e9, and the derived and bridge ones have a range set, so
    // applying it by mistake would show at once.
    const Case cases[] = {
        {"at the range", InputKind::Voltage, false, 10.0, 10.0, false},
        {"above the range", InputKind::Voltage, false, 10.0, 10.5, true},
        {"below the range", InputKind::Iepe, false, 10.0, -10.5, true},
        {"engineering input", InputKind::Engineering, false, 10.0, 11.0, true},
        {"no range", InputKind::Voltage, false, std::nullopt, 1e9, false},
        {"derived channel", InputKind::Voltage, true, 10.0, 1e9, false},
        {"bridge channel", InputKind::Bridge, false, 10.0, 1e9, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChannelDescriptor d;
        d.inputKind = c.kind;
        d.derived = c.derived;
        d.voltageRange = c.voltageRange;
        EXPECT_EQ(outsideInputRange(d, c.input), c.outside);
    }
}

}  // namespace
}  // namespace tamrel
