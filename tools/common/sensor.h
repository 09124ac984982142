// Units and sensor nameplates as the tools take them: a unit by its code or
// its symbol, a nameplate as UNIT,SENSITIVITY,RANGE. The unit table is the
// library's (tamrel_daq_unit_symbol).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tamrel_daq.h"

namespace tamrel::tools {

// Limits of a nameplate the instrument can store.
inline constexpr double kSensitivityLimitMvPerV = 100.0;
inline constexpr double kRangeLimit = 16777.215;

// A unit code that has a symbol, given as the code ("4") or the symbol ("N").
std::optional<std::uint8_t> parseUnit(std::string_view text);

// UNIT,SENSITIVITY,RANGE, e.g. "N,2.0,500": a unit as parseUnit takes it, a
// non-zero sensitivity in mV/V from -100 to 100, a range above 0 and at most
// 16777.215 in that unit. On failure `expected` says what the wrong part
// should have been.
std::optional<TamrelDaqSensorConfig> parseSensor(std::string_view text, std::string &expected);

}  // namespace tamrel::tools
