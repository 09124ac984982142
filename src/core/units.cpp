/*
 * Looks up engineering units by numeric code and builds the text shown after a voltage
 * sensitivity. Two constant tables hold consecutive code ranges, and nameplateUnit tries the
 * sensor table before the software one. The voltage helpers go through nameplateUnit but replace
 * the symbols of the two acceleration units where the table text does not suit display.
 */
#include "core/units.h"

#include <array>

namespace tamrel {
namespace {

// The position of an entry must equal its code, because sensorUnit indexes the array directly;
// inserting or reordering a row would return wrong units.
constexpr std::array<UnitEntry, 51> kSensorUnits{{
    {0, "K", "K（开尔文）"},
    {1, "C", "°C（摄氏度）"},
    {2, "strain", "strain（应变）"},
    {3, "microstrain", "µε（微应变）"},
    {4, "N", "N（牛顿）"},
    {5, "lb", "lb（磅力）"},
    {6, "kgf", "kgf（千克力）"},
    {7, "m/s2", "m/s²（加速度）"},
    {8, "g(acc)", "g(acc)（重力加速度）"},
    {9, "Nm/rad", "N·m/rad"},
    {10, "Nm", "N·m（扭矩）"},
    {11, "oz-in", "oz-in（扭矩）"},
    {12, "Pa", "Pa（帕斯卡）"},
    {13, "psi", "psi（磅力/平方英寸）"},
    {14, "kg", "kg（千克）"},
    {15, "g", "g（克）"},
    {16, "m", "m（米）"},
    {17, "mm", "mm（毫米）"},
    {18, "in", "in（英寸）"},
    {19, "m/s", "m/s"},
    {20, "mph", "mph"},
    {21, "fps", "ft/s"},
    {22, "rad", "rad（弧度）"},
    {23, "deg", "°（角度）"},
    {24, "rad/s", "rad/s"},
    {25, "rpm", "rpm"},
    {26, "Hz", "Hz"},
    {27, "g/L", "g/L"},
    {28, "kg/m3", "kg/m³"},
    {29, "mol/m3", "mol/m³"},
    {30, "mol/L", "mol/L"},
    {31, "m3/m3", "m³/m³"},
    {32, "L/L", "L/L"},
    {33, "kg/s", "kg/s"},
    {34, "m3/s", "m³/s"},
    {35, "m3/h", "m³/h"},
    {36, "gpm", "gpm"},
    {37, "cfm", "cfm"},
    {38, "L/min", "L/min"},
    {39, "RH", "RH（相对湿度）"},
    {40, "%", "%（百分比）"},
    {41, "V", "V（伏特）"},
    {42, "Vrms", "Vrms"},
    {43, "A", "A（安培）"},
    {44, "Arms", "Arms"},
    {45, "W", "W（瓦特）"},
    {46, "gf", "gf（克力，设备扩展）"},
    {47, "kN", "kN（千牛，设备扩展）"},
    {48, "tf", "tf（吨力，设备扩展）"},
    {49, "ozf", "ozf（盎司力，设备扩展）"},
    {50, "mN", "mN（毫牛，设备扩展）"},
}};

// Codes must continue right after the sensor table: nameplateUnit subtracts that table's size to
// get the position here.
constexpr std::array<UnitEntry, 8> kSoftwareUnits{{
    {51, "Ω", "Ω"},
    {52, "rad/s²", "rad/s²"},
    {53, "J", "J"},
    {54, "pC", "pC"},
    {55, "mA", "mA"},
    {56, "1", "1"},
    {57, "count", "count"},
    {58, "°C", "°C"},
}};

// These two codes have display text of their own below, so they must stay in step with the table
// rows.
constexpr std::uint8_t kAcceleration = 7;
constexpr std::uint8_t kGravity = 8;

}  // namespace

std::span<const UnitEntry> sensorUnits()
{
    return kSensorUnits;
}

std::span<const UnitEntry> softwareSensorUnits()
{
    return kSoftwareUnits;
}

const UnitEntry *sensorUnit(std::uint8_t code)
{
    // Code 50 is the last one found; 51 gives null even though nameplateUnit knows it.
    return code < kSensorUnits.size() ? &kSensorUnits[code] : nullptr;
}

const UnitEntry *nameplateUnit(std::uint8_t code)
{
    if (const UnitEntry *entry = sensorUnit(code))
        return entry;
    const std::size_t first = kSensorUnits.size();
    // Code 58 maps to position 7, the last entry; 59 maps to 8 and yields null.
    if (code >= first && code - first < kSoftwareUnits.size())
        return &kSoftwareUnits[code - first];
    return nullptr;
}

std::uint8_t defaultVoltageSensorUnit(SensorType type)
{
    switch (type) {
    case SensorType::Force: return 4;
    case SensorType::Acceleration: return kGravity;
    case SensorType::Displacement: return 17;
    case SensorType::Voltage: return 41;
    }
    // Reached for a value outside the enumeration; kNoUnit lies beyond both tables, so a look-up
    // gives null.
    return kNoUnit;
}

std::string_view voltageSensorUnit(std::uint8_t code)
{
    // The table spells this symbol in plain ASCII as m/s2.
    if (code == kAcceleration)
        return "m/s²";
    const UnitEntry *entry = nameplateUnit(code);
    // The view points at static text and stays valid; an unknown code gives an empty one.
    return entry ? entry->symbol : std::string_view{};
}

std::string voltageSensitivitySuffix(std::uint8_t code)
{
    const std::string_view unit = voltageSensorUnit(code);
    if (unit.empty())
        return {};
    // Brackets keep the whole unit in the denominator.
    if (code == kAcceleration)
        return " mV/(m/s²)";
    // The table symbol is g(acc), shortened here to g.
    if (code == kGravity)
        return " mV/g";
    // Code 4 gives " mV/N"; the leading space lets the text follow a number directly.
    return " mV/" + std::string(unit);
}

}  // namespace tamrel
