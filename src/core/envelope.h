// Min/max envelope that thins a long trace for display while keeping its
// peaks and its markers. Pure arithmetic on PlotPoint, with no other state of
// the library: the command-line tool compiles this file into itself.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/model.h"

namespace tamrel {

// At most maxPoints points of `points`, in their order: all of them when they
// fit; otherwise the first and the last point and, in each of
// (maxPoints - 2) / 2 equal buckets of the inner points, the first largest and
// the first smallest value (NaN values take part only in a bucket that holds
// nothing else). An emitted point's markers summarise the points skipped since
// the previously emitted one: `flags` becomes 1 when it or a skipped point had
// flags; `breakFlag` becomes 1 when a skipped point had one and the previously
// emitted point carries none.
// Throws std::invalid_argument "Envelope needs at least four points" when
// maxPoints < 4.
std::vector<PlotPoint> peakEnvelope(std::span<const PlotPoint> points, std::size_t maxPoints);

}  // namespace tamrel
