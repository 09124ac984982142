#include "core/envelope.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tamrel {
namespace {

// Emits points[index] with the markers of what was skipped since the point
// emitted before it (`from` is the first skipped index).
void emit(std::span<const PlotPoint> points, std::size_t from, std::size_t index, std::vector<PlotPoint> &out)
{
    bool flagged = points[index].flags != 0;
    bool skippedBreak = false;
    for (std::size_t k = from; k < index; ++k) {
        flagged = flagged || points[k].flags != 0;
        skippedBreak = skippedBreak || points[k].breakFlag != 0;
    }
    PlotPoint p = points[index];
    p.flags = flagged ? 1 : 0;
    if (skippedBreak && !out.empty() && out.back().breakFlag == 0)
        p.breakFlag = 1;
    out.push_back(p);
}

}  // namespace

std::vector<PlotPoint> peakEnvelope(std::span<const PlotPoint> points, std::size_t maxPoints)
{
    if (maxPoints < 4)
        throw std::invalid_argument("Envelope needs at least four points");
    const std::size_t n = points.size();
    if (n <= maxPoints)
        return {points.begin(), points.end()};

    const std::size_t buckets = (maxPoints - 2) / 2;
    const std::size_t inner = n - 2;
    // Bucket i starts at i * inner / buckets + 1. Written as quotient and
    // remainder so that the product stays far below 2^64 (i * r < buckets^2).
    const std::size_t q = inner / buckets;
    const std::size_t r = inner % buckets;
    const auto boundary = [&](std::size_t i) { return i * q + i * r / buckets; };

    std::vector<PlotPoint> out;
    out.reserve(2 + 2 * buckets);
    emit(points, 0, 0, out);
    std::size_t next = 1;  // first index not yet emitted or skipped
    for (std::size_t i = 0; i < buckets; ++i) {
        const std::size_t first = boundary(i) + 1;
        const std::size_t last = boundary(i + 1);  // inclusive
        // A NaN orders against nothing, so extremes are sought among the
        // numbers; a bucket of NaN alone is represented by its first point.
        std::size_t start = first;
        while (start < last && std::isnan(points[start].value))
            ++start;
        std::size_t hi = start;
        std::size_t lo = start;
        for (std::size_t k = start + 1; k <= last; ++k) {
            if (points[k].value > points[hi].value)
                hi = k;
            if (points[k].value < points[lo].value)
                lo = k;
        }
        if (std::isnan(points[start].value))
            hi = lo = first;
        const std::size_t a = std::min(hi, lo);
        const std::size_t b = std::max(hi, lo);
        emit(points, next, a, out);
        next = a + 1;
        if (b != a) {
            emit(points, next, b, out);
            next = b + 1;
        }
    }
    emit(points, next, n - 1, out);
    return out;
}

}  // namespace tamrel
