// Engineering-unit code tables. Codes 0-45 follow the TEDS physical-unit
// enumeration, 46-50 are force units the instrument adds, 51-58 exist only in
// this library and never travel to the instrument or a TEDS memory.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tamrel {

struct UnitEntry {
    std::uint8_t code;
    const char *symbol;  // NUL-terminated, static
    const char *label;
};

enum class SensorType : std::int32_t {
    Force = 0,
    Acceleration = 1,
    Displacement = 2,
    Voltage = 3,
};

inline constexpr std::uint8_t kNoUnit = 255;

std::span<const UnitEntry> sensorUnits();          // codes 0-50
std::span<const UnitEntry> softwareSensorUnits();  // codes 51-58
// Codes 0-50 only: the look-up for anything exchanged with the instrument or a TEDS.
const UnitEntry *sensorUnit(std::uint8_t code);
// Codes 0-58: what every nameplate check accepts.
const UnitEntry *nameplateUnit(std::uint8_t code);
std::uint8_t defaultVoltageSensorUnit(SensorType type);
std::string_view voltageSensorUnit(std::uint8_t code);
std::string voltageSensitivitySuffix(std::uint8_t code);

}  // namespace tamrel
