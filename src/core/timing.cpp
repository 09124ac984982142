/*
 * Implements the rate arithmetic of SampleRate and the sample access and timing of SampleBlock.
 * Rates stay exact fractions until hertz() divides them. A block's scale input comes from its own
 * samples or, for an electrical model, from its companion, and outsideScale joins the model's
 * limits with the flags of both. secondsAt prefers period plus anchor, then rate plus anchor, then
 * the absolute index over the rate.
 */
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "core/model.h"
#include "core/scale.h"

namespace tamrel {
namespace {

// Binary GCD; both arguments non-zero.
std::uint64_t gcd(std::uint64_t a, std::uint64_t b)
{
    // The power of two common to both, put back at the end. For 12 and 8 it is 2; the odd parts 3
    // and 1 reduce to 1, giving 4. A zero argument would lead to a shift by 64, which is
    // undefined.
    const int shift = std::countr_zero(a | b);
    a >>= std::countr_zero(a);
    do {
        b >>= std::countr_zero(b);
        if (a > b)
            std::swap(a, b);
        b -= a;
    } while (b != 0);
    return a << shift;
}

bool indexOverflows(std::uint64_t first, std::size_t index)
{
    // Written as a subtraction because first + index could itself wrap.
    return index > std::numeric_limits<std::uint64_t>::max() - first;
}

}  // namespace

double SampleRate::hertz() const
{
    if (numerator == 0 || denominator == 0)
        throw std::invalid_argument("Invalid sample rate");
    return static_cast<double>(numerator) / static_cast<double>(denominator);
}

double SampleRate::secondsAt(std::uint64_t index) const
{
    return static_cast<double>(index) / hertz();
}

bool SampleRate::operator==(const SampleRate &other) const
{
    // Keeps zeros away from gcd; such rates are equal only when both parts match exactly.
    if (numerator == 0 || denominator == 0 || other.numerator == 0 || other.denominator == 0)
        return numerator == other.numerator && denominator == other.denominator;
    const std::uint64_t a = gcd(numerator, denominator);
    const std::uint64_t b = gcd(other.numerator, other.denominator);
    // Reducing makes 2000/2 equal 1000/1 without cross products, which could overflow 64 bits.
    return numerator / a == other.numerator / b && denominator / a == other.denominator / b;
}

std::size_t SampleBlock::size() const
{
    return std::visit([](const auto &v) { return v.size(); }, samples);
}

double SampleBlock::rawAt(std::size_t index) const
{
    if (const auto *ints = std::get_if<std::vector<std::int32_t>>(&samples))
        return static_cast<double>(ints->at(index));
    return std::get<std::vector<double>>(samples).at(index);
}

double SampleBlock::scaleInputAt(std::size_t index, const ScaleModel &model) const
{
    if (!model.electricalInput)
        return rawAt(index);
    // NaN rather than the raw code, which the model would take for microvolts.
    if (!companion)
        return std::numeric_limits<double>::quiet_NaN();
    return companion->rawAt(index) / 1000.0;  // nanovolts to microvolts
}

bool SampleBlock::outsideScale(double input, const ScaleModel &model) const
{
    if (outsideCalibration(input, model))
        return true;
    // A model with a table is judged by its own limits, so the block's flag counts only without
    // one.
    if (model.points.empty() && (flags & kSampleOutOfRange))
        return true;
    if (!model.electricalInput || !companion)
        return false;
    return (companion->flags & kSampleOutOfRange) != 0;
}

double SampleBlock::secondsAt(std::size_t index) const
{
    double t;
    if (samplePeriod) {
        if (!timeAnchor)
            throw std::runtime_error("Sample period requires time anchor");
        if (indexOverflows(firstIndex, index))
            throw std::runtime_error("Sample index overflow");
        if (!std::isfinite(*samplePeriod) || *samplePeriod <= 0.0)
            throw std::runtime_error("Invalid sample period");
        // The index is relative to the block here; firstIndex matters only to the overflow check.
        t = static_cast<double>(static_cast<std::uint64_t>(index)) * *samplePeriod + *timeAnchor;
    } else {
        if (indexOverflows(firstIndex, index))
            throw std::runtime_error("Sample index overflow");
        // At 100 Hz with firstIndex 200, index 50 gives anchor + 0.5 s, or 2.5 s without an
        // anchor.
        if (timeAnchor)
            t = *timeAnchor + sampleRate.secondsAt(index);
        else
            t = sampleRate.secondsAt(firstIndex + index);
    }
    if (!std::isfinite(t) || t < 0.0)
        throw std::runtime_error("Invalid sample timestamp");
    return t;
}

}  // namespace tamrel
