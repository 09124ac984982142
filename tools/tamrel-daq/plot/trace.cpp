#include "plot/trace.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/envelope.h"
#include "tamrel_daq.h"

namespace tamrel::plot {
namespace {

constexpr std::size_t kGroupPoints = 64;   // points a closed group keeps
constexpr std::size_t kMaxGroups = 512;    // 32768 points: far more than a picture shows
constexpr std::size_t kMaxSpans = 4096;    // per kind; then close neighbours join
constexpr double kSpanResolution = 4096.0; // joined when closer than this part of the recording

}  // namespace

void Trace::add(double t, double value, std::uint32_t flags)
{
    const bool gap = (flags & TAMREL_DAQ_SAMPLE_GAP) != 0;
    const bool finite = std::isfinite(value);
    if (count == 0) {
        first = t;
    } else if (!gap) {
        spacingSum += t - previous;
        ++spacings;
    }
    mark(Region::Gap, gap, count == 0 ? t : previous, t);
    mark(Region::Alarm, (flags & TAMREL_DAQ_SAMPLE_ALARM) != 0, t, t);
    mark(Region::OutOfRange, (flags & TAMREL_DAQ_SAMPLE_OUT_OF_RANGE) != 0, t, t);
    mark(Region::NoValue, !finite || (flags & TAMREL_DAQ_SAMPLE_NOT_FINITE) != 0, t, t);
    ++count;
    previous = t;
    penUp = penUp || gap || !finite;
    if (!finite)
        return;
    keep(PlotPoint{t, value, 0, static_cast<std::uint8_t>(penUp ? 1 : 0)});
    penUp = false;
}

double Trace::estimatedRateHz() const
{
    if (spacings == 0 || !(spacingSum > 0.0))
        return 0.0;
    return static_cast<double>(spacings) / spacingSum;
}

void Trace::mark(Region kind, bool on, double from, double to)
{
    Track &r = regions[index(kind)];
    if (!on) {
        r.open = false;
        return;
    }
    ++r.samples;
    if (r.open || (!r.spans.empty() && from - r.spans.back().to <= r.joinBelow))
        r.spans.back().to = std::max(r.spans.back().to, to);
    else
        r.spans.push_back({from, to});
    r.open = kind != Region::Gap;  // each gap is a span of its own
    if (r.spans.size() <= kMaxSpans)
        return;
    // Join the closest spans until half the room is free again; what joins
    // lies closer than a pixel of any picture of the whole recording.
    const double extent = to - first;
    while (r.spans.size() > kMaxSpans / 2) {
        r.joinBelow = std::max({r.joinBelow * 2.0, extent / kSpanResolution, std::numeric_limits<double>::min()});
        std::size_t kept = 0;
        for (std::size_t i = 1; i < r.spans.size(); ++i) {
            if (r.spans[i].from - r.spans[kept].to <= r.joinBelow)
                r.spans[kept].to = std::max(r.spans[kept].to, r.spans[i].to);
            else
                r.spans[++kept] = r.spans[i];
        }
        r.spans.resize(kept + 1);
    }
}

void Trace::keep(const PlotPoint &p)
{
    if (span == 0)
        span = kGroupPoints;
    openGroup.push_back(p);
    ++openInputs;
    // Inside one group any thinning will do: the group ends as kGroupPoints
    // points, a pixel or two of the picture.
    if (openGroup.size() >= 2 * kGroupPoints)
        openGroup = peakEnvelope(openGroup, kGroupPoints);
    if (openInputs < span)
        return;
    groups.push_back(openGroup.size() > kGroupPoints ? peakEnvelope(openGroup, kGroupPoints)
                                                     : std::move(openGroup));
    openGroup.clear();
    openInputs = 0;
    if (groups.size() == kMaxGroups)
        halveGroups();
}

void Trace::halveGroups()
{
    std::vector<std::vector<PlotPoint>> merged;
    merged.reserve(groups.size() / 2 + 1);
    for (std::size_t i = 0; i + 1 < groups.size(); i += 2) {
        std::vector<PlotPoint> both = std::move(groups[i]);
        both.insert(both.end(), groups[i + 1].begin(), groups[i + 1].end());
        merged.push_back(peakEnvelope(both, kGroupPoints));
    }
    if (groups.size() % 2 != 0)
        merged.push_back(std::move(groups.back()));
    groups = std::move(merged);
    span *= 2;
}

std::vector<PlotPoint> Trace::points(std::size_t maxPoints) const
{
    std::vector<PlotPoint> all;
    std::size_t total = openGroup.size();
    for (const auto &g : groups)
        total += g.size();
    all.reserve(total);
    for (const auto &g : groups)
        all.insert(all.end(), g.begin(), g.end());
    all.insert(all.end(), openGroup.begin(), openGroup.end());
    return peakEnvelope(all, maxPoints);
}

}  // namespace tamrel::plot
