/*
 * Draws a Trace as SVG text, 1200 by 640 pixels. renderSvg thins the trace to two points per pixel
 * column, derives the value axis from them, and appends element after element to one string
 * through appendf. SVG paints in document order, so the order of the calls is the layering: grid,
 * flagged stretches, trace, frame. Ticks, shading and line share the mappings px and py and so
 * line up. Text from the labels passes through escapeXml before it enters the document.
 */
#include "plot/svg.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <string_view>

namespace tamrel::plot {
namespace {

// Picture geometry, in pixels.
constexpr double kWidth = 1200, kHeight = 640;
// These margins leave a plot of 1072 by 492 pixels, hence at most 2144 points. The title, the
// sample count and the legend, whose boxes end at y 71, have to fit above kTop.
constexpr double kLeft = 96, kRight = 32, kTop = 84, kBottom = 64;
constexpr double kPlotWidth = kWidth - kLeft - kRight;
constexpr double kPlotHeight = kHeight - kTop - kBottom;
// Two points (the smallest and the largest value) per pixel column.
constexpr std::size_t kPicturePoints = 2 * static_cast<std::size_t>(kPlotWidth);

struct RegionStyle {
    const char *name;
    const char *colour;
};
// Indexed by Region, so the rows must stay in the order of that enum; a kind added there without a
// row here would have null strings.
constexpr RegionStyle kRegionStyles[kRegionKinds] = {
    {"gap", "#757575"},
    {"alarm", "#e53935"},
    {"out of range", "#fb8c00"},
    {"no value", "#8e24aa"},
};

__attribute__((format(printf, 2, 3))) void appendf(std::string &out, const char *format, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n > 0)
        out.append(buffer, std::min(static_cast<std::size_t>(n), sizeof buffer - 1));
}

// Bytes of UTF-8 sequences pass unchanged. The cast to unsigned matters for them: where char is
// signed they are negative and would count as control characters.
std::string escapeXml(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
            // Control characters are not allowed in XML 1.0 text.
            out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
        }
    }
    return out;
}

// A step of 1, 2 or 5 times a power of ten that cuts `range` into about `parts`.
double niceStep(double range, double parts)
{
    // A range of 60 in 10 parts gives raw 6, magnitude 1 and norm 6, so the step is 5 and makes 12
    // parts. The range must be above zero, or the logarithm has no finite value.
    const double raw = range / parts;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    const double norm = raw / magnitude;
    const double unit = norm < 1.5 ? 1.0 : norm < 3.0 ? 2.0 : norm < 7.0 ? 5.0 : 10.0;
    return unit * magnitude;
}

// Tick values from the first multiple of step at or above `low` up to `high`.
std::vector<double> ticks(double low, double high, double step)
{
    std::vector<double> out;
    // Ticks are whole multiples of the step, multiplied afresh each time, so rounding errors do
    // not add up. The 1e-9 tolerance keeps a tick on the edge: 3 * 0.1 comes out just above 0.3.
    // At most 64 are made.
    const double start = std::ceil(low / step - 1e-9);
    for (double k = start; k * step <= high + step * 1e-9 && out.size() < 64; k += 1.0)
        out.push_back(k * step == 0.0 ? 0.0 : k * step);  // no "-0"
    return out;
}

std::string tickLabel(double value, double step)
{
    char text[64];
    const double magnitude = std::max(std::fabs(value), step);
    if (magnitude >= 1e7 || step < 1e-6) {
        std::snprintf(text, sizeof text, "%.4g", value);
    } else {
        // As many decimals as the step needs: 0.05 has a floored logarithm of -2 and gets 2, while
        // 20 comes to -1, raised to 0. The added 1e-9 keeps a power of ten from slipping a decade
        // when log10 lands just below a whole number.
        const int decimals = std::clamp(static_cast<int>(-std::floor(std::log10(step) + 1e-9)), 0, 9);
        std::snprintf(text, sizeof text, "%.*f", decimals, value);
    }
    return text;
}

std::string rateText(const Trace &trace, const Labels &labels)
{
    char text[64];
    if (labels.rateHz > 0.0) {
        std::snprintf(text, sizeof text, "%g Hz", labels.rateHz);
        return text;
    }
    const double estimate = trace.estimatedRateHz();
    if (!(estimate > 0.0))
        return "rate unknown";
    // The first match in list order wins. With only 100 in the list, an estimate of 99.2 reads 100
    // Hz, while 98.5 reads about 98.5 Hz.
    for (const double nominal : labels.nominalRates) {
        if (std::fabs(estimate - nominal) <= 0.01 * nominal) {
            std::snprintf(text, sizeof text, "%g Hz", nominal);
            return text;
        }
    }
    std::snprintf(text, sizeof text, "about %.4g Hz", estimate);
    return text;
}

}  // namespace

