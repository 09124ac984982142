// Pictures of recorded traces, as SVG files a web browser shows: labelled
// axes, the flagged stretches shaded behind the trace, and a title.
#pragma once

#include <string>
#include <vector>

#include "plot/trace.h"

namespace tamrel::plot {

struct Labels {
    std::string source;               // where the data came from: first part of the title
    std::string unit;                 // of the values; may be empty
    double rateHz = 0.0;              // 0: estimated from the samples
    std::vector<double> nominalRates; // an estimate within 1 % of one of these is shown as it
};

// The whole SVG document. Its size is bounded whatever the length of the
// recording (a few hundred kilobytes at most).
std::string renderSvg(const Trace &trace, const Labels &labels);

}  // namespace tamrel::plot
