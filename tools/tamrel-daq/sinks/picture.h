// The picture of a recording (stream --plot): every sample recorded is drawn
// into a bounded trace, and the SVG is written when the run ends.
#pragma once

#include <string>

#include "atomic_file.h"
#include "plot/svg.h"
#include "plot/trace.h"
#include "sink.h"

namespace tamrel::cli {

class PictureSink final : public Sink {
public:
    // Creates the file under a temporary name; false with error().
    bool createFile(const std::string &path);

    const std::string &name() const override { return file.path(); }
    bool begin(const RunInfo &run) override;
    bool write(std::span<const TamrelDaqSample> block) override;
    bool end(const RunEnd &end) override;
    void discard() noexcept override { file.discard(); }

private:
    tools::AtomicFile file;
    plot::Trace trace;
    plot::Labels labels;
};

}  // namespace tamrel::cli
