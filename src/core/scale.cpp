/*
 * Turns sensor nameplates and calibration tables into a ScaleModel, then evaluates that model and
 * checks its limits. The bridge nameplate builders return the pass-through model when their input
 * is unusable, whereas the table and voltage builders throw. scaledValue chooses between
 * pass-through, linear and table form from the model's fields alone, and outsideCalibration reuses
 * it to compare the result with full scale. The functions keep no state, but table evaluation
 * relies on points sorted by strictly rising input, which loadingScale establishes.
 */
#include "core/scale.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/units.h"

namespace tamrel {
namespace {

// Preconditions shared by both bridge nameplate builders (no upper limits here:
// an out-of-limit nameplate still scales, validation is the caller's business).
bool usableBridgeNameplate(const InputSettings &settings, const SensorProfile &profile)
{
    // Sensitivity is a divisor in both builders, so zero is refused; a negative one is allowed and
    // inverts the sign of the result.
    const BridgeSensorSettings &n = profile.nameplate;
    return settings.wiring && settings.gain != 0 && profile.valid && n.enabled &&
           nameplateUnit(n.unitCode) != nullptr && std::isfinite(n.sensitivityMvPerV) &&
           n.sensitivityMvPerV != 0.0 && std::isfinite(n.range) && n.range > 0.0;
}

}  // namespace

ScaleModel rawScale()
{
    // The defaults (valid false, gain 1, offset 0) make scaledValue return its input, so callers
    // must test `valid` before showing an engineering unit.
    ScaleModel model;
    model.source = "raw-unconfigured";
    return model;
}

void validateSensorSettings(const BridgeSensorSettings &s)
{
    if (!s.enabled || nameplateUnit(s.unitCode) == nullptr)
        throw std::invalid_argument("请选择传感器单位");
    const double sensitivity = s.sensitivityMvPerV;
    // isfinite has to be tested on its own: a NaN compares false with the limit and would
    // otherwise pass.
    if (!std::isfinite(sensitivity) || sensitivity == 0.0 || std::fabs(sensitivity) > kSensitivityLimitMvPerV)
        throw std::invalid_argument("传感器灵敏度须为非零数，范围 -100 至 100 mV/V");
    if (!std::isfinite(s.range) || s.range <= 0.0 || s.range > kNameplateRangeLimit)
        throw std::invalid_argument("量程须大于 0，最大为 16777.215（所选单位）");
}

ScaleModel bridgeNameplateScale(const InputSettings &settings, const SensorProfile &profile)
{
    if (!usableBridgeNameplate(settings, profile))
        return rawScale();
    const double range = profile.nameplate.range;
    ScaleModel model;
    model.source = "nameplate-ratiometric-adc24";
    // code / (gain x 2^23) is the bridge ratio in V/V; times 1000 gives mV/V, and range /
    // sensitivity turns that into load. With gain 128, 2 mV/V and range 100, code 2^23 reads
    // 390.625, and 100 is reached near code 2147484.
    model.gain = (1000.0 * range) / (settings.gain * kRawFullScale * profile.nameplate.sensitivityMvPerV);
    model.valid = true;
    model.fullScale = range;
    return model;
}

ScaleModel bridgeElectricalNameplateScale(const InputSettings &settings, const SensorProfile &profile,
                                          double excitationVolts)
{
    if (!usableBridgeNameplate(settings, profile) || !std::isfinite(excitationVolts) || excitationVolts <= 0.0)
        return rawScale();
    const double range = profile.nameplate.range;
    ScaleModel model;
    model.source = "nameplate-electrical-uv-v1";
    // Excitation x sensitivity is the output at full range in millivolts, and 1000 makes it
    // microvolts. With 5 V, 2 mV/V and range 100, full output is 10000 microvolts and the gain is
    // 0.01.
    model.gain = range / (excitationVolts * 1000.0 * profile.nameplate.sensitivityMvPerV);
    model.valid = true;
    model.electricalInput = true;
    model.fullScale = range;
    return model;
}

ScaleModel loadingScale(std::vector<CalibrationPoint> points, std::string label)
{
    if (points.size() < kMinTablePoints || points.size() > kMaxTablePoints)
        throw std::invalid_argument("标定需要 2 至 11 个有效加载点");
    // NaN inputs go last: a plain `<` is no ordering once a NaN is present, and
    // std::sort needs one. The walk below refuses the NaN point when it gets there.
    std::sort(points.begin(), points.end(), [](const CalibrationPoint &a, const CalibrationPoint &b) {
        return a.input < b.input || (std::isnan(b.input) && !std::isnan(a.input));
    });
    int direction = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const CalibrationPoint &p = points[i];
        // Each point is checked for finiteness before it is compared with its neighbour, so the
        // comparisons below see ordinary numbers only.
        if (!std::isfinite(p.input) || !std::isfinite(p.value) || p.input < kRawCodeMin ||
            p.input > kRawCodeMax || std::fabs(p.value) > kLoadLimit)
            throw std::invalid_argument("标定点超出设备可保存的范围");
        if (i == 0)
            continue;
        const CalibrationPoint &prev = points[i - 1];
        // After the sort this catches equal inputs, which would make scaledValue divide by zero.
        // Equal values are refused too, so the step below is either up or down.
        if (prev.input >= p.input || prev.value == p.value)
            throw std::invalid_argument("加载点的原始码或载荷重复，无法建立标定曲线");
        // The first pair sets the direction and later pairs must follow it: loads 0, 50, 100 or
        // 100, 50, 0 pass, while 0, 50, 20 throws.
        const int step = p.value > prev.value ? 1 : -1;
        if (direction != 0 && step != direction)
            throw std::invalid_argument("载荷与原始码不单调，请检查加载方向和采集点");
        direction = step;
    }
    ScaleModel model;
    model.source = std::move(label);
    model.valid = true;
    model.points = std::move(points);
    return model;
}

