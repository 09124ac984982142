/*
 * Evaluates calibration tables under the conditions they were taken in, fits a sensitivity to
 * measured points and shifts a loading table to a new zero. A curve checks its points once in the
 * constructor, so evaluation has only the conditions and the input left to test. The two free
 * functions rework their own copy of the table, and input they refuse ends in an exception, not a
 * partial result.
 */
#include "core/calibration.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "core/scale.h"

namespace tamrel {

CalibrationCurve::CalibrationCurve(std::vector<CalibrationPoint> points, InputSettings conditions,
                                   std::string sensorId)
    : table(std::move(points)), taken(conditions), sensor(std::move(sensorId))
{
    // The checks read the members because the parameters have already been moved from.
    if (table.size() < 2 || sensor.empty())
        throw std::invalid_argument("Calibration needs points and a sensor identity");
    taken.sampleRate.hertz();  // throws "Invalid sample rate"
    for (std::size_t i = 0; i < table.size(); ++i) {
        const CalibrationPoint &p = table[i];
        // The negated comparison refuses equal inputs as well as falling ones: 1, 2, 2 throws at i
        // = 2. evaluate() divides by the difference of neighbouring inputs and relies on this.
        if (!std::isfinite(p.input) || !std::isfinite(p.value) || (i > 0 && !(table[i - 1].input < p.input)))
            throw std::invalid_argument("Invalid calibration points");
    }
}

double CalibrationCurve::evaluate(double x, const InputSettings &current, const std::string &sensorId) const
{
    if (!(current.sampleRate == taken.sampleRate) || current.gain != taken.gain ||
        current.wiring != taken.wiring || sensorId != sensor)
        throw std::runtime_error("Calibration conditions are stale");
    // NaN would pass both comparisons, hence isfinite. Past this test lower_bound cannot return
    // end().
    if (!std::isfinite(x) || x < table.front().input || x > table.back().input)
        throw std::out_of_range("Outside calibrated range");
    const auto at = std::lower_bound(table.begin(), table.end(), x,
                                     [](const CalibrationPoint &p, double v) { return p.input < v; });
    // On a point (the first one included) its value is returned as it is,
    // not through the rounding of the interpolation.
    if (at->input == x)
        return at->value;
    // x lies strictly between two points here, so at is not the first one. Points (0, 0) and (2,
    // 10) with x = 0.5 give 0.5 * 10 / 2 + 0 = 2.5.
    const CalibrationPoint &a = *(at - 1);
    const CalibrationPoint &b = *at;
    return (x - a.input) * (b.value - a.value) / (b.input - a.input) + a.value;
}

ScaleModel iepeRmsScale(std::vector<CalibrationPoint> points, double referenceFrequencyHz, std::string label)
{
    const bool usable =
        std::isfinite(referenceFrequencyHz) && referenceFrequencyHz >= 1.0 && points.size() >= kMinTablePoints &&
        points.size() <= kMaxTablePoints && std::all_of(points.begin(), points.end(), [](const CalibrationPoint &p) {
            return std::isfinite(p.input) && std::isfinite(p.value) && p.input > 0.0 && p.value > 0.0;
        });
    if (!usable)
        throw std::invalid_argument("IEPE 标定需要 2 至 11 个有效的正 RMS 点和参考频率");
    std::sort(points.begin(), points.end(),
              [](const CalibrationPoint &a, const CalibrationPoint &b) { return a.input < b.input; });
    double sumXY = 0.0;
    double sumXX = 0.0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const CalibrationPoint &p = points[i];
        if (i > 0 && !(p.input > points[i - 1].input && p.value > points[i - 1].value))
            throw std::invalid_argument("IEPE 标定的实测电压与参考幅值必须同向递增，且不能重复");
        sumXY += p.input * p.value;
        sumXX += p.input * p.input;
    }
    // Points (1, 2) and (2, 5) give (2 + 10) / (1 + 4) = 2.4.
    const double gain = sumXY / sumXX;
    // Squares of finite positive inputs can still underflow or overflow; two inputs near 1e-200
    // give 0 / 0, a NaN.
    if (!std::isfinite(gain) || gain <= 0.0)
        throw std::invalid_argument("IEPE 标定拟合的灵敏度无效");

    ScaleModel model;
    model.source = std::move(label);
    model.gain = gain;
    model.valid = true;
    model.points = std::move(points);
    model.referenceFrequencyHz = referenceFrequencyHz;
    return model;
}

std::vector<CalibrationPoint> correctFixtureZero(std::vector<CalibrationPoint> points,
                                                 std::optional<double> naturalZero)
{
    if (points.empty() || points.front().value != 0.0)
        throw std::invalid_argument("首个加载点必须是零加载点，目标载荷为 0");
    if (!naturalZero)
        return points;
    if (!std::isfinite(*naturalZero))
        throw std::invalid_argument("自然零点无效");
    // A first input of 0.5 and a natural zero of 0.2 give a shift of 0.3, so an input of 1.5
    // becomes 1.2.
    const double shift = points.front().input - *naturalZero;
    for (CalibrationPoint &p : points)
        p.input -= shift;
    // a - (a - b) need not round back to b; the zero point lands exactly.
    points.front().input = *naturalZero;
    return points;
}

}  // namespace tamrel
