// Calibration helpers for applications that calibrate channels themselves: a
// curve bound to the conditions it was taken under, an IEPE sensitivity fit,
// and the move of a loading table onto a measured natural zero. The session,
// the simulator and the driver do not use them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/model.h"

namespace tamrel {

// A table taken under given input settings for one sensor; it evaluates only
// under the same conditions, and only inside its table.
class CalibrationCurve {
public:
    // Throws std::invalid_argument: "Calibration needs points and a sensor
    // identity" (fewer than 2 points, empty sensorId), "Invalid sample rate"
    // (conditions.sampleRate), "Invalid calibration points" (a value that is
    // not finite, inputs not strictly increasing; they are not sorted here).
    CalibrationCurve(std::vector<CalibrationPoint> points, InputSettings conditions, std::string sensorId);

    // Linear interpolation between the table's points. Throws
    // std::runtime_error "Calibration conditions are stale" when the rate
    // (as a fraction), gain, wiring flag or sensor differ from the curve's,
    // and std::out_of_range "Outside calibrated range" for an input that is
    // not finite or lies outside the table.
    double evaluate(double input, const InputSettings &current, const std::string &sensorId) const;

    const std::vector<CalibrationPoint> &points() const noexcept { return table; }
    const InputSettings &conditions() const noexcept { return taken; }
    const std::string &sensorId() const noexcept { return sensor; }

private:
    std::vector<CalibrationPoint> table;
    InputSettings taken;
    std::string sensor;
};

// Least-squares sensitivity through the origin from (measured RMS volts,
// reference RMS amplitude) points: a linear model carrying the reference
// frequency, so it is never "outside calibration". Throws
// std::invalid_argument on fewer than 2 or more than 11 points, a point or
// frequency that is not usable, points not rising together, or a fit that
// gives no positive finite gain.
ScaleModel iepeRmsScale(std::vector<CalibrationPoint> points, double referenceFrequencyHz, std::string label);

// Moves a loading table whose first point is the zero load onto the natural
// zero measured on the fixture: every input shifts by the same amount, the
// first one onto naturalZero; values stay. Without naturalZero the table comes
// back unchanged. Throws std::invalid_argument when the table is empty, its
// first value is not 0, or naturalZero is not finite.
std::vector<CalibrationPoint> correctFixtureZero(std::vector<CalibrationPoint> points,
                                                 std::optional<double> naturalZero);

}  // namespace tamrel
