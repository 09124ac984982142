/*
 * Pairs the wall clock with the monotonic clock and turns nanoseconds since the epoch into UTC
 * text. WallClockWatch::check compares the offset of a new pair with the one it holds to report
 * jumps of the wall clock. UtcFormatter keeps the text of the last second between calls, so one
 * object must not be used by two threads at once.
 */
#include "calendar.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tamrel::cli {
namespace {

constexpr int kPairTries = 5;
constexpr std::int64_t kNsPerS = 1'000'000'000;

std::int64_t read(clockid_t clock)
{
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<std::int64_t>(t.tv_sec) * kNsPerS + t.tv_nsec;
}

// Seconds since the epoch, rounded toward the past, and the rest.
void split(std::int64_t ns, std::int64_t &seconds, std::int64_t &rest)
{
    seconds = ns / kNsPerS;
    rest = ns % kNsPerS;
    // Division truncates toward zero, so -1 ns gives 0 and -1; this turns it into second -1 and
    // rest 999999999.
    if (rest < 0) {
        rest += kNsPerS;
        --seconds;
    }
}

void formatSecond(std::int64_t seconds, char *out, std::size_t size)
{
    const time_t t = static_cast<time_t>(seconds);
    tm parts{};
    ::gmtime_r(&t, &parts);
    std::snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02d.", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

}  // namespace

std::int64_t monotonicNs()
{
    return read(CLOCK_MONOTONIC);
}

ClockPair readClockPair()
{
    ClockPair best;
    std::int64_t bestGap = INT64_MAX;
    for (int i = 0; i < kPairTries; ++i) {
        const std::int64_t before = read(CLOCK_MONOTONIC);
        const std::int64_t real = read(CLOCK_REALTIME);
        const std::int64_t after = read(CLOCK_MONOTONIC);
        if (after - before < bestGap) {
            bestGap = after - before;
            // The middle is off by at most half the bracket: reads at 100 and 140 give 120, within
            // 20 ns.
            best = {real, before + (after - before) / 2};
        }
    }
    return best;
}

std::string_view UtcFormatter::format(std::int64_t ns)
{
    std::int64_t seconds = 0;
    std::int64_t rest = 0;
    split(ns, seconds, rest);
    if (seconds != second) {
        second = seconds;
        formatSecond(seconds, prefix, sizeof prefix);
    }
    const int n = std::snprintf(text, sizeof text, "%s%06dZ", prefix, static_cast<int>(rest / 1000));
    // snprintf returns the length it wanted, or a negative value on error, so the view is bounded
    // by the buffer.
    return {text, n > 0 ? std::min(static_cast<std::size_t>(n), sizeof text - 1) : 0};
}

std::string isoUtc(std::int64_t ns)
{
    UtcFormatter formatter;
    return std::string(formatter.format(ns));
}

std::optional<std::int64_t> WallClockWatch::check(const ClockPair &now)
{
    const std::int64_t step = now.offsetNs() - offsetNs;
    // A change within the threshold leaves the held offset alone, so small ones add up: three of
    // 0.4 ms are reported as 1.2 ms at the third.
    if (std::llabs(step) <= kThresholdNs)
        return std::nullopt;
    offsetNs = now.offsetNs();
    return step;
}

}  // namespace tamrel::cli
