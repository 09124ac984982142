// The rows of a recording, one a sample: CSV (time_s,value,raw,flags, and
// utc when asked) or aligned text with the unit, to standard output or to a
// file that appears complete at the end.
#pragma once

#include <functional>
#include <string>

#include "atomic_file.h"
#include "calendar.h"
#include "sink.h"

namespace tamrel::cli {

class RowSink final : public Sink {
public:
    enum class Format { Csv, Text };

    // giveUp is asked when a write was interrupted by a signal; true gives
    // the write up (error EINTR).
    RowSink(Format format, std::function<bool()> giveUp);

    // Adds a last column: the sample's time in UTC, ISO 8601 with
    // microseconds, from the run's calendar anchor.
    void addUtcColumn() { utcColumn = true; }

    // Writes to a file instead of standard output: created now under a
    // temporary name; false with error().
    bool createFile(const std::string &path);

    const std::string &name() const override;
    bool toStandardOutput() const override { return !toFile; }
    bool begin(const RunInfo &run) override;
    bool write(std::span<const TamrelDaqSample> block) override;
    bool end(const RunEnd &end) override;
    bool salvage(const RunEnd &end, std::uint64_t &samples) override;
    void discard() noexcept override;
    std::uint64_t bytesWritten() const override { return written; }

private:
    bool flush();

    Format format;
    std::function<bool()> giveUp;
    tools::AtomicFile file;
    bool toFile = false;
    std::string unit;
    std::string pending;
    bool utcColumn = false;
    std::int64_t startUtcNs = 0;
    double startTimeS = 0.0;
    UtcFormatter utc;
    std::uint64_t written = 0;
    // What is on disk up to the end of the last whole row: bytes, and rows
    // (the header counts as one).
    std::uint64_t wholeBytes = 0;
    std::uint64_t wholeRows = 0;
};

}  // namespace tamrel::cli
