// Pictures of recorded traces, as SVG files a web browser shows. A Trace
// takes a recording sample by sample in bounded memory: the trace is thinned
// with the library's min/max envelope (compiled into the tool: it is pure
// arithmetic), so its peaks and gap markers survive any length of recording,
// and the flagged stretches (gaps, alarms, out of range, no value) are kept at
// sample resolution. renderSvg draws it with labelled axes, the flagged
// stretches shaded behind the trace, and a title.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/model.h"

namespace tamrel::plot {

// Sample flag bits, as the C interface reports them.
inline constexpr std::uint32_t kFlagAlarm = 0x01;
inline constexpr std::uint32_t kFlagGap = 0x02;  // samples are missing before this one
inline constexpr std::uint32_t kFlagOutOfRange = 0x08;
inline constexpr std::uint32_t kFlagNotFinite = 0x10;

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

struct Labels {
    std::string source;               // where the data came from: first part of the title
    std::string unit;                 // of the values; may be empty
    double rateHz = 0.0;              // 0: estimated from the samples
    std::vector<double> nominalRates; // an estimate within 1 % of one of these is shown as it
};

// The whole SVG document. Its size is bounded whatever the length of the
// recording (a few hundred kilobytes at most).
std::string renderSvg(const Trace &trace, const Labels &labels);

// A malformed recording; line() is the 1-based line at fault.
class CsvError : public std::runtime_error {
public:
    CsvError(std::uint64_t line, const std::string &what) : std::runtime_error(what), at(line) {}
    std::uint64_t line() const noexcept { return at; }

private:
    std::uint64_t at;
};

// The header line a recording of 'tamrel-daq stream' starts with.
inline constexpr const char *kRecordingHeader = "time_s,value,raw,flags";

// Reads a recording of 'tamrel-daq stream' (CSV) from a file descriptor to its
// end into `trace`. Throws CsvError for an empty file, a foreign header, a row
// that is not four numbers, times that go back, a file without samples or one
// that ends inside a row; std::system_error when reading fails.
void readRecording(int fd, Trace &trace);

// Creates an empty file beside `path`, named "." + its name + a random
// suffix, with the mode a new file gets under the umask; returns its
// descriptor and name, or -1 with errno set.
int createTemporaryBeside(const std::string &path, std::string &temporaryPath);

// A file that takes its final name only once complete: written under a
// temporary name beside it and renamed; removed when not committed.
class PendingFile {
public:
    PendingFile() = default;
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;
    ~PendingFile() { discard(); }

    // Creates the temporary file; false with the reason in error().
    bool create(const std::string &path);
    // Writes `content`, flushes it to disk and renames; false with error().
    bool commit(const std::string &content);
    void discard() noexcept;

    const std::string &path() const noexcept { return finalPath; }
    int error() const noexcept { return lastError; }

private:
    int fd = -1;
    std::string finalPath;
    std::string temporaryPath;
    int lastError = 0;
};

}  // namespace tamrel::plot
