// tamrel-daq info: what a session is, how it scales, and the rates it offers.
#include <cstdio>
#include <vector>

#include "cli.h"
#include "describe.h"
#include "firmware.h"
#include "json.h"

namespace tamrel::cli {
namespace {

const char *kInfoHelp =
    "Usage: tamrel-daq info [--simulator | --port PATH|SERIAL] [--json | --rates]\n"
    "\n"
    "Prints the session's identity, scaling (the mode in force and what it rests\n"
    "on), the sensor nameplate in force and where it came from, and the sample\n"
    "rates the session offers. Without --simulator or --port, the first\n"
    "instrument found on USB is used.\n"
    "\n"
    "  --simulator          use the built-in simulator\n"
    "  --port PATH|SERIAL   use the instrument at this serial port, or the one with\n"
    "                       this USB serial number\n"
    "  --json               print one JSON document instead (keys in the manual)\n"
    "  --rates              print only the sample rates the session offers, in\n"
    "                       hertz, one a line (what 'stream --rate' takes)\n"
    "\n"
    "Exit status: 0 done, 1 failure (for example no instrument found), 2 usage error.\n";

// Labels are padded to 17 characters so that the values line up. The strings from firmwareVersion,
// scalingText and nameplateText are temporaries that live until their printf has returned, which
// is long enough for c_str().
void printText(const TamrelDaqInfo &info, const TamrelDaqSensorConfig &sensor, const std::vector<double> &rates)
{
    std::printf("uri:             %s\n", info.uri);
    std::printf("model:           %s\n", info.model);
    std::printf("vendor:          %s\n", info.vendor);
    std::printf("serial number:   %s\n", info.serial_number);
    std::printf("firmware:        %s\n", tools::firmwareVersion(info).c_str());
    std::printf("simulated:       %s\n", info.simulated ? "yes" : "no");
    std::printf("acquiring:       %s\n", info.acquiring ? "yes" : "no");
    std::printf("scaling mode:    %s\n", scalingText(info, sensor).c_str());
    std::printf("unit:            %s\n", info.unit);
    std::printf("input gain:      %u\n", info.input_gain);
    std::printf("sample rate:     %g Hz\n", info.sample_rate_hz);
    std::printf("supported rates:");
    // Each rate brings its own leading space, so 600 and 1200 print as "supported rates: 600 1200
    // Hz" and the first value still lines up with the others.
    for (double r : rates)
        std::printf(" %g", r);
    std::printf(" Hz\n");
    // A configured nameplate is shown first, for the simulator too. The origin can be fixed as
    // Instrument because this command neither sets a nameplate nor applies a TEDS.
    if (sensor.configured)
        std::printf("sensor:          %s; %s\n", nameplateText(sensor).c_str(),
                    originText(NameplateOrigin::Instrument));
    else if (info.simulated)
        std::printf("sensor:          no nameplate (the simulator stores none)\n");
    else
        std::printf("sensor:          no nameplate stored on the instrument\n");
    std::printf("tare offset:     %g\n", info.tare_offset);
    std::printf("TEDS present:    %s\n", info.teds_present ? "yes" : "no");
    std::printf("portable cal.:   %s\n", info.portable_calibration_stored ? "stored" : "none");
    // preheat_enabled is looked at only when preheating is supported; the JSON form gives both
    // flags and leaves the combination to its reader.
    std::printf("preheat:         %s\n",
                info.preheat_supported ? (info.preheat_enabled ? "on" : "off") : "not supported");
}

// Carries the same facts as printText, but as separate typed values: the scaling sentence is split
// into scaling_mode and scaling_basis. Scripts depend on the key names, which the manual
// describes, so renaming one breaks them.
void printJson(const TamrelDaqInfo &info, const TamrelDaqSensorConfig &sensor, const std::vector<double> &rates)
{
    tools::JsonWriter json;
    json.beginObject();
    json.key("uri").string(info.uri);
    json.key("model").string(info.model);
    json.key("vendor").string(info.vendor);
    json.key("serial_number").string(info.serial_number);
    json.key("firmware").string(tools::firmwareVersion(info));
    json.key("simulated").boolean(info.simulated);
    json.key("acquiring").boolean(info.acquiring);
    json.key("scaling_mode").string(modeName(info.scaling_mode));
    json.key("scaling_basis").string(scalingBasis(info, sensor));
    json.key("unit").string(info.unit);
    json.key("input_gain").number(info.input_gain);
    json.key("sample_rate_hz").number(info.sample_rate_hz);
    // With no rates this still writes an empty array, so the key is present in each document.
    json.key("supported_rates_hz").beginArray();
    for (double r : rates)
        json.number(r);
    json.endArray();
    // A fresh session: its nameplate is the instrument's (see describe.h).
    json.key("sensor");
    nameplateJson(json, sensor, NameplateOrigin::Instrument);
    json.key("tare_offset").number(info.tare_offset);
    json.key("teds_present").boolean(info.teds_present);
    json.key("portable_calibration_stored").boolean(info.portable_calibration_stored);
    json.key("preheat_supported").boolean(info.preheat_supported);
    json.key("preheat_enabled").boolean(info.preheat_enabled);
    json.endObject();
    // The document is built in memory and written in one call. The result of fputs isn't checked
    // here; runInfo ends with finishOutput, which reports a write error.
    std::fputs(json.document().c_str(), stdout);
}

}  // namespace

// Checks the arguments, opens the session, reads what the chosen output needs, closes the session
// and only then prints. Arguments come first so that a wrong combination is refused without
// touching an instrument.
int runInfo(int argc, char **argv)
{
    const tools::Usage usage(kProgram, "info");
    const tools::OptionRule ratesOption{"rates"};
    const tools::OptionRule rules[] = {kSimulatorOption, kPortOption, kJsonOption, ratesOption};
    SessionChoice choice;
    bool json = false;
    bool ratesOnly = false;
    const auto operands = tools::parseOptions(argc, argv, usage, kInfoHelp, rules,
                                              [&](const tools::OptionRule &rule, const char *value) {
                                                  // takeSessionOption consumes --simulator and --port,
                                                  // which leaves --json and --rates. Whatever isn't
                                                  // "json" is therefore taken as --rates; a further
                                                  // entry in `rules` needs its own branch here, or it
                                                  // would switch on ratesOnly.
                                                  if (takeSessionOption(rule, value, choice, usage))
                                                      return;
                                                  (rule.is("json") ? json : ratesOnly) = true;
                                              });
    if (!operands.empty())
        usage.fail("unexpected argument " + tools::quoted(operands.front()));
    checkSessionChoice(choice, usage);
    if (json && ratesOnly)
        usage.fail("choose --json or --rates, not both (the JSON document holds the rates)");

    // From a successful open onwards each path closes `h` once: the failure paths hand it to
    // reportFailure, which closes it, and the successful ones call tamrel_daq_close themselves.
    TamrelDaqHandle h = nullptr;
    if (!openSession(choice, h))
        return kExitFailure;
    TamrelDaqInfo info;
    TamrelDaqSensorConfig sensor;
    std::vector<double> rates;
    std::int32_t status = TAMREL_DAQ_OK;
    // Read first because all three outputs can use it, and --rates needs nothing else. That option
    // therefore works without the info and nameplate calls further down.
    if (!sessionRates(h, rates, status))
        return reportFailure("cannot list the sample rates", status, h);
    if (ratesOnly) {
        // Closed before printing, so a reader that is slow to empty the pipe doesn't keep the
        // session open. The rates are already in the local vector.
        tamrel_daq_close(h);
        for (double r : rates)
            std::printf("%g\n", r);
        return finishOutput();
    }
    // The assignment inside the condition keeps the status for reportFailure, which turns it into
    // the message.
    if ((status = tamrel_daq_get_info(h, &info)) != TAMREL_DAQ_OK)
        return reportFailure("cannot describe the session", status, h);
    if ((status = tamrel_daq_get_sensor(h, &sensor)) != TAMREL_DAQ_OK)
        return reportFailure("cannot read the sensor nameplate", status, h);
    tamrel_daq_close(h);
    if (json)
        printJson(info, sensor, rates);
    else
        printText(info, sensor, rates);
    // The exit status depends on the flush, so output lost to a full disk or a closed pipe ends in
    // failure even though the session was read correctly.
    return finishOutput();
}

}  // namespace tamrel::cli
