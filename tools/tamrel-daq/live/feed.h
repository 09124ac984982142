// The live page's picture of the run: the last 300 s of samples, thinned
// for each window the page offers with the library's min/max envelope, so
// that a window never holds more than about 2,000 points whatever the rate.
// Pure arithmetic, no locks: its owner guards it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "core/model.h"
#include "tamrel_daq.h"

namespace tamrel::live {

// The windows the page offers, in seconds; 10 s by default.
inline constexpr std::array<double, 5> kWindowsS{5.0, 10.0, 30.0, 60.0, 300.0};
inline constexpr std::size_t kDefaultWindow = 1;
// Pixel columns per window; a column keeps its first, largest, smallest and
// last sample, so a window holds at most 4 * (kColumns + 1) points.
inline constexpr std::size_t kColumns = 500;
inline constexpr std::size_t kColumnPoints = 4;

// The index of the window of that many seconds, if the page offers it.
std::optional<std::size_t> windowIndex(double seconds);

class Feed {
public:
    // Samples in time order. A gap flag lifts the pen before its sample.
    void add(std::span<const TamrelDaqSample> samples);
    // Starts again (a new run: its time axis starts again).
    void reset();

    // Points of window w whose columns closed since the last takeFresh().
    const std::vector<PlotPoint> &fresh(std::size_t w) const { return levels[w].fresh; }
    void takeFresh();
    // The points of window w within its duration of the newest one.
    std::vector<PlotPoint> history(std::size_t w) const;

    // The newest sample, if any.
    const std::optional<TamrelDaqSample> &newest() const { return last; }
    // The mean of the finite values recorded over the last `seconds` (at
    // most 10): the newest value with 0; none without a finite value.
    std::optional<double> mean(double seconds) const;
    // Adds `change` to the values the mean is taken from: a tare changes
    // what the samples recorded before it would read now.
    void shift(double change);

private:
    struct Level {
        double width = 0.0;                // seconds a column covers
        std::int64_t column = INT64_MIN;   // the open column's number
        std::vector<PlotPoint> open;       // its samples
        std::deque<PlotPoint> kept;        // closed columns, thinned
        std::vector<PlotPoint> fresh;
    };
    // Sums of values per 10 ms, for the mean: the last 10 s of them.
    struct Bin {
        std::int64_t index = 0;
        double sum = 0.0;
        std::uint64_t count = 0;
    };
    void close(Level &level);

    std::array<Level, kWindowsS.size()> levels = makeLevels();
    std::deque<Bin> bins;
    std::optional<TamrelDaqSample> last;
    std::optional<double> lastFinite;

    static std::array<Level, kWindowsS.size()> makeLevels();
};

}  // namespace tamrel::live
