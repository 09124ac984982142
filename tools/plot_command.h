// The pictures of tamrel-daq: 'tamrel-daq plot RECORDING.csv -o PICTURE.svg'
// and the picture 'tamrel-daq stream --plot PICTURE.svg' draws of its run.
#pragma once

#include <string>

#include "svg_plot.h"
#include "tamrel_daq.h"

namespace tamrel::plot {

// The plot command; argv holds its arguments after "plot". Returns the exit
// status: 0 done, 1 failure, 2 usage error.
int runPlotCommand(int argc, char **argv);

// The picture of a stream: created (as a temporary file) before acquisition,
// fed every sample written, given its name when the run ends.
class StreamPlot {
public:
    // False with the reason in error() when the file cannot be created.
    bool create(const std::string &path);
    // Title, unit and rate from the session.
    void describe(const TamrelDaqInfo &info);
    void add(const TamrelDaqSample &sample) { trace.add(sample.time_s, sample.value, sample.flags); }
    // Draws and renames; false with the reason in error().
    bool commit();

    const std::string &path() const noexcept { return file.path(); }
    int error() const noexcept { return file.error(); }

private:
    PendingFile file;
    Trace trace;
    Labels labels;
};

}  // namespace tamrel::plot
