// The TEDS image encoder: a complete 128-byte memory image (Basic TEDS, bridge
// template 33 and user-data text) for a bridge sensor, ready to be burnt with
// the driver's writeTeds. decodeTedsBridgeTemplate reads it back to the same
// values, within the precision of the bit fields.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tamrel {

// A bridge sensor's TEDS as a sensor maker fills it in.
struct TedsBridgeDescription {
    std::uint16_t manufacturerId = 0;  // 17 to 16381
    std::uint16_t modelNumber = 0;     // 0 to 32767
    std::uint8_t versionLetter = 0;    // 0 or ' ' (none), or 'A' to 'Z'
    std::uint8_t versionNumber = 0;    // 0 to 63
    std::uint32_t serialNumber = 0;    // 0 to 16777215
    std::string manufacturerText;      // user data MFR=
    std::string modelText;             // user data MODEL=
    std::string typeText;              // user data TYPE=
    std::uint8_t unitCode = 4;         // 0-45, or an extended force unit 46-50
    double minPhysical = 0.0;          // in the unit of unitCode
    double maxPhysical = 0.0;
    double sensitivityMvPerV = 0.0;    // output at full scale, signed
    std::uint8_t bridgeType = 2;       // 0 quarter, 1 half, 2 full
    double impedanceOhms = 0.0;
    double responseTimeSeconds = 0.0;
    double excitationNominalVolts = 0.0;
    double excitationMinVolts = 0.0;
    double excitationMaxVolts = 0.0;
    std::uint16_t calibrationDate = 0;  // days since 1998-01-01, 0 = none
    std::string calibrationInitials;    // first three characters used
    std::uint16_t calibrationPeriodDays = 0;  // written as at most 4095
    std::uint16_t measurementId = 0;          // written as at most 2047
};

}  // namespace tamrel

namespace tamrel::rx7200 {

inline constexpr std::size_t kTedsImageSize = 128;
inline constexpr std::size_t kTedsUserTextLimit = 95;  // characters of user data the image holds

using TedsImage = std::array<std::uint8_t, kTedsImageSize>;

// Four 32-byte pages, each summing to 0 modulo 256 through its checksum byte
// (byte 8 of the first page, the first byte of the others). Throws
// std::invalid_argument on the first field rule broken. The physical range is
// also checked as it is stored (binary32), so that every image returned
// decodes; at the bounds of the sensitivity the electrical values may differ
// from the exact quotient by a unit in the last place for the same reason.
TedsImage encodeTedsBridgeImage(const TedsBridgeDescription &description);

}  // namespace tamrel::rx7200
