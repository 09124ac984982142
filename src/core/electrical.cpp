/*
 * Recomputes a channel's voltage from its raw converter codes and a stored calibration table, and
 * tells whether a given voltage block equals that result bit for bit. The check first matches the
 * two blocks' identity and timing, then runs the reconstruction and compares flags and samples.
 * The reconstruction turns the table into integers, interpolates inside it in integer arithmetic
 * and extrapolates outside it in floating point. A null result means the table does not apply to
 * the block, while a single unusable sample becomes NaN and sets a flag.
 */
#include "core/electrical.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace tamrel {
namespace {

constexpr std::int32_t kClipLow = -8388607;  // codes outside are the converter's clip codes
constexpr std::int32_t kClipHigh = 8388606;
constexpr double kFixedPointScale = 256.0;   // table codes are raw codes x 256
constexpr std::int64_t kFixedLimit = std::int64_t{1} << 62;  // differences of two such values fit in 64 bits

struct FixedPoint {
    std::int64_t code = 0;
    std::int64_t nanovolts = 0;
};

// The table in the instrument's fixed point, or nothing when a point is not
// finite, the codes do not rise strictly, or a segment's arithmetic would not
// fit in 64 bits (a table the instrument could not have stored).
std::optional<std::vector<FixedPoint>> toFixedPoint(const std::vector<CalibrationPoint> &points)
{
    std::vector<FixedPoint> fixed;
    fixed.reserve(points.size());
    for (const CalibrationPoint &p : points) {
        // Table values are in microvolts. A point (100, 2.5) becomes code 25600 and 2500
        // nanovolts.
        const double code = p.input * kFixedPointScale;
        const double nanovolts = p.value * 1000.0;
        // Tested while still double, because llround gives an unspecified result for a value that
        // does not fit its return type.
        if (!std::isfinite(code) || !std::isfinite(nanovolts) || std::fabs(code) >= double(kFixedLimit) ||
            std::fabs(nanovolts) >= double(kFixedLimit))
            return std::nullopt;
        const FixedPoint f{std::llround(code), std::llround(nanovolts)};
        if (!fixed.empty()) {
            const std::int64_t dCode = f.code - fixed.back().code;
            const std::int64_t dNv = f.nanovolts - fixed.back().nanovolts;
            // Rounding can merge inputs that differ as doubles: 1.000 and 1.001 both become code
            // 256, and the table is refused.
            if (dCode <= 0)
                return std::nullopt;
            // The interpolation multiplies a nanovolt step by at most a code step.
            const auto step = static_cast<std::uint64_t>(dNv < 0 ? -dNv : dNv);
            const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            // Dividing the limit avoids the very overflow being tested for. A flat segment has
            // step 0 and must skip the division.
            if (step != 0 && static_cast<std::uint64_t>(dCode) > limit / step)
                return std::nullopt;
        }
        fixed.push_back(f);
    }
    return fixed;
}

bool sameBits(double a, double b)
{
    // NaNs may carry different payloads, so two of them count as equal. Everything else is
    // compared by bits, which tells 0.0 from -0.0.
    if (std::isnan(a) && std::isnan(b))
        return true;
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

}  // namespace

// Sample k of both blocks must stand for the same moment, so index, size, rate and all timing
// fields have to agree. Flags and the sample type are not looked at here.
bool isVoltageCompanion(const SampleBlock &p, const SampleBlock &c)
{
    return c.channelId == p.channelId + "/voltage" && c.firstIndex == p.firstIndex && c.size() == p.size() &&
           c.sampleRate == p.sampleRate && c.timeAnchor == p.timeAnchor && c.samplePeriod == p.samplePeriod &&
           c.deviceCounter == p.deviceCounter;
}

// The resulting samples are nanovolts held in doubles. The channel ids, the raw sample type, the
// gain and, unless the companion is rate independent, the sample rate must all fit the table, or
// the result is null.
std::shared_ptr<const SampleBlock> reconstructElectricalVoltage(const SampleBlock &block,
                                                                const ChannelDescriptor &primary,
                                                                const ChannelDescriptor &companion)
{
    if (block.channelId != primary.id)
        return nullptr;
    if (companion.id != primary.id + "/voltage" || !companion.voltageCompanion || !companion.electricalCalibration)
        return nullptr;
    const ElectricalCalibration &table = *companion.electricalCalibration;
    const auto *codes = std::get_if<std::vector<std::int32_t>>(&block.samples);
    if (!codes || codes->empty() || table.points.size() < 2 || table.gain != primary.settings.gain)
        return nullptr;
    if (!companion.electricalRateIndependent) {
        const SampleRate &rate = primary.settings.sampleRate;
        // Returns null before hertz() is asked, since that throws on an invalid rate.
        if (rate.numerator == 0 || rate.denominator == 0)
            return nullptr;
        const double milliHz = rate.hertz() * 1000.0;
        // Rates are compared in whole millihertz, so 1000/3 Hz matches a table rate of 333333. The
        // negated bound also turns away NaN and keeps llround within 64 bits.
        if (!(milliHz < 9e18) || table.rateMilliHz != std::llround(milliHz))
            return nullptr;
    }
    const std::optional<std::vector<FixedPoint>> fixed = toFixedPoint(table.points);
    if (!fixed)
        return nullptr;
    const std::vector<FixedPoint> &f = *fixed;
    const std::vector<CalibrationPoint> &p = table.points;
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    // Flags belong to the whole block, so an alarm turns all of its samples into NaN.
    const bool alarm = (block.flags & kSampleAlarm) != 0;

    std::vector<double> values;
    values.reserve(codes->size());
    std::uint32_t collected = 0;
    for (const std::int32_t v : *codes) {
        if (alarm || v < kClipLow || v > kClipHigh) {
            values.push_back(kNaN);
            collected |= kSampleNotFinite;
            continue;
        }
        const std::int64_t z = std::int64_t{v} * 256;
        // Codes outside the table extend the line through its two nearest points, using the
        // original doubles. With points (0, 0) and (100, 50), code 120 gives 1000 * (120 * 50 /
        // 100 + 0) = 60000 nV, flagged out of range.
        if (z < f.front().code || z > f.back().code) {
            const bool below = v < p.front().input;
            const CalibrationPoint &a = below ? p[0] : p[p.size() - 2];
            const CalibrationPoint &b = below ? p[1] : p[p.size() - 1];
            if (a.input == b.input) {
                values.push_back(kNaN);
                collected |= kSampleNotFinite;
            } else {
                values.push_back(1000.0 * ((v - a.input) * (b.value - a.value) / (b.input - a.input) + a.value));
                collected |= kSampleOutOfRange;
            }
            continue;
        }
        // Stops at the first point at or above z, or at the last one. A z equal to the first code
        // uses the first segment.
        std::size_t k = 1;
        while (k + 1 < f.size() && f[k].code < z)
            ++k;
        // Multiplying before dividing keeps the precision, and toFixedPoint() has made sure the
        // product fits. The division truncates toward zero: over codes 0 to 768 with a rise of 10
        // nV, raw code 1 gives 10 * 256 / 768 = 3.
        const std::int64_t l = f[k - 1].nanovolts + (f[k].nanovolts - f[k - 1].nanovolts) * (z - f[k - 1].code) /
                                                        (f[k].code - f[k - 1].code);
        // Interpolated results must fit in 32 bits, about 2.147 V either way. Extrapolated values
        // do not pass through this limit.
        if (l < std::numeric_limits<std::int32_t>::min() || l > std::numeric_limits<std::int32_t>::max()) {
            values.push_back(kNaN);
            collected |= kSampleNotFinite;
        } else {
            values.push_back(static_cast<double>(l));
        }
    }

    auto out = std::make_shared<SampleBlock>();
    out->channelId = companion.id;
    out->firstIndex = block.firstIndex;
    out->sampleRate = block.sampleRate;
    out->timeAnchor = block.timeAnchor;
    out->deviceCounter = block.deviceCounter;
    out->samplePeriod = block.samplePeriod;
    // Only these three flags carry over from the raw block. One bad sample is enough to mark the
    // whole output block.
    out->flags = (block.flags & (kSampleAlarm | kSampleGap | kSampleSimulated)) | collected;
    out->samples = std::move(values);
    return out;
}

bool canReconstructElectricalVoltage(const SampleBlock &primary, const SampleBlock &candidate,
                                     const ChannelDescriptor &primaryChannel,
                                     const ChannelDescriptor &companionChannel)
{
    if (!isVoltageCompanion(primary, candidate))
        return false;
    const auto *given = std::get_if<std::vector<double>>(&candidate.samples);
    if (!given)
        return false;
    const auto host = reconstructElectricalVoltage(primary, primaryChannel, companionChannel);
    // Flags must match exactly, so an extra flag on the candidate fails the check even when its
    // samples agree.
    if (!host || host->flags != candidate.flags)
        return false;
    const auto *computed = std::get_if<std::vector<double>>(&host->samples);
    if (!computed || computed->size() != given->size())
        return false;
    for (std::size_t i = 0; i < given->size(); ++i) {
        if (!sameBits((*computed)[i], (*given)[i]))
            return false;
    }
    return true;
}

}  // namespace tamrel