std::string renderSvg(const Trace &trace, const Labels &labels)
{
    const std::vector<PlotPoint> points = trace.points(kPicturePoints);

    // Axes: the recording's time span across, the range of the values up.
    double t0 = trace.firstTime();
    double t1 = trace.lastTime();
    // A single sample, or none, spans no time, and px divides by t1 - t0; half a second on either
    // side avoids a zero there.
    if (!(t1 > t0)) {
        t0 -= 0.5;
        t1 += 0.5;
    }
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    for (const PlotPoint &p : points) {
        low = std::min(low, p.value);
        high = std::max(high, p.value);
    }
    if (points.empty()) {
        low = -1.0;
        high = 1.0;
    } else if (!(high > low)) {
        // A flat trace needs some height for py to divide by: a constant 20 gets 19 to 21, a
        // constant 0 gets -1 to 1.
        const double pad = low == 0.0 ? 1.0 : std::fabs(low) * 0.05;
        low -= pad;
        high += pad;
    } else {
        // Leaves room on either side: 0 to 100 becomes -5 to 105. When the difference overflows to
        // infinity, the limits below make the axis finite again.
        const double pad = (high - low) * 0.05;
        low -= pad;
        high += pad;
    }
    // Beyond about 1e300 the pixel arithmetic itself would overflow.
    low = std::max(low, -1e300);
    high = std::min(high, 1e300);
    // Maps t0 to x 96 and t1 to x 1168; the clamp holds coordinates within one pixel of the plot.
    const auto px = [&](double t) {
        return std::clamp(kLeft + (t - t0) / (t1 - t0) * kPlotWidth, kLeft - 1.0, kLeft + kPlotWidth + 1.0);
    };
    // SVG's y grows downwards, so the top of the axis maps to 84 and the bottom to 576.
    const auto py = [&](double v) {
        return std::clamp(kTop + (high - v) / (high - low) * kPlotHeight, kTop - 1.0, kTop + kPlotHeight + 1.0);
    };

    std::string svg;
    svg.reserve(64 * 1024);
    appendf(svg,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
            "font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\" font-size=\"12\">\n",
            kWidth, kHeight, kWidth, kHeight);
    appendf(svg, "<rect width=\"%.0f\" height=\"%.0f\" fill=\"#ffffff\"/>\n", kWidth, kHeight);
    appendf(svg,
            "<defs><clipPath id=\"plot\"><rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\"/></clipPath>"
            "</defs>\n",
            kLeft, kTop, kPlotWidth, kPlotHeight);

    // Title: source and rate; below it what the picture holds, and the legend.
    const std::string title = labels.source.empty() ? std::string("recording") : labels.source;
    appendf(svg, "<text x=\"%.0f\" y=\"30\" font-size=\"18\" font-weight=\"bold\">%s \xC2\xB7 %s</text>\n", kLeft,
            escapeXml(title).c_str(), escapeXml(rateText(trace, labels)).c_str());
    // The span comes from the trace, not from t0 and t1, which may have been widened: a single
    // sample reads 0 s, not 1 s.
    appendf(svg,
            "<text x=\"%.0f\" y=\"50\" fill=\"#555555\">%llu samples over %.6g s; drawn from %zu points, every peak "
            "kept</text>\n",
            kLeft, static_cast<unsigned long long>(trace.samples()), trace.lastTime() - trace.firstTime(),
            points.size());
    // The legend lists the kinds of flagged stretches the recording has.
    double legendX = kLeft;
    for (std::size_t k = 0; k < kRegionKinds; ++k) {
        const std::uint64_t n = trace.flagged(static_cast<Region>(k));
        if (n == 0)
            continue;
        char text[96];
        if (static_cast<Region>(k) == Region::Gap)
            std::snprintf(text, sizeof text, "%s (%llu)", kRegionStyles[k].name, static_cast<unsigned long long>(n));
        else
            std::snprintf(text, sizeof text, "%s (%llu samples)", kRegionStyles[k].name,
                          static_cast<unsigned long long>(n));
        appendf(svg, "<rect x=\"%.1f\" y=\"59\" width=\"12\" height=\"12\" fill=\"%s\" fill-opacity=\"0.45\"/>",
                legendX, kRegionStyles[k].colour);
        appendf(svg, "<text x=\"%.1f\" y=\"69\">%s</text>\n", legendX + 16.0, text);
        // About 7 pixels a character at this size, then some room.
        legendX += 16.0 + 7.0 * static_cast<double>(std::string_view(text).size()) + 20.0;
    }

    // Grid and tick labels.
    const double tStep = niceStep(t1 - t0, 10.0);
    const double vStep = niceStep(high - low, 8.0);
    svg += "<g stroke=\"#e0e0e0\" stroke-width=\"1\">\n";
    for (const double t : ticks(t0, t1, tStep))
        appendf(svg, "<line x1=\"%.1f\" y1=\"%.0f\" x2=\"%.1f\" y2=\"%.0f\"/>\n", px(t), kTop, px(t),
                kTop + kPlotHeight);
    for (const double v : ticks(low, high, vStep))
        appendf(svg, "<line x1=\"%.0f\" y1=\"%.1f\" x2=\"%.0f\" y2=\"%.1f\"/>\n", kLeft, py(v), kLeft + kPlotWidth,
                py(v));
    svg += "</g>\n<g fill=\"#333333\">\n";
    for (const double t : ticks(t0, t1, tStep))
        appendf(svg, "<text x=\"%.1f\" y=\"%.0f\" text-anchor=\"middle\">%s</text>\n", px(t),
                kTop + kPlotHeight + 18.0, tickLabel(t, tStep).c_str());
    for (const double v : ticks(low, high, vStep))
        appendf(svg, "<text x=\"%.0f\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n", kLeft - 8.0, py(v) + 4.0,
                tickLabel(v, vStep).c_str());
    svg += "</g>\n";
    appendf(svg, "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"middle\" font-size=\"14\">time [s]</text>\n",
            kLeft + kPlotWidth / 2.0, kHeight - 18.0);
    const std::string valueAxis = labels.unit.empty() ? "value" : "value [" + escapeXml(labels.unit) + "]";
    appendf(svg,
            "<text transform=\"translate(24 %.0f) rotate(-90)\" text-anchor=\"middle\" font-size=\"14\">%s</text>\n",
            kTop + kPlotHeight / 2.0, valueAxis.c_str());

    // Flagged stretches behind the trace, at least a pixel wide; stretches
    // closer than a pixel become one.
    svg += "<g clip-path=\"url(#plot)\">\n";
    for (std::size_t k = 0; k < kRegionKinds; ++k) {
        const auto &spans = trace.spans(static_cast<Region>(k));
        if (spans.empty())
            continue;
        appendf(svg, "<g fill=\"%s\" fill-opacity=\"%s\">", kRegionStyles[k].colour,
                static_cast<Region>(k) == Region::Gap ? "0.35" : "0.25");
        double from = 0.0, to = 0.0;
        bool pending = false;
        const auto flush = [&] {
            const double width = std::max(to - from, 1.0);
            appendf(svg, "<rect x=\"%.1f\" y=\"%.0f\" width=\"%.1f\" height=\"%.0f\"/>", from, kTop, width,
                    kPlotHeight);
        };
        for (const Span &s : spans) {
            const double a = px(s.from);
            const double b = px(s.to);
            // The end counts as drawn, at least a pixel past the start: a stretch from 100.0 to
            // 100.2 reaches 101.0, so one at 101.5 joins it and one at 102.3 does not. Starts thus
            // lie two pixels or more apart, which limits each kind to some 540 rectangles.
            if (pending && a - std::max(to, from + 1.0) < 1.0) {
                to = std::max(to, b);
                continue;
            }
            if (pending)
                flush();
            from = a;
            to = b;
            pending = true;
        }
        if (pending)
            flush();
        svg += "</g>\n";
    }

    // The trace; the pen lifts at a break. A lone point between two breaks
    // is drawn as a pixel-long dash so that it shows.
    if (!points.empty()) {
        svg += "<path fill=\"none\" stroke=\"#1565c0\" stroke-width=\"1.2\" stroke-linejoin=\"round\" d=\"";
        std::size_t inSubpath = 0;
        for (std::size_t i = 0; i < points.size(); ++i) {
            const PlotPoint &p = points[i];
            // The first point starts a subpath whatever its flag, because path data must begin
            // with M.
            const bool start = i == 0 || p.breakFlag != 0;
            if (start && inSubpath == 1)
                svg += "h1";
            if (start) {
                appendf(svg, "M%.1f %.1f", px(p.x), py(p.value));
                inSubpath = 1;
            } else {
                // Only the second point of a subpath writes L; coordinate pairs after it repeat
                // the command, which shortens the text.
                appendf(svg, "%s%.1f %.1f", inSubpath == 1 ? "L" : " ", px(p.x), py(p.value));
                ++inSubpath;
            }
        }
        // A lone last point has no following start to give it its dash.
        if (inSubpath == 1)
            svg += "h1";
        svg += "\"/>\n";
    } else {
        appendf(svg, "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"middle\" fill=\"#777777\">no finite value to "
                     "draw</text>\n",
                kLeft + kPlotWidth / 2.0, kTop + kPlotHeight / 2.0);
    }
    svg += "</g>\n";
    // Drawn after the clipped group has closed; inside it, the outer half of the stroke would be
    // cut off.
    appendf(svg, "<rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\" fill=\"none\" stroke=\"#9e9e9e\"/>\n",
            kLeft, kTop, kPlotWidth, kPlotHeight);
    svg += "</svg>\n";
    return svg;
}

}  // namespace tamrel::plot
