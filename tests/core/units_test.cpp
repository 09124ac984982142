/*
 * Checks the unit tables and the functions that look units up by an 8-bit code. Codes 0 to 50
 * belong to the device table and 51 to 58 to the software table; nameplateUnit covers both,
 * sensorUnit only the first. The later tests cover default units and the unit texts used for
 * voltage sensors.
 */
#include "core/units.h"

#include <cstring>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tamrel {
namespace {

TEST(UnitTables, CodesEqualPositionsAndLookUpsCoverTheirRanges)
{
    ASSERT_EQ(sensorUnits().size(), 51u);
    ASSERT_EQ(softwareSensorUnits().size(), 8u);
    // Every value of the 8-bit code is tried, so codes past each range must give null. The counter
    // is wider than the code, as a std::uint8_t could never reach 256 to end the loop.
    for (unsigned code = 0; code < 256; ++code) {
        SCOPED_TRACE(code);
        const auto c = static_cast<std::uint8_t>(code);
        const UnitEntry *device = sensorUnit(c);
        const UnitEntry *nameplate = nameplateUnit(c);

        ASSERT_EQ(device != nullptr, code <= 50);
        ASSERT_EQ(nameplate != nullptr, code <= 58);
        if (device) {
            // Addresses are compared: both look-ups must return the table's own entry, not an
            // equal copy.
            EXPECT_EQ(device, &sensorUnits()[code]);
            EXPECT_EQ(nameplate, device);
        } else if (nameplate) {
            // The software table starts at code 51, so code 58 is its entry 7, the last of 8.
            EXPECT_EQ(nameplate, &softwareSensorUnits()[code - 51]);
        }
        if (nameplate) {
            EXPECT_EQ(nameplate->code, code);
            ASSERT_NE(nameplate->symbol, nullptr);
            ASSERT_NE(nameplate->label, nullptr);
            EXPECT_GT(std::strlen(nameplate->symbol), 0u);
            EXPECT_GT(std::strlen(nameplate->label), 0u);
        }
    }
}

// Boundaries of each range and the texts that deliberately differ from what
// one would guess.
TEST(UnitTables, SymbolsAndLabelsAreKeptAsPublished)
{
    struct Case {
        std::uint8_t code;
        std::string_view symbol;
        std::string_view label;
    };
    const Case cases[] = {
        {0, "K", "K（开尔文）"},
        {1, "C", "°C（摄氏度）"},
        {3, "microstrain", "µε（微应变）"},
        {4, "N", "N（牛顿）"},
        {7, "m/s2", "m/s²（加速度）"},
        {8, "g(acc)", "g(acc)（重力加速度）"},
        {15, "g", "g（克）"},
        {21, "fps", "ft/s"},
        {23, "deg", "°（角度）"},
        {41, "V", "V（伏特）"},
        {45, "W", "W（瓦特）"},
        {46, "gf", "gf（克力，设备扩展）"},
        {50, "mN", "mN（毫牛，设备扩展）"},
        {51, "Ω", "Ω"},
        {52, "rad/s²", "rad/s²"},
        {56, "1", "1"},
        {58, "°C", "°C"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.code));
        const UnitEntry *entry = nameplateUnit(c.code);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->symbol, c.symbol);
        EXPECT_EQ(entry->label, c.label);
    }
}

TEST(VoltageSensorUnits, DefaultUnitPerSensorType)
{
    struct Case {
        SensorType type;
        std::uint8_t code;
    };
    // The last two rows are values outside the four sensor types above them and must give kNoUnit.
    const Case cases[] = {
        {SensorType::Force, 4},
        {SensorType::Acceleration, 8},
        {SensorType::Displacement, 17},
        {SensorType::Voltage, 41},
        {static_cast<SensorType>(4), kNoUnit},
        {static_cast<SensorType>(-1), kNoUnit},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        EXPECT_EQ(defaultVoltageSensorUnit(c.type), c.code);
    }
    EXPECT_EQ(kNoUnit, 255);
}

TEST(VoltageSensorUnits, UnitTextAndSensitivitySuffix)
{
    struct Case {
        std::uint8_t code;
        std::string_view unit;
        std::string suffix;
    };
    // The unit text may differ from the table symbol: code 7 has the symbol m/s2 but reads m/s²
    // here. The brackets in its suffix keep the whole unit in the divisor, and code 8 shortens
    // g(acc) to g. Code 59, just past the tables, gives empty texts.
    const Case cases[] = {
        {7, "m/s²", " mV/(m/s²)"},
        {8, "g(acc)", " mV/g"},
        {15, "g", " mV/g"},
        {4, "N", " mV/N"},
        {1, "C", " mV/C"},
        {41, "V", " mV/V"},
        {51, "Ω", " mV/Ω"},
        {58, "°C", " mV/°C"},
        {59, "", ""},
        {kNoUnit, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.code));
        EXPECT_EQ(voltageSensorUnit(c.code), c.unit);
        EXPECT_EQ(voltageSensitivitySuffix(c.code), c.suffix);
    }
}

}  // namespace
}  // namespace tamrel
