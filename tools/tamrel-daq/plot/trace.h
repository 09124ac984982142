// The trace of a recording, kept sample by sample in bounded memory for a
// picture: thinned with the library's min/max envelope (compiled into the
// tool: it is pure arithmetic), so its peaks and gap markers survive any
// length of recording, and the flagged stretches (gaps, alarms, out of
// range, no value) kept at sample resolution. The flags are the C
// interface's TAMREL_DAQ_SAMPLE_* bits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/model.h"

namespace tamrel::plot {

// Kinds of flagged stretches, in the order the legend lists them.
enum class Region : std::size_t { Gap, Alarm, OutOfRange, NoValue };
inline constexpr std::size_t kRegionKinds = 4;

struct Span {
    double from = 0.0;  // seconds
    double to = 0.0;
};

class Trace {
public:
    // Samples in time order. A gap flag or a value that is not finite lifts
    // the pen: the line does not join the samples on either side.
    void add(double timeS, double value, std::uint32_t flags);

    std::uint64_t samples() const noexcept { return count; }
    double firstTime() const noexcept { return first; }
    double lastTime() const noexcept { return previous; }
    // Samples per second from the spacing of the samples (gaps left out);
    // 0 with fewer than two samples.
    double estimatedRateHz() const;

    // The thinned trace: at most maxPoints points (at least 4), each a sample
    // of the recording; breakFlag set where the pen lifts before a point.
    std::vector<PlotPoint> points(std::size_t maxPoints) const;

    // Flagged stretches of one kind in time order, and how many samples (for
    // gaps: how many gaps) they hold. Stretches closer than about 1/4096 of
    // the recording may have been joined to keep their number bounded.
    const std::vector<Span> &spans(Region kind) const { return regions[index(kind)].spans; }
    std::uint64_t flagged(Region kind) const { return regions[index(kind)].samples; }

private:
    struct Track {
        std::vector<Span> spans;
        std::uint64_t samples = 0;
        bool open = false;  // the previous sample extended the last span
        double joinBelow = 0.0;
    };
    static std::size_t index(Region kind) { return static_cast<std::size_t>(kind); }
    void mark(Region kind, bool on, double from, double to);
    void keep(const PlotPoint &p);
    void halveGroups();

    // Thinning: closed groups each stand for `span` kept points, reduced to at
    // most kGroupPoints; when there are kMaxGroups of them, neighbours merge
    // and `span` doubles, so every group covers as many samples as the next.
    std::vector<std::vector<PlotPoint>> groups;
    std::vector<PlotPoint> openGroup;
    std::uint64_t openInputs = 0;
    std::uint64_t span = 0;

    std::array<Track, kRegionKinds> regions;
    std::uint64_t count = 0;
    double first = 0.0;
    double previous = 0.0;
    bool penUp = false;
    double spacingSum = 0.0;
    std::uint64_t spacings = 0;
};

}  // namespace tamrel::plot
