// How info and teds put the session's state into words (and JSON values).
#pragma once

#include <cstdint>
#include <string>

#include "json.h"
#include "tamrel_daq.h"

namespace tamrel::cli {

// Where the nameplate in force came from. The C interface reports the
// nameplate but not its origin; a command knows what it did itself: a fresh
// session's nameplate is the one stored on the instrument, until the command
// sets one or applies the TEDS.
enum class NameplateOrigin { None, Instrument, Set, Teds };

const char *modeName(std::int32_t mode);
const char *bridgeTypeName(std::uint8_t type);
// "first loading direction (0)".
std::string directionText(std::uint8_t direction);
// "stored on the instrument", "set by this command", "from the sensor's TEDS".
const char *originText(NameplateOrigin origin);
// "instrument", "set", "teds"; "none".
const char *originKey(NameplateOrigin origin);

// "500 N rated, 2 mV/V, first loading direction (0), sensor serial 42".
std::string nameplateText(const TamrelDaqSensorConfig &sensor);

// What the scaling in force rests on, as a JSON value: "sensor_nameplate",
// "simulator_calibration", "portable_calibration" or "raw_codes".
const char *scalingBasis(const TamrelDaqInfo &info, const TamrelDaqSensorConfig &sensor);
// The mode in force and what it rests on: "nameplate (the simulator's own
// calibration; no sensor nameplate is set)".
std::string scalingText(const TamrelDaqInfo &info, const TamrelDaqSensorConfig &sensor);

// The instrument's reason for not reading a TEDS: "no TEDS memory answered".
std::string tedsCodeText(std::uint8_t code);

// The nameplate as a JSON object (or null when none is in force).
void nameplateJson(tools::JsonWriter &json, const TamrelDaqSensorConfig &sensor, NameplateOrigin origin);

}  // namespace tamrel::cli
