// A recording in a series of files: run.csv becomes run-0001.csv,
// run-0002.csv... Each file is a whole output of its own kind (made by the
// factory, so every kind of file rotates), begun with the run's description
// and ended when the next one takes over. The boundary falls between two
// samples: none is lost or written twice.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sink.h"

namespace tamrel::cli {

struct RotationPlan {
    std::optional<std::uint64_t> samplesPerFile;  // by duration, counted at the session's rate
    std::optional<std::uint64_t> bytesPerFile;    // by size: a file closes once it reaches this
    std::optional<std::uint64_t> keep;            // closed files kept; older ones are deleted
};

// "dir/run.csv", 12 -> "dir/run-0012.csv"; a name without an extension
// takes the number at its end.
std::string numberedPath(const std::string &path, std::uint64_t number);

class RotatingSink final : public Sink {
public:
    // Makes the output for one file, created (under a temporary name) at
    // `path`; null with an errno value in `error` when it cannot.
    using Factory = std::function<std::unique_ptr<Sink>(const std::string &path, int &error)>;

    RotatingSink(std::string output, const RotationPlan &plan, Factory factory);

    // Creates the first file; false with error().
    bool createFirst();
    // The number of samples per file by duration follows the session's rate,
    // known once it is open.
    void setSamplesPerFile(std::uint64_t samples) { plan.samplesPerFile = samples; }

    const std::string &name() const override;
    bool begin(const RunInfo &run) override;
    bool write(std::span<const TamrelDaqSample> block) override;
    void outage(const Outage &o) override;
    void clockStep(const ClockStep &step) override;
    bool end(const RunEnd &end) override;
    bool salvage(const RunEnd &end, std::uint64_t &samples) override;
    void discard() noexcept override;
    std::uint64_t bytesWritten() const override;

    // Samples in the files closed so far (deleted ones by --keep included).
    std::uint64_t samplesInClosedFiles() const noexcept { return closedSamples; }

private:
    bool full() const;
    bool rotate();
    void closed(const std::string &path);

    std::string output;
    RotationPlan plan;
    Factory factory;
    std::unique_ptr<Sink> current;
    std::string currentPath;
    std::string failedPath;      // a file that could not be made
    std::uint64_t number = 0;    // of the current file
    std::uint64_t inFile = 0;    // samples in the current file
    std::uint64_t closedSamples = 0;
    RunInfo run;
    std::deque<std::string> kept;  // closed files, oldest first
};

}  // namespace tamrel::cli
