/*
 * Checks the calibration arithmetic in three parts: a piecewise linear curve bound to the
 * conditions it was taken under, a straight-line fit for IEPE RMS points, and the shift that moves
 * a fixture's zero load onto the natural zero. The curve refuses to answer outside its table or
 * under changed conditions, while the fitted line applies everywhere. Most refusals are run from
 * case tables that pin the exact message, which also fixes the order in which the checks are made
 * when an input breaks more than one rule.
 */
#include "core/calibration.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/scale.h"
#include "support/throws.h"

namespace tamrel {
namespace {

using test::throwsExactly;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The defaults are the conditions the curves below are built under, so a test can change one of
// them and leave the others matching.
InputSettings conditions(SampleRate rate = {2400, 1}, std::uint16_t gain = 32, bool wiring = true)
{
    InputSettings s;
    s.sampleRate = rate;
    s.gain = gain;
    s.wiring = wiring;
    return s;
}

// The two segments have different slopes, 0.1 and then 0.2, so using the wrong segment, or one
// line from end to end, gives a visibly wrong value.
const std::vector<CalibrationPoint> kTable{{0, 0}, {100, 10}, {300, 50}};

TEST(CalibrationCurve, RefusesTablesItCannotEvaluate)
{
    struct Case {
        const char *name;
        std::vector<CalibrationPoint> points;
        SampleRate rate;
        std::string sensor;
        const char *message;
    };
    // Some cases break two rules at once to fix the order: point count and sensor identity first,
    // then the rate, then the points themselves. Inputs must rise strictly, and every number must
    // be finite.
    const Case cases[] = {
        {"one point", {{0, 0}}, {2400, 1}, "s1", "Calibration needs points and a sensor identity"},
        {"no sensor", kTable, {2400, 1}, "", "Calibration needs points and a sensor identity"},
        {"points checked before the rate", {{0, 0}}, {0, 1}, "s1", "Calibration needs points and a sensor identity"},
        {"rate without denominator", kTable, {2400, 0}, "s1", "Invalid sample rate"},
        {"rate checked before the points", {{0, 0}, {0, 1}}, {0, 1}, "s1", "Invalid sample rate"},
        {"equal inputs", {{0, 0}, {0, 1}}, {2400, 1}, "s1", "Invalid calibration points"},
        {"falling inputs, not sorted for the caller", {{100, 10}, {0, 0}}, {2400, 1}, "s1",
         "Invalid calibration points"},
        {"NaN input", {{0, 0}, {kNaN, 1}}, {2400, 1}, "s1", "Invalid calibration points"},
        {"infinite value", {{0, 0}, {1, kInf}}, {2400, 1}, "s1", "Invalid calibration points"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(throwsExactly<std::invalid_argument>(
            [&] { CalibrationCurve(c.points, conditions(c.rate), c.sensor); }, c.message));
    }
}

TEST(CalibrationCurve, InterpolatesInsideItsTableOnly)
{
    const CalibrationCurve curve(kTable, conditions(), "s1");
    const InputSettings now = conditions();
    EXPECT_EQ(curve.evaluate(0, now, "s1"), 0.0);  // the first input gives the first value
    EXPECT_EQ(curve.evaluate(50, now, "s1"), 5.0);
    EXPECT_EQ(curve.evaluate(100, now, "s1"), 10.0);
    // In the second segment: 10 + (200 - 100) * (50 - 10) / (300 - 100) = 30. A single line from
    // the first point to the last would give about 33.3.
    EXPECT_EQ(curve.evaluate(200, now, "s1"), 30.0);
    EXPECT_EQ(curve.evaluate(300, now, "s1"), 50.0);
    // The first two are the closest doubles outside the table, so the limits have no tolerance.
    // NaN needs its own case because it compares false with both limits, and a plain "below or
    // above" test would let it through.
    for (double x : {std::nextafter(0.0, -1.0), std::nextafter(300.0, 400.0), -kInf, kNaN}) {
        SCOPED_TRACE(x);
        EXPECT_TRUE(throwsExactly<std::out_of_range>([&] { curve.evaluate(x, now, "s1"); },
                                                     "Outside calibrated range"));
    }
}

TEST(CalibrationCurve, ReturnsATablePointsValueExactly)
{
    // Interpolated, (0.2 - 0.1) * (0.5 - 0.1) / (0.2 - 0.1) + 0.1 would not round back to 0.5.
    const std::vector<CalibrationPoint> table{{0.1, 0.1}, {0.2, 0.5}, {0.3, 0.7}};
    const CalibrationCurve curve(table, conditions(), "s1");
    // Exact equality is meant here, at the first, middle and last point; a tolerance would hide
    // the rounding described above.
    for (const CalibrationPoint &p : table)
        EXPECT_EQ(curve.evaluate(p.input, conditions(), "s1"), p.value);
}

TEST(CalibrationCurve, EvaluatesOnlyUnderTheConditionsItWasTakenAt)
{
    const CalibrationCurve curve(kTable, conditions({2400, 1}), "s1");
    // 9600/4 and 2400/1 are both 2400 Hz, so rates are compared by value and not field by field.
    EXPECT_EQ(curve.evaluate(0, conditions({9600, 4}), "s1"), 0.0);  // the same rate, written otherwise

    struct Case {
        const char *name;
        InputSettings now;
        std::string sensor;
    };
    // Each case differs from the curve's conditions in one respect only, so none can pass because
    // of another. An invalid current rate counts as stale here, although the constructor has a
    // message of its own for it.
    const Case stale[] = {
        {"other rate", conditions({4800, 1}), "s1"},
        {"other gain", conditions({2400, 1}, 64), "s1"},
        {"other wiring", conditions({2400, 1}, 32, false), "s1"},
        {"other sensor", conditions(), "s2"},
        {"invalid rate", conditions({0, 1}), "s1"},
    };
    // Every case is tried with an input inside the table and with one far outside it.
    for (const Case &c : stale) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { curve.evaluate(50, c.now, c.sensor); },
                                                      "Calibration conditions are stale"));
        // Stale conditions are reported before the range.
        EXPECT_TRUE(throwsExactly<std::runtime_error>([&] { curve.evaluate(1e9, c.now, c.sensor); },
                                                      "Calibration conditions are stale"));
    }
}