ScaleModel voltageNameplateScale(InputKind kind, const VoltageNameplateSettings &n)
{
    const auto fail = [] { throw std::invalid_argument("Invalid voltage sensor nameplate"); };
    if (kind == InputKind::Bridge || !std::isfinite(n.sensitivity) || !std::isfinite(n.zeroOffset) ||
        n.sensitivity == 0.0 || nameplateUnit(n.unitCode) == nullptr || !std::isfinite(n.range) ||
        n.range < 0.0 || n.range > kNameplateRangeLimit)
        fail();
    // Sensitivity is in millivolts per unit and the input in volts, hence 1000. With sensitivity
    // 100 and zero offset 0.5, gain is 10 and offset -5, so 1.5 V reads 10.
    double factor = 1000.0;
    if (kind == InputKind::Iepe) {
        if (n.sensitivity < 0.0 || n.zeroOffset != 0.0)
            fail();
    } else if (kind == InputKind::Engineering) {
        factor = 1.0;
    }
    const double gain = factor / n.sensitivity;
    // A tiny non-zero sensitivity such as 1e-310 passes the checks above, yet its quotient
    // overflows to infinity.
    if (!std::isfinite(gain))
        fail();
    const double offset = -n.zeroOffset * gain;
    if (!std::isfinite(offset))
        fail();
    ScaleModel model;
    model.source = "voltage-nameplate-v1";
    model.gain = gain;
    model.offset = offset;
    model.valid = true;
    if (n.range > 0.0)
        model.fullScale = n.range;
    // Marks the whole offset as nominal, so outsideCalibration tests the nameplate value itself;
    // only an offset changed afterwards is taken out.
    model.nominalOffset = offset;
    return model;
}

double scaledValue(double x, const ScaleModel &m)
{
    if (!m.valid)
        return x;
    // A table needs two points to have a segment; a model built by hand with
    // a single point falls back to its linear form instead of reading past it.
    if (m.points.size() < 2 || m.referenceFrequencyHz)
        return x * m.gain + m.offset;
    const auto &pts = m.points;
    // Finds the first point with an input above x, so an x equal to an inner point uses the
    // segment that starts there.
    auto upper = std::upper_bound(pts.begin(), pts.end(), x,
                                  [](double v, const CalibrationPoint &p) { return v < p.input; });
    // Segment ending at `upper`, clamped to the first and last segments.
    std::size_t end = static_cast<std::size_t>(upper - pts.begin());
    // With inputs 0, 100, 200, x = -10 gives 0, raised to 1, and x = 250 gives 3, lowered to 2;
    // values beyond the table thus extend the end segments.
    end = std::clamp<std::size_t>(end, 1, pts.size() - 1);
    const CalibrationPoint &a = pts[end - 1];
    const CalibrationPoint &b = pts[end];
    return (x - a.input) * (b.value - a.value) / (b.input - a.input) + a.value + m.offset;
}

bool outsideCalibration(double x, const ScaleModel &m)
{
    if (!m.valid || m.referenceFrequencyHz)
        return false;
    if (m.fullScale && *m.fullScale > 0.0) {
        // Takes out the offset added on top of the nameplate, so shifting the zero does not change
        // when the limit trips.
        const double v = std::fabs(scaledValue(x, m) - (m.offset - m.nominalOffset));
        // Needed because NaN > fullScale is false and would count as inside.
        if (!std::isfinite(v))
            return true;
        return v > *m.fullScale;
    }
    if (m.points.empty())
        return false;
    // Without a full scale the limit is on the input: the end points themselves are still inside.
    return x < m.points.front().input || x > m.points.back().input;
}

bool outsideInputRange(const ChannelDescriptor &descriptor, double x)
{
    if (descriptor.derived)
        return false;
    // The limit itself is inside, and a channel without a voltageRange is not checked.
    if (descriptor.inputKind != InputKind::Bridge)
        return descriptor.voltageRange && std::fabs(x) > *descriptor.voltageRange;
    return false;
}

}  // namespace tamrel
