#include "protocol/portable.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/scale.h"
#include "protocol/framing.h"

namespace tamrel::rx7200 {
namespace {

constexpr std::size_t kSerialOffset = 32;
constexpr std::size_t kSerialWidth = 16;
constexpr std::size_t kLabelOffset = 48;
constexpr std::size_t kLabelWidth = 64;
constexpr std::size_t kPointsOffset = 112;
constexpr std::size_t kPointStride = 16;

void putU32(PortablePayload &p, std::size_t at, std::uint32_t v)
{
    for (std::size_t i = 0; i < 4; ++i)
        p[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void putDouble(PortablePayload &p, std::size_t at, double v)
{
    const auto bits = std::bit_cast<std::uint64_t>(v);
    for (std::size_t i = 0; i < 8; ++i)
        p[at + i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

double readDouble(const PortablePayload &p, std::size_t at)
{
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < 8; ++i)
        bits |= static_cast<std::uint64_t>(p[at + i]) << (8 * i);
    return std::bit_cast<double>(bits);
}

bool usableText(const std::string &text, std::size_t maxBytes)
{
    return !text.empty() && text.size() <= maxBytes && text.find('\0') == std::string::npos;
}

// The text from `at` up to its NUL, which must lie inside the field.
std::string readText(const PortablePayload &p, std::size_t at, std::size_t width)
{
    const auto first = p.begin() + static_cast<std::ptrdiff_t>(at);
    const auto last = first + static_cast<std::ptrdiff_t>(width);
    const auto nul = std::find(first, last, std::uint8_t{0});
    if (nul == last)
        throw std::invalid_argument("Unterminated portable calibration text");
    return std::string(first, nul);
}

}  // namespace

// Payload, 288 bytes, unlisted bytes 0:
//  0-3      schema version, 1
//  4        point count k, 2-11
//  5        loadDirection, 1-3
//  6        nameplate unit code
//  7        conditionsChecked, 0 or 1
//  8-11     electricalTableId, non-zero
//  12-13    gain, 32
//  14       wiring, 0 or 1
//  15       sensorDirection, 0 or 1
//  16-23    sensitivity, mV/V, binary64
//  24-31    range, binary64
//  32-47    sensor serial, 1-15 bytes and NUL padding
//  48-111   label, 1-63 bytes and NUL padding
//  112+16i  input of point i, microvolts, binary64; ascending
//  120+16i  value of point i, load, binary64
PortablePayload encodePortableCalibration(const PortableLoadingCalibration &c)
{
    validateSensorSettings(c.nameplate);
    const ScaleModel table = loadingScale(c.points, c.label);
    if (c.gain != 32 || c.electricalTableId == 0 || c.loadDirection < 1 || c.loadDirection > 3 ||
        c.sensorDirection > 1 || !usableText(c.sensorSerial, kSerialWidth - 1) ||
        !usableText(c.label, kLabelWidth - 1))
        throw std::invalid_argument("Invalid portable calibration metadata");

    PortablePayload p{};
    putU32(p, 0, kPortableSchemaVersion);
    p[4] = static_cast<std::uint8_t>(table.points.size());
    p[5] = c.loadDirection;
    p[6] = c.nameplate.unitCode;
    // The decoder accepts only 0 or 1 in the two flag bytes; any non-zero flag
    // is stored as 1 so that an upload never leaves an unreadable payload.
    p[7] = c.conditionsChecked != 0 ? 1 : 0;
    putU32(p, 8, c.electricalTableId);
    p[12] = static_cast<std::uint8_t>(c.gain);
    p[13] = static_cast<std::uint8_t>(c.gain >> 8);
    p[14] = c.wiring != 0 ? 1 : 0;
    p[15] = c.sensorDirection;
    putDouble(p, 16, c.nameplate.sensitivityMvPerV);
    putDouble(p, 24, c.nameplate.range);
    std::copy(c.sensorSerial.begin(), c.sensorSerial.end(), p.begin() + kSerialOffset);
    std::copy(c.label.begin(), c.label.end(), p.begin() + kLabelOffset);
    for (std::size_t i = 0; i < table.points.size(); ++i) {
        const CalibrationPoint &point = table.points[i];
        if (std::fabs(point.input) > kPortableVoltageLimitUv)
            throw std::invalid_argument("Portable voltage out of range");
        putDouble(p, kPointsOffset + kPointStride * i, point.input);
        putDouble(p, kPointsOffset + kPointStride * i + 8, point.value);
    }
    return p;
}

PortableLoadingCalibration decodePortableCalibration(const PortablePayload &p)
{
    const std::uint8_t count = p[4];
    if (readU32(p, 0) != kPortableSchemaVersion || count < 2 || count > 11 || p[7] > 1 || p[13] != 0 ||
        p[14] > 1)
        throw std::invalid_argument("Invalid portable calibration schema");

    PortableLoadingCalibration c;
    c.loadDirection = p[5];
    c.nameplate.unitCode = p[6];
    c.conditionsChecked = p[7];
    c.electricalTableId = readU32(p, 8);
    c.gain = readU16(p, 12);
    c.wiring = p[14];
    c.sensorDirection = p[15];
    c.nameplate.sensitivityMvPerV = readDouble(p, 16);
    c.nameplate.range = readDouble(p, 24);
    c.nameplate.enabled = true;
    c.sensorSerial = readText(p, kSerialOffset, kSerialWidth);
    c.label = readText(p, kLabelOffset, kLabelWidth);
    c.points.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        c.points.push_back({readDouble(p, kPointsOffset + kPointStride * i),
                            readDouble(p, kPointsOffset + kPointStride * i + 8)});

    if (encodePortableCalibration(c) != p)
        throw std::invalid_argument("Noncanonical portable calibration payload");
    return c;
}

}  // namespace tamrel::rx7200
