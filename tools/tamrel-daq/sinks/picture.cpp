/*
 * Draws the whole run as one SVG picture. begin() takes the labels from the run, write() adds each
 * sample to the trace, and end() renders the trace and commits it to the file that createFile()
 * must have made before.
 */
#include "picture.h"

namespace tamrel::cli {

bool PictureSink::createFile(const std::string &path)
{
    if (!file.create(path)) {
        lastError = file.error();
        return false;
    }
    return true;
}

bool PictureSink::begin(const RunInfo &run)
{
    labels.source = std::string(run.session.model) + " " + run.session.serial_number + " (" + run.session.uri + ")";
    labels.unit = run.unit;
    labels.rateHz = run.rateHz;
    return true;
}

bool PictureSink::write(std::span<const TamrelDaqSample> block)
{
    for (const TamrelDaqSample &s : block)
        trace.add(s.time_s, s.value, s.flags);
    return true;
}

bool PictureSink::end(const RunEnd &)
{
    if (!file.commit(plot::renderSvg(trace, labels))) {
        // Kept for the caller, who only sees false.
        lastError = file.error();
        return false;
    }
    return true;
}

}  // namespace tamrel::cli
