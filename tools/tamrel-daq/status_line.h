// The live status line of a stream, on standard error, for a person watching
// it: redrawn in place, cleared before the statistics.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tamrel::cli {

class StatusLine {
public:
    explicit StatusLine(bool enabled) : on(enabled) {}

    bool enabled() const { return on; }

    void show(std::uint64_t received, double elapsedS, std::uint64_t dropped, double last, const std::string &unit)
    {
        if (!on)
            return;
        char text[160];
        int n = std::snprintf(text, sizeof text, "%llu samples  %.1f/s  dropped %llu  last %.6g %s",
                              static_cast<unsigned long long>(received),
                              elapsedS > 0 ? static_cast<double>(received) / elapsedS : 0.0,
                              static_cast<unsigned long long>(dropped), last, unit.c_str());
        n = std::clamp(n, 0, static_cast<int>(sizeof text) - 1);
        // Pad over a longer previous line.
        std::fprintf(stderr, "\r%s%*s", text, std::max(0, width - n), "");
        width = std::max(width, n);
    }

    void clear()
    {
        if (on && width > 0)
            std::fprintf(stderr, "\r%*s\r", width, "");
        width = 0;
    }

private:
    bool on;
    int width = 0;
};

}  // namespace tamrel::cli
