/*
 * Thins time-ordered samples into one trace per window and keeps 10 ms sums beside them for the
 * mean. add() gathers samples in each level's open column; once a sample falls in another column,
 * close() thins the old one into both kept, which history() reads, and fresh, which lasts until
 * takeFresh(). A column still open is in neither, so a trace trails the newest sample by up to one
 * column.
 */
#include "live/feed.h"

#include <cmath>

#include "core/envelope.h"

namespace tamrel::live {
namespace {

constexpr double kBinS = 0.01;
constexpr double kLongestMeanS = 10.0;

}  // namespace

std::optional<std::size_t> windowIndex(double seconds)
{
    for (std::size_t i = 0; i < kWindowsS.size(); ++i) {
        if (kWindowsS[i] == seconds)
            return i;
    }
    return std::nullopt;
}

std::array<Feed::Level, kWindowsS.size()> Feed::makeLevels()
{
    // For the 10 s window a column is 10 / 500 = 0.02 s wide, for 300 s it is 0.6 s.
    std::array<Level, kWindowsS.size()> made;
    for (std::size_t i = 0; i < made.size(); ++i)
        made[i].width = kWindowsS[i] / static_cast<double>(kColumns);
    return made;
}

void Feed::reset()
{
    levels = makeLevels();
    bins.clear();
    last.reset();
    lastFinite.reset();
}

void Feed::close(Level &level)
{
    // True for the first sample after a reset, whose column differs from the initial INT64_MIN
    // with nothing gathered yet.
    if (level.open.empty())
        return;
    // The envelope keeps the column's extremes, and marks a point that
    // stands for skipped samples with flags or a lifted pen.
    for (const PlotPoint &p : peakEnvelope(level.open, kColumnPoints)) {
        level.kept.push_back(p);
        level.fresh.push_back(p);
    }
    level.open.clear();
    // Closed columns older than the window (and one column) go.
    const double oldest = level.kept.back().x - level.width * static_cast<double>(kColumns + 1);
    while (!level.kept.empty() && level.kept.front().x < oldest)
        level.kept.pop_front();
}

void Feed::add(std::span<const TamrelDaqSample> samples)
{
    for (const TamrelDaqSample &s : samples) {
        PlotPoint p;
        p.x = s.time_s;
        p.value = s.value;
        // Marked on the page: alarms, out of range, no value. A gap lifts the
        // pen instead, and every simulated sample would be marked.
        p.flags = static_cast<std::uint8_t>(s.flags & ~std::uint32_t{TAMREL_DAQ_SAMPLE_GAP | TAMREL_DAQ_SAMPLE_SIMULATED});
        p.breakFlag = (s.flags & TAMREL_DAQ_SAMPLE_GAP) != 0 ? 1 : 0;
        for (Level &level : levels) {
            const auto column = static_cast<std::int64_t>(std::floor(s.time_s / level.width));
            if (column != level.column) {
                close(level);
                level.column = column;
            }
            level.open.push_back(p);
        }
        last = s;
        // A value that is not finite still reaches the traces and `last`, but one NaN in a bin
        // would spoil every mean over it.
        if (!std::isfinite(s.value))
            continue;
        lastFinite = s.value;
        const auto bin = static_cast<std::int64_t>(std::floor(s.time_s / kBinS));
        if (bins.empty() || bins.back().index != bin)
            bins.push_back({bin, 0.0, 0});
        bins.back().sum += s.value;
        ++bins.back().count;
        // At most 1001 bins stay. Stretches without finite values make no bins, so old ones can
        // linger; mean() goes by index, not by position.
        while (bins.size() > static_cast<std::size_t>(kLongestMeanS / kBinS) + 1)
            bins.pop_front();
    }
}

void Feed::takeFresh()
{
    for (Level &level : levels)
        level.fresh.clear();
}

std::vector<PlotPoint> Feed::history(std::size_t w) const
{
    const Level &level = levels[w];
    std::vector<PlotPoint> points;
    if (level.kept.empty())
        return points;
    const double from = level.kept.back().x - kWindowsS[w];
    for (const PlotPoint &p : level.kept) {
        if (p.x >= from)
            points.push_back(p);
    }
    return points;
}

std::optional<double> Feed::mean(double seconds) const
{
    if (seconds <= 0.0 || bins.empty())
        return lastFinite;
    // With 0.5 s and a newest index of 1234, `from` is 1184 and bins 1185 to 1234 count. Under 5
    // ms this rounds to no bins, and the newest finite value is returned.
    const auto from = bins.back().index - static_cast<std::int64_t>(std::llround(std::min(seconds, kLongestMeanS) / kBinS));
    double sum = 0.0;
    std::uint64_t count = 0;
    for (auto it = bins.rbegin(); it != bins.rend() && it->index > from; ++it) {
        sum += it->sum;
        count += it->count;
    }
    if (count == 0)
        return lastFinite;
    return sum / static_cast<double>(count);
}

void Feed::shift(double change)
{
    // Moving a sum by change times count moves its mean by exactly `change`. The traces keep the
    // values as recorded.
    for (Bin &bin : bins)
        bin.sum += change * static_cast<double>(bin.count);
    if (lastFinite)
        *lastFinite += change;
}

}  // namespace tamrel::live
