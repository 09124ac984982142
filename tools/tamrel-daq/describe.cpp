/*
 * Turns the codes and structs of the C interface into fixed words, sentences and one JSON value;
 * it opens no session and keeps no state. The lookups map a code to a literal and fall back to a
 * neutral word for values they don't know, so they never return null. scalingBasis decides what
 * the scaling rests on, and scalingText builds its sentence from that answer, which keeps text and
 * JSON output in agreement.
 */
#include "describe.h"

#include <cstdio>

namespace tamrel::cli {
namespace {

constexpr std::uint8_t kTedsNoMemory = 1;       // the instrument's code: no memory answered
constexpr std::uint8_t kTedsNotOffered = 2;     // the library's: the session has no TEDS

// The format must take exactly one double. With %g, 2.0 becomes "2" and 1234567 becomes
// "1.23457e+06"; a result over 63 characters is cut, not overrun.
std::string formatted(const char *format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

// A mode outside the four cases gives "unknown" and not null, because scalingText builds a
// std::string straight from the result.
const char *modeName(std::int32_t mode)
{
    switch (mode) {
    case TAMREL_DAQ_SCALING_AUTO: return "auto";
    case TAMREL_DAQ_SCALING_NAMEPLATE: return "nameplate";
    case TAMREL_DAQ_SCALING_PORTABLE: return "portable";
    case TAMREL_DAQ_SCALING_RAW: return "raw";
    }
    return "unknown";
}

const char *bridgeTypeName(std::uint8_t type)
{
    switch (type) {
    case 0: return "quarter bridge";
    case 1: return "half bridge";
    case 2: return "full bridge";
    default: return "not given";
    }
}

// The number is kept beside the word so that an unexpected code stays visible: 1 gives "second
// loading direction (1)", 7 gives "unknown loading direction (7)".
std::string directionText(std::uint8_t direction)
{
    const char *word = direction == 0 ? "first" : direction == 1 ? "second" : "unknown";
    return std::string(word) + " loading direction (" + std::to_string(direction) + ")";
}

const char *originText(NameplateOrigin origin)
{
    switch (origin) {
    case NameplateOrigin::Instrument: return "stored on the instrument";
    case NameplateOrigin::Set: return "set by this command";
    case NameplateOrigin::Teds: return "from the sensor's TEDS";
    // None leaves the switch for the return below. Without a default label, a compiler that warns
    // about unhandled enumerators can point here when one is added.
    case NameplateOrigin::None: break;
    }
    return "none";
}

const char *originKey(NameplateOrigin origin)
{
    switch (origin) {
    case NameplateOrigin::Instrument: return "instrument";
    case NameplateOrigin::Set: return "set";
    case NameplateOrigin::Teds: return "teds";
    case NameplateOrigin::None: break;
    }
    return "none";
}

// Doesn't look at sensor.configured, so the caller has to check it first, as printText does. A
// sensor serial of 0 counts as none and is left out.
std::string nameplateText(const TamrelDaqSensorConfig &sensor)
{
    std::string text = formatted("%g ", sensor.range) + tamrel_daq_unit_symbol(sensor.unit_code) + " rated, " +
                       formatted("%g mV/V, ", sensor.sensitivity_mv_per_v) + directionText(sensor.direction);
    if (sensor.sensor_serial)
        text += ", sensor serial " + std::to_string(sensor.sensor_serial);
    return text;
}

// The returned words are JSON values and are also compared by scalingText, so a changed spelling
// must be changed there too. Modes without a case here, auto among them, end as "raw_codes".
const char *scalingBasis(const TamrelDaqInfo &info, const TamrelDaqSensorConfig &sensor)
{
    switch (info.scaling_mode) {
    case TAMREL_DAQ_SCALING_NAMEPLATE:
        // Without a nameplate the simulator scales with a calibration of its own.
        return sensor.configured || !info.simulated ? "sensor_nameplate" : "simulator_calibration";
    case TAMREL_DAQ_SCALING_PORTABLE: return "portable_calibration";
    }
    return "raw_codes";
}

std::string scalingText(const TamrelDaqInfo &info, const TamrelDaqSensorConfig &sensor)
{
    const std::string mode = modeName(info.scaling_mode);
    // Held as std::string so that the comparisons below look at the characters; == on two const
    // char pointers would compare addresses.
    const std::string basis = scalingBasis(info, sensor);
    if (basis == "simulator_calibration")
        return mode + " (the simulator's own calibration; no sensor nameplate is set)";
    if (basis == "sensor_nameplate")
        return mode + " (values scaled by the sensor nameplate)";
    if (basis == "portable_calibration")
        return mode + " (the multi-point calibration stored on the instrument)";
    return mode + (sensor.configured ? " (converter codes)" : " (converter codes: no sensor nameplate is set)");
}

std::string tedsCodeText(std::uint8_t code)
{
    if (code == kTedsNoMemory)
        return "no TEDS memory answered";
    if (code == kTedsNotOffered)
        return "the session offers no TEDS";
    return "the instrument could not read it";
}

// Writes exactly one value, an object or null, so the caller must have written the key just
// before. Without a configured nameplate the origin is ignored.
void nameplateJson(tools::JsonWriter &json, const TamrelDaqSensorConfig &sensor, NameplateOrigin origin)
{
    if (!sensor.configured) {
        json.null();
        return;
    }
    json.beginObject();
    json.key("origin").string(originKey(origin));
    json.key("unit").string(tamrel_daq_unit_symbol(sensor.unit_code));
    json.key("unit_code").number(sensor.unit_code);
    json.key("sensitivity_mv_per_v").number(sensor.sensitivity_mv_per_v);
    json.key("range").number(sensor.range);
    json.key("direction").number(sensor.direction);
    // The key is written in both cases, with null for serial 0, so a reader of the document can
    // rely on it being there.
    if (sensor.sensor_serial)
        json.key("sensor_serial").number(sensor.sensor_serial);
    else
        json.key("sensor_serial").null();
    json.endObject();
}

}  // namespace tamrel::cli