TEST(IepeRmsScale, FitsALineThroughTheOriginThatIsNeverOutside)
{
    // The points are given in falling order on purpose: this function sorts them, unlike
    // CalibrationCurve, which refuses them. The gain is the least-squares slope through the
    // origin, sum(input * value) / sum(input * input) = (0.1 * 1.0 + 0.2 * 2.1) / (0.01 + 0.04).
    const ScaleModel m = iepeRmsScale({{0.2, 2.1}, {0.1, 1.0}}, 159.2, "iepe-1");
    EXPECT_EQ(m.source, "iepe-1");
    EXPECT_DOUBLE_EQ(m.gain, 10.4);  // 0.52 / 0.05
    EXPECT_EQ(m.offset, 0.0);
    EXPECT_TRUE(m.valid);
    ASSERT_EQ(m.points.size(), 2u);
    EXPECT_EQ(m.points[0].input, 0.1);  // sorted by input
    EXPECT_EQ(m.points[1].input, 0.2);
    EXPECT_FALSE(m.electricalInput);
    EXPECT_FALSE(m.fullScale.has_value());
    EXPECT_EQ(m.referenceFrequencyHz, 159.2);
    EXPECT_EQ(m.nominalOffset, 0.0);
    // The linear form applies everywhere, also far outside the points.
    EXPECT_DOUBLE_EQ(scaledValue(0.15, m), 0.15 * m.gain);
    // 50.0 is 250 times the largest calibrated input, yet it is scaled by the same gain and not
    // reported as outside.
    EXPECT_DOUBLE_EQ(scaledValue(50.0, m), 50.0 * m.gain);
    EXPECT_FALSE(outsideCalibration(50.0, m));
}

