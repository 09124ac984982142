/*
 * Parses a sensor description, "UNIT,SENSITIVITY,RANGE", into the library's configuration struct.
 * The fields are checked from left to right, and the first bad one sets expected to a text for the
 * usage error; on success expected is left untouched.
 */
#include "sensor.h"

#include <cmath>
#include <cstring>

#include "numbers.h"

namespace tamrel::tools {

std::optional<std::uint8_t> parseUnit(std::string_view text)
{
    if (const auto code = parseWholeNumber(text)) {
        // The range test must come before the cast, or 260 would wrap to 4. An empty symbol marks
        // a code that is not a unit.
        if (*code <= 255 && *tamrel_daq_unit_symbol(static_cast<std::uint8_t>(*code)))
            return static_cast<std::uint8_t>(*code);
        return std::nullopt;
    }
    for (int code = 0; code < 256; ++code) {
        const char *symbol = tamrel_daq_unit_symbol(static_cast<std::uint8_t>(code));
        // The match is exact, including case; if codes share a symbol, the lowest wins.
        if (*symbol && text == symbol)
            return static_cast<std::uint8_t>(code);
    }
    return std::nullopt;
}

std::optional<TamrelDaqSensorConfig> parseSensor(std::string_view text, std::string &expected)
{
    const auto first = text.find(',');
    const auto second = first == std::string_view::npos ? first : text.find(',', first + 1);
    // Exactly two commas are required. In "N,2.0,500" they are at 1 and 5, which gives "N", "2.0"
    // and "500".
    if (second == std::string_view::npos || text.find(',', second + 1) != std::string_view::npos) {
        expected = "UNIT,SENSITIVITY,RANGE, e.g. N,2.0,500";
        return std::nullopt;
    }
    const auto unit = parseUnit(text.substr(0, first));
    if (!unit) {
        expected = "UNIT,SENSITIVITY,RANGE with a unit code 0 to 50 or its symbol (e.g. 4 or N)";
        return std::nullopt;
    }
    const auto sensitivity = parseNumber(text.substr(first + 1, second - first - 1));
    // A negative sensitivity is accepted; only its magnitude is limited.
    if (!sensitivity || *sensitivity == 0.0 || std::fabs(*sensitivity) > kSensitivityLimitMvPerV) {
        expected = "UNIT,SENSITIVITY,RANGE with a non-zero sensitivity in mV/V from -100 to 100";
        return std::nullopt;
    }
    const auto range = parseNumber(text.substr(second + 1));
    if (!range || !(*range > 0.0) || *range > kRangeLimit) {
        expected = "UNIT,SENSITIVITY,RANGE with a range above 0 and at most 16777.215";
        return std::nullopt;
    }
    TamrelDaqSensorConfig config;
    // Zeroes the fields that are not set below, which would otherwise hold indeterminate values.
    std::memset(&config, 0, sizeof config);
    config.configured = 1;
    config.unit_code = *unit;
    config.sensitivity_mv_per_v = *sensitivity;
    config.range = *range;
    return config;
}

}  // namespace tamrel::tools
