// Calendar time for a recording: the host's wall clock read beside its
// monotonic clock, and times in ISO 8601.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrel::cli {

// One reading of both clocks, in nanoseconds.
struct ClockPair {
    std::int64_t realNs = 0;       // CLOCK_REALTIME: since the epoch, UTC
    std::int64_t monotonicNs = 0;  // CLOCK_MONOTONIC

    // The wall-clock time at monotonic time 0, as this reading sees it.
    std::int64_t offsetNs() const { return realNs - monotonicNs; }
};

std::int64_t monotonicNs();

// The wall clock read between two reads of the monotonic clock, a few
// times; the reading with the shortest bracket, paired with its middle.
ClockPair readClockPair();

// "2026-12-16T17:45:01.123456Z": microseconds, truncated toward the past.
std::string isoUtc(std::int64_t ns);

// Formats the times of consecutive rows; the date and the second are
// formatted once a second, not once a row.
class UtcFormatter {
public:
    // The text stays valid until the next call.
    std::string_view format(std::int64_t ns);

private:
    std::int64_t second = INT64_MIN;
    char prefix[64] = {};  // "2026-12-16T17:45:01."
    char text[96] = {};
};

// Watches the wall clock against the monotonic clock: a step is a change of
// the offset between them, which slewing does not make.
class WallClockWatch {
public:
    static constexpr std::int64_t kThresholdNs = 1'000'000;

    explicit WallClockWatch(const ClockPair &anchor) : offsetNs(anchor.offsetNs()) {}

    // The step since the last reading, when larger than the threshold; the
    // next comparisons start from the new offset.
    std::optional<std::int64_t> check(const ClockPair &now);

private:
    std::int64_t offsetNs;
};

}  // namespace tamrel::cli