TEST(IepeRmsScale, RefusesPointsThatGiveNoSensitivity)
{
    // In English, the three messages say: 2 to 11 valid positive RMS points and a reference
    // frequency are needed; measured voltage and reference amplitude must rise together without
    // repeats; the fitted sensitivity is invalid.
    const char *unusable = "IEPE 标定需要 2 至 11 个有效的正 RMS 点和参考频率";
    const char *notRising = "IEPE 标定的实测电压与参考幅值必须同向递增，且不能重复";
    const char *badFit = "IEPE 标定拟合的灵敏度无效";
    const std::vector<CalibrationPoint> good{{0.1, 1.0}, {0.2, 2.1}};
    // All twelve points lie on one rising line, so only their number can be the reason for a
    // refusal.
    std::vector<CalibrationPoint> twelve;
    for (int i = 1; i <= 12; ++i)
        twelve.push_back({0.1 * i, 1.0 * i});
    std::vector<CalibrationPoint> eleven(twelve.begin(), twelve.end() - 1);
    // Accepted at both limits at once: eleven points is the most allowed, and 1 Hz the lowest
    // reference frequency.
    EXPECT_NO_THROW(iepeRmsScale(eleven, 1.0, "x"));

    struct Case {
        const char *name;
        std::vector<CalibrationPoint> points;
        double frequency;
        const char *message;
    };
    // The overflow case passes the earlier checks, being positive, finite and rising, but 1e200
    // squared is beyond the range of a double. The sum of squares becomes infinite and only the
    // check on the fitted gain can catch it.
    const Case cases[] = {
        {"reference frequency below 1 Hz", good, 0.5, unusable},
        {"reference frequency NaN", good, kNaN, unusable},
        {"reference frequency infinite", good, kInf, unusable},
        {"one point", {{0.1, 1.0}}, 100, unusable},
        {"twelve points", twelve, 100, unusable},
        {"zero input", {{0.0, 1.0}, {0.2, 2.1}}, 100, unusable},
        {"negative value", {{0.1, -1.0}, {0.2, 2.1}}, 100, unusable},
        {"infinite input", {{0.1, 1.0}, {kInf, 2.1}}, 100, unusable},
        {"equal values", {{0.1, 2.0}, {0.2, 2.0}}, 100, notRising},
        {"equal inputs", {{0.1, 1.0}, {0.1, 2.0}}, 100, notRising},
        {"value falling as the input rises", {{0.1, 2.0}, {0.2, 1.0}}, 100, notRising},
        {"squares overflow", {{1e200, 1e-300}, {2e200, 2e-300}}, 100, badFit},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(throwsExactly<std::invalid_argument>([&] { iepeRmsScale(c.points, c.frequency, "x"); },
                                                         c.message));
    }
}

TEST(CorrectFixtureZero, ShiftsEveryInputSoThatTheZeroLoadLandsOnTheNaturalZero)
{
    const std::vector<CalibrationPoint> table{{100, 0}, {200, 5}, {300, 10}};
    // The zero load was measured at 100 and the natural zero is 90, so every input drops by 10.
    // The spacing between the points, and with it the slope, stays the same, and the loads are not
    // touched.
    const auto moved = correctFixtureZero(table, 90.0);
    ASSERT_EQ(moved.size(), 3u);
    EXPECT_EQ(moved[0].input, 90.0);
    EXPECT_EQ(moved[1].input, 190.0);
    EXPECT_EQ(moved[2].input, 290.0);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(moved[i].value, table[i].value);

    // Without a natural zero there is nothing to correct and the inputs come back as they were.
    const auto unchanged = correctFixtureZero(table, std::nullopt);
    ASSERT_EQ(unchanged.size(), 3u);
    EXPECT_EQ(unchanged[1].input, 200.0);

    // The zero point alone is enough here, although a curve could not be built from it.
    const auto single = correctFixtureZero({{100, 0}}, 90.0);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].input, 90.0);

    // 0.3 - (0.3 - 0.1) is 0.10000000000000003; the zero point lands exactly.
    EXPECT_EQ(correctFixtureZero({{0.3, 0}, {1.0, 1}}, 0.1)[0].input, 0.1);
}

TEST(CorrectFixtureZero, NeedsAZeroLoadFirstAndAFiniteNaturalZero)
{
    // In English: the first loading point must be the zero load, with a target load of 0. An empty
    // table gets the same message, because it has no first point to check.
    const char *noZero = "首个加载点必须是零加载点，目标载荷为 0";
    EXPECT_TRUE(throwsExactly<std::invalid_argument>([] { correctFixtureZero({}, 90.0); }, noZero));
    EXPECT_TRUE(throwsExactly<std::invalid_argument>([] { correctFixtureZero({{100, 0.5}, {200, 5}}, 90.0); },
                                                     noZero));
    // Checked also when there is nothing to move.
    EXPECT_TRUE(throwsExactly<std::invalid_argument>(
        [] { correctFixtureZero({{200, 5}, {100, 0}}, std::nullopt); }, noZero));
    // These tables have a proper zero load, so only the natural zero can be refused; the message
    // says that it is invalid. Shifting by NaN or infinity would spoil every input.
    for (double zero : {kNaN, kInf}) {
        EXPECT_TRUE(throwsExactly<std::invalid_argument>([&] { correctFixtureZero({{100, 0}}, zero); },
                                                         "自然零点无效"));
    }
}

}  // namespace
}  // namespace tamrel
