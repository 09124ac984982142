// calibration read | recall | save FILE: the calibration table stored in the instrument.
#include "core/scale.h"
#include <cstdio>

#include "numbers.h"
#include "service.h"

namespace tamrel::service {

using namespace tamrel::rx7200;

namespace {

// Prints the calibration table held by an instrument, or replaces it from a file of direction and
// point lines. A save parses and checks the file before connecting, shows the stored table and the
// new one, and stops at the confirmation unless it was given; after the write it prints the stored
// table again. Stored loads are in thousandths while those of the file are in the sensor's unit,
// so the printing helper divides by a scale chosen by its caller. In the parsed file, direction 0
// means that no direction line was seen.
struct CalibrationFile {
    std::uint8_t direction = 0;
    std::vector<CalibrationPoint> points;
};

CalibrationFile readCalibrationFile(const std::string &path)
{
    const InputFile d(path);
    CalibrationFile f;
    for (const tools::Entry &e : d.entries) {
        if (e.keyword == "direction") {
            // The limits 1 to 3 make the cast lossless and keep 0 free as the mark for a missing
            // line. A second direction line replaces the first.
            f.direction = static_cast<std::uint8_t>(d.whole(e, 1, 3));
        } else if (e.keyword == "point") {
            const auto [raw, load] = d.pair(e);
            f.points.push_back({raw, load});
        } else {
            d.fail(e, "unknown entry '" + e.keyword + "'");
        }
    }
    if (f.direction == 0)
        d.fail("a direction (1, 2 or 3) is required");
    // Called for its checks alone; the resulting scale is dropped. A rejected set of points
    // becomes an input error that names the file.
    try {
        loadingScale(f.points, "check");
    } catch (const std::invalid_argument &e) {
        d.fail(e.what());
    }
    return f;
}

}  // namespace

// With loadScale 1000 a stored value of 12500 prints as 12.5; with 1.0 the value prints as it is.
void printCalibrationPoints(const std::vector<CalibrationPoint> &points, double loadScale)
{
    for (const CalibrationPoint &p : points)
        std::printf("point %s %s\n", tools::shortestDecimal(p.input).c_str(),
                    tools::shortestDecimal(p.value / loadScale).c_str());
}

namespace {

void printStoredCalibration(const StoredCalibration &stored)
{
    if (stored.points.empty()) {
        std::printf("# no calibration table stored\n");
        return;
    }
    // A table marked invalid is still printed in full, with the gain and rate it was taken at.
    std::printf("# %s table, taken at gain %u and %s Hz\n", stored.valid ? "stored" : "invalid",
                static_cast<unsigned>(stored.gain), tools::shortestDecimal(stored.sampleRate.hertz()).c_str());
    std::printf("direction %u\n", static_cast<unsigned>(stored.direction));
    printCalibrationPoints(stored.points, 1000.0);
}

}  // namespace

void calibrationCommand(const Invocation &inv)
{
    if (inv.action == "read" || inv.action == "recall") {
        const auto source = connectTo(inv.port);
        if (inv.action == "read") {
            printStoredCalibration(source->readStoredCalibration());
        } else {
            std::printf("# table valid at the present gain and rate; point RAW LOAD\n");
            printCalibrationPoints(source->recallCalibration(), 1.0);
        }
        return;
    }
    const CalibrationFile file = readCalibrationFile(inv.operands.at(0));
    const auto source = connectTo(inv.port);
    std::printf("# stored now:\n");
    printStoredCalibration(source->readStoredCalibration());
    // saveCalibration below is not given a gain or rate, so the present settings of the first
    // channel are shown here for the user to check before confirming.
    std::printf("# about to replace it with this table, at gain %u and %s Hz:\ndirection %u\n",
                static_cast<unsigned>(source->channels()[0].settings.gain),
                tools::shortestDecimal(source->channels()[0].settings.sampleRate.hertz()).c_str(),
                static_cast<unsigned>(file.direction));
    printCalibrationPoints(file.points, 1.0);
    // Up to here the command has read and printed; without --yes this throws and the save is not
    // reached.
    requireConfirmation(inv);
    {
        WriteInProgress writing;
        source->saveCalibration(file.points, file.direction);
    }
    std::printf("# verified by read-back:\n");
    printStoredCalibration(source->readStoredCalibration());
}

}  // namespace tamrel::service
