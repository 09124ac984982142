// tamrel-daq teds: the TEDS memory of the attached sensor, and applying it.
#include <cstdio>
#include <optional>
#include <string>

#include "cli.h"
#include "describe.h"
#include "json.h"

namespace tamrel::cli {
namespace {

// Passed to tools::parseOptions in runTeds, which gets the option rules separately, so the text
// and the rules array there have to be changed together. Adjacent literals join into one string,
// which is why each line carries its own newline.
const char *kTedsHelp =
    "Usage: tamrel-daq teds [--simulator | --port PATH|SERIAL] [--apply] [--json]\n"
    "\n"
    "Reads the IEEE 1451.4 TEDS memory of the sensor attached to the instrument\n"
    "and prints what it holds: template, manufacturer, model, serial number and,\n"
    "for a bridge sensor, unit, range, sensitivity, bridge type, excitation and\n"
    "calibration date. Without --port, the first instrument found on USB is used.\n"
    "\n"
    "  --simulator          use the built-in simulator (it has no TEDS)\n"
    "  --port PATH|SERIAL   use the instrument at this serial port, or the one with\n"
    "                       this USB serial number\n"
    "  --apply              also make the TEDS the session's sensor nameplate and\n"
    "                       show the nameplate now in force (for this session only;\n"
    "                       nothing is written to the instrument)\n"
    "  --json               print one JSON document instead (keys in the manual)\n"
    "\n"
    "Exit status: 0 done (also when no TEDS answers), 1 failure (for example\n"
    "--apply without a bridge sensor TEDS), 2 usage error.\n";

// These three values steer the output. Template 33 is printed as a bridge sensor, bridge type 0xFF
// means there are no bridge fields to show, and error code 2 is reported as a session without
// TEDS, not as a failed read.
constexpr std::uint8_t kBridgeTemplate = 33;
constexpr std::uint8_t kNoBridge = 0xFF;
constexpr std::uint8_t kNotOffered = 2;

// Read back from the session after a successful apply, so the output shows what is in force and
// not a copy of the TEDS values. The sensor part gives the nameplate, the info part the resulting
// scaling mode and unit.
struct Applied {
    TamrelDaqSensorConfig sensor;
    TamrelDaqInfo info;
};

// Prints up to three parts, each leaving early when the next does not apply: the reason when no
// TEDS answered, the identity fields, then the bridge fields. An empty manufacturer or model name
// falls back to its number, and template 0 is shown as not recognised.
void printTeds(const TamrelDaqTeds &teds)
{
    if (!teds.present) {
        if (teds.error_code == kNotOffered)
            std::printf("TEDS:            not available on this session\n");
        else
            std::printf("TEDS:            none: %s (instrument code %u)\n", tedsCodeText(teds.error_code).c_str(),
                        teds.error_code);
        return;
    }
    std::printf("TEDS:            present\n");
    if (teds.template_id == kBridgeTemplate)
        std::printf("template:        33 (bridge sensor)\n");
    else if (teds.template_id != 0)
        std::printf("template:        %u\n", teds.template_id);
    else
        std::printf("template:        none recognised\n");
    if (teds.manufacturer[0])
        std::printf("manufacturer:    %s (id %u)\n", teds.manufacturer, teds.manufacturer_id);
    else
        std::printf("manufacturer:    id %u\n", teds.manufacturer_id);
    if (teds.model[0])
        std::printf("model:           %s (model number %u)\n", teds.model, teds.model_number);
    else
        std::printf("model:           model number %u\n", teds.model_number);
    std::printf("serial number:   %u\n", teds.serial_number);
    // A TEDS can be present without describing a bridge. The unit, range and calibration fields
    // are then left out, since there is nothing to fill them with.
    if (teds.bridge_type == kNoBridge)
        return;
    std::printf("unit:            %s\n", teds.unit);
    std::printf("range:           %g %s (full scale)\n", teds.full_scale, teds.unit);
    std::printf("sensitivity:     %g mV/V\n", teds.sensitivity_mv_per_v);
    std::printf("bridge type:     %s\n", bridgeTypeName(teds.bridge_type));
    std::printf("impedance:       %g ohm\n", teds.impedance_ohms);
    std::printf("excitation:      %g V\n", teds.excitation_volts);
    std::printf("calibrated:      %s\n", teds.calibration_date[0] ? teds.calibration_date : "not given");
}

// The last line appears only when applied holds a value, so its absence means that --apply was not
// given or did not succeed.
void printText(const TamrelDaqTeds &teds, const std::optional<Applied> &applied)
{
    printTeds(teds);
    if (applied)
        std::printf("applied:         %g %s rated, %g mV/V; scaling mode %s, values in %s\n", applied->sensor.range,
                    tamrel_daq_unit_symbol(applied->sensor.unit_code), applied->sensor.sensitivity_mv_per_v,
                    modeName(applied->info.scaling_mode), applied->info.unit);
}

// Writes the key in both cases, so a reader of the document finds null for an empty text and never
// an empty string.
void textOrNull(tools::JsonWriter &json, const char *key, const char *text)
{
    json.key(key);
    if (text[0])
        json.string(text);
    else
        json.null();
}

// Writes its keys into an object that the caller has opened and will close. The early return for a
// missing bridge is allowed because "bridge" is the last key and already has its null by then.
void tedsJson(tools::JsonWriter &json, const TamrelDaqTeds &teds)
{
    json.key("present").boolean(teds.present);
    json.key("error_code").number(teds.error_code);
    json.key("error");
    if (teds.present)
        json.null();
    else
        json.string(tedsCodeText(teds.error_code));
    // Without a TEDS the numeric fields carry no information, so they become null; a 0 could be
    // taken for a real identifier. The parameter is a double, which holds any 32-bit serial number
    // exactly.
    const auto numberOrNull = [&](const char *key, double value) {
        json.key(key);
        if (teds.present)
            json.number(value);
        else
            json.null();
    };
    numberOrNull("template_id", teds.template_id);
    numberOrNull("manufacturer_id", teds.manufacturer_id);
    textOrNull(json, "manufacturer", teds.manufacturer);
    numberOrNull("model_number", teds.model_number);
    textOrNull(json, "model", teds.model);
    numberOrNull("serial_number", teds.serial_number);
    json.key("bridge");
    // Both conditions are needed: bridge_type is meaningful only when a TEDS is present, and a
    // present TEDS may still have no bridge data.
    if (!teds.present || teds.bridge_type == kNoBridge) {
        json.null();
        return;
    }
    json.beginObject();
    json.key("unit").string(teds.unit);
    json.key("unit_code").number(teds.unit_code);
    json.key("full_scale").number(teds.full_scale);
    json.key("sensitivity_mv_per_v").number(teds.sensitivity_mv_per_v);
    json.key("bridge_type").string(bridgeTypeName(teds.bridge_type));
    json.key("impedance_ohms").number(teds.impedance_ohms);
    json.key("excitation_volts").number(teds.excitation_volts);
    textOrNull(json, "calibration_date", teds.calibration_date);
    json.endObject();
}

// The keys are always there: null for what is not known.
void printJson(const TamrelDaqTeds &teds, const std::optional<Applied> &applied)
{
    tools::JsonWriter json;
    json.beginObject();
    tedsJson(json, teds);
    json.key("applied");
    if (applied) {
        json.beginObject();
        json.key("sensor");
        nameplateJson(json, applied->sensor, NameplateOrigin::Teds);
        json.key("scaling_mode").string(modeName(applied->info.scaling_mode));
        json.key("unit").string(applied->info.unit);
        json.endObject();
    } else {
        json.null();
    }
    json.endObject();
    std::fputs(json.document().c_str(), stdout);
}

}  // namespace

// Runs in a fixed order: check the options, open the session, read the TEDS, apply it if asked,
// print, and only then report a failed apply. The TEDS contents therefore reach the user even when
// the exit status is 1.
int runTeds(int argc, char **argv)
{
    const tools::Usage usage(kProgram, "teds");
    const tools::OptionRule applyOption{"apply"};
    const tools::OptionRule rules[] = {kSimulatorOption, kPortOption, applyOption, kJsonOption};
    SessionChoice choice;
    bool apply = false;
    bool json = false;
    const auto operands = tools::parseOptions(argc, argv, usage, kTedsHelp, rules,
                                              [&](const tools::OptionRule &rule, const char *value) {
                                                  // takeSessionOption gets the first look at each
                                                  // option. What it does not take can only be --apply
                                                  // or --json here, so the choice below has two
                                                  // outcomes; a further rule in the array would need
                                                  // its own case, or it would switch on JSON.
                                                  if (takeSessionOption(rule, value, choice, usage))
                                                      return;
                                                  (rule.is("apply") ? apply : json) = true;
                                              });
    if (!operands.empty())
        usage.fail("unexpected argument " + tools::quoted(operands.front()));
    // Called before openSession, so a wrong combination of options is reported without touching an
    // instrument.
    checkSessionChoice(choice, usage);

    TamrelDaqHandle h = nullptr;
    if (!openSession(choice, h))
        return kExitFailure;
    TamrelDaqTeds teds;
    std::int32_t status = tamrel_daq_read_teds(h, &teds);
    if (status != TAMREL_DAQ_OK)
        return reportFailure("cannot read the TEDS", status, h);

    // Stays empty unless the apply and both read-backs succeed. The printers rely on that to
    // decide whether there is a nameplate to show.
    std::optional<Applied> applied;
    // Without --apply the status counts as OK, so the check after printing passes. It is kept
    // apart from status because the read-back calls below overwrite that variable.
    const std::int32_t applyStatus = apply ? tamrel_daq_apply_teds(h) : TAMREL_DAQ_OK;
    if (apply && applyStatus == TAMREL_DAQ_OK) {
        // Filled as a local and copied to applied only when both calls succeed, so a half-filled
        // pair is never printed. If either call fails, the function returns before printing
        // anything.
        Applied now{};
        if ((status = tamrel_daq_get_sensor(h, &now.sensor)) != TAMREL_DAQ_OK ||
            (status = tamrel_daq_get_info(h, &now.info)) != TAMREL_DAQ_OK)
            return reportFailure("cannot read the nameplate in force", status, h);
        applied = now;
    }
    // What was read is shown also when applying it fails.
    if (json)
        printJson(teds, applied);
    else
        printText(teds, applied);
    if (applyStatus != TAMREL_DAQ_OK) {
        // The two expected causes get plain words: a session without TEDS, and a TEDS that is
        // missing or is not for a bridge sensor. Any other status passes an empty reason.
        const std::string reason = applyStatus == TAMREL_DAQ_ERR_UNSUPPORTED ? "this session has no TEDS"
                                   : applyStatus == TAMREL_DAQ_ERR_NOT_FOUND ? "no bridge sensor TEDS was found"
                                                                             : "";
        // The TEDS was printed to buffered stdout. Flushing it first keeps it ahead of the error
        // message when both streams end up in the same place.
        std::fflush(stdout);
        return reportFailure("cannot apply the TEDS", applyStatus, h, reason);
    }
    tamrel_daq_close(h);
    return finishOutput();
}

}  // namespace tamrel::cli
