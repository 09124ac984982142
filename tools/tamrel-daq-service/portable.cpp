// portable read | save FILE: the portable calibration, which travels with the instrument.
#include "core/scale.h"
#include "protocol/portable.h"
#include <cstdio>

#include "numbers.h"
#include "service.h"

namespace tamrel::service {

using namespace tamrel::rx7200;

namespace {

// The has flags record which entries the file gave; portableCommand fills the others from the
// connected instrument. Flags are needed because 0 is a legal value of sensor-direction and wiring
// and so cannot mean missing.
struct PortableFile {
    PortableLoadingCalibration calibration;
    bool hasSerial = false, hasNameplate = false, hasSensorDirection = false, hasWiring = false, hasTable = false;
};

// Works without an instrument: one pass turns the entries into fields, then the checks that depend
// on several entries follow. What the file leaves out keeps a default from below or stays flagged
// as not given.
PortableFile readPortableFile(const std::string &path)
{
    const InputFile d(path);
    PortableFile f;
    PortableLoadingCalibration &c = f.calibration;
    // These defaults have no flag, so portableCommand does not replace them with the instrument's
    // values. No entry sets the gain, which stays 32; load-direction and conditions-checked can
    // change the other two.
    c.gain = 32;
    c.loadDirection = 1;
    c.conditionsChecked = 1;
    bool hasLabel = false, hasUnit = false, hasSensitivity = false, hasRange = false;
    for (const tools::Entry &e : d.entries) {
        if (e.keyword == "label") {
            c.label = e.value;
            hasLabel = true;
        } else if (e.keyword == "point") {
            const auto [microvolts, load] = d.pair(e);
            // Points add up in file order, while the other keywords each set one field.
            c.points.push_back({microvolts, load});
        } else if (e.keyword == "sensor-serial") {
            c.sensorSerial = e.value;
            f.hasSerial = true;
        } else if (e.keyword == "unit") {
            c.nameplate.unitCode = d.unit(e);
            hasUnit = true;
        } else if (e.keyword == "sensitivity") {
            c.nameplate.sensitivityMvPerV = d.real(e);
            hasSensitivity = true;
        } else if (e.keyword == "range") {
            c.nameplate.range = d.real(e);
            hasRange = true;
        } else if (e.keyword == "load-direction") {
            c.loadDirection = static_cast<std::uint8_t>(d.whole(e, 1, 3));
        } else if (e.keyword == "sensor-direction") {
            c.sensorDirection = static_cast<std::uint8_t>(d.whole(e, 0, 1));
            f.hasSensorDirection = true;
        } else if (e.keyword == "wiring") {
            c.wiring = static_cast<std::uint8_t>(d.whole(e, 0, 1));
            f.hasWiring = true;
        } else if (e.keyword == "electrical-table") {
            c.electricalTableId = static_cast<std::uint32_t>(d.whole(e, 1, 0xFFFFFFFF));
            f.hasTable = true;
        } else if (e.keyword == "conditions-checked") {
            c.conditionsChecked = static_cast<std::uint8_t>(d.whole(e, 0, 1));
        } else {
            d.fail(e, "unknown entry '" + e.keyword + "'");
        }
    }
    if (!hasLabel)
        d.fail("a label is required");
    // Example: unit and range without sensitivity make the first test true != false, and the file
    // is refused. The three share one flag, so a partial nameplate could not be completed from the
    // sensor.
    if (hasUnit != hasSensitivity || hasUnit != hasRange)
        d.fail("unit, sensitivity and range come together or not at all");
    f.hasNameplate = hasUnit;
    c.nameplate.enabled = true;
    try {
        // Called for its checks alone; the scale is dropped. Points it rejects are reported
        // against the file, before a port is opened.
        loadingScale(c.points, c.label);
    } catch (const std::invalid_argument &e) {
        d.fail(e.what());
    }
    return f;
}

// Writes the keywords that readPortableFile reads, with explanations on lines starting with #. A
// save prints this form for the stored, the planned and the read-back calibration, so the three
// can be compared line by line.
void printPortable(const PortableLoadingCalibration &c)
{
    std::printf("label %s\n", c.label.c_str());
    std::printf("sensor-serial %s\n", c.sensorSerial.c_str());
    std::printf("# unit %s\n", unitText(c.nameplate.unitCode).c_str());
    std::printf("unit %u\n", static_cast<unsigned>(c.nameplate.unitCode));
    std::printf("sensitivity %s\n", tools::shortestDecimal(c.nameplate.sensitivityMvPerV).c_str());
    std::printf("range %s\n", tools::shortestDecimal(c.nameplate.range).c_str());
    std::printf("load-direction %u\n", static_cast<unsigned>(c.loadDirection));
    std::printf("sensor-direction %u\n", static_cast<unsigned>(c.sensorDirection));
    std::printf("wiring %u\n", static_cast<unsigned>(c.wiring));
    std::printf("electrical-table %u\n", static_cast<unsigned>(c.electricalTableId));
    std::printf("conditions-checked %u\n", static_cast<unsigned>(c.conditionsChecked));
    std::printf("# gain %u; point MICROVOLTS LOAD\n", static_cast<unsigned>(c.gain));
    printCalibrationPoints(c.points, 1.0);
}

}  // namespace

void portableCommand(const Invocation &inv)
{
    const auto requireFeature = [](const Source &source) {
        if (!source.supportsPortableCalibration())
            throw Failure("firmware " + firmwareText(source.version()) +
                                     " has no portable calibration (0.17.13 or later)");
    };
    if (inv.action == "read") {
        const auto source = connectTo(inv.port);
        requireFeature(*source);
        if (const auto stored = source->portableCalibration())
            printPortable(*stored);
        else
            std::printf("# no portable calibration stored\n");
        return;
    }
    // Parsed before connecting, so a faulty file is refused with the port untouched.
    PortableFile file = readPortableFile(inv.operands.at(0));
    const auto source = connectTo(inv.port);
    requireFeature(*source);
    const ChannelDescriptor primary = source->channels()[0];
    PortableLoadingCalibration &c = file.calibration;
    if (!file.hasSerial)
        c.sensorSerial = primary.sensor.serial;
    if (!file.hasNameplate)
        c.nameplate = primary.sensor.nameplate;
    // Set again because the sensor's nameplate may just have replaced the whole struct, including
    // the flag readPortableFile had set.
    c.nameplate.enabled = true;
    if (!file.hasSensorDirection)
        c.sensorDirection = primary.sensor.direction;
    if (!file.hasWiring)
        c.wiring = primary.settings.wiring ? 1 : 0;
    if (!file.hasTable)
        c.electricalTableId = source->electricalBanks()[0].tableId;
    try {
        // A trial encoding whose result is dropped. It runs after the gaps are filled, so it also
        // tests values that came from the instrument, and a refusal comes before the plan is
        // printed.
        encodePortableCalibration(c);
    } catch (const std::invalid_argument &e) {
        throw InputError(inv.operands.at(0) + ": " + e.what());
    }

    std::printf("# stored now:\n");
    if (const auto stored = source->portableCalibration())
        printPortable(*stored);
    else
        std::printf("# no portable calibration stored\n");
    std::printf("# about to replace it with:\n");
    printPortable(c);
    // Throws without --yes, after both calibrations are printed, so such a run serves as a
    // preview.
    requireConfirmation(inv);
    {
        // The inner block ends the guard as soon as the save returns or throws, before the
        // read-back is printed.
        WriteInProgress writing;
        source->savePortableCalibration(c);
    }
    std::printf("# verified by read-back:\n");
    // value() throws when no calibration is reported after the save; main then ends with the
    // failure status.
    printPortable(source->portableCalibration().value());
}

}  // namespace tamrel::service
