#include "protocol/responses.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "protocol/crc.h"
#include "protocol/framing.h"

namespace tamrel::rx7200 {
namespace {

using Bytes = std::span<const std::uint8_t>;

void requireShape(Bytes frame, std::uint8_t kind, std::size_t length)
{
    if (frame.size() != length || frame[0] != kind)
        throw std::invalid_argument("Unexpected response shape");
}

std::int32_t readI32(Bytes b, std::size_t at)
{
    return static_cast<std::int32_t>(readU32(b, at));
}

// Bytes up to the first NUL, or the whole field when it holds none.
std::string readText(Bytes b, std::size_t at, std::size_t width)
{
    const Bytes field = b.subspan(at, width);
    const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
    return std::string(field.begin(), end);
}

}  // namespace

// 0x83, 32 bytes:
//  0      kind
//  1      not interpreted
//  2      running
//  3      adcReady
//  4      tedsPresent
//  5-6    not interpreted
//  7      excitationOn
//  8      reserved
//  9-10   gain
//  11     wiring
//  12-15  rateMilliHz
//  16-31  not interpreted
DeviceStatus decodeStatus(Bytes frame)
{
    requireShape(frame, FRAME_STATUS, kStatusLength);
    DeviceStatus s;
    s.running = frame[2] != 0;
    s.adcReady = frame[3] != 0;
    s.tedsPresent = frame[4] != 0;
    s.excitationOn = frame[7] != 0;
    s.reserved = frame[8];
    s.gain = readU16(frame, 9);
    s.wiring = frame[11] != 0;
    s.rateMilliHz = readU32(frame, 12);
    return s;
}

// 0x90, 16 bytes:
//  0      kind
//  1      reply format, 1
//  2-3    echoed request sequence
//  4-7    echoed request argument
//  8      current type, 0-8, supported
//  9-11   reserved, 0
//  12-15  mask of supported types (bits 0-8)
MeasurementSelection decodeMeasurementTypes(Bytes frame, std::uint16_t sequence, std::uint32_t argument)
{
    requireShape(frame, FRAME_MEASUREMENT_TYPES, kMeasurementTypesLength);
    const std::uint8_t current = frame[8];
    const std::uint32_t mask = readU32(frame, 12);
    if (frame[1] != 1 || readU16(frame, 2) != sequence || readU32(frame, 4) != argument || frame[9] != 0 ||
        frame[10] != 0 || frame[11] != 0 || current > 8 || (mask & (1u << current)) == 0)
        throw std::invalid_argument("RX7200 测量类型应答无效");
    MeasurementSelection selection;
    selection.type = static_cast<MeasurementType>(current);
    for (std::uint8_t i = 0; i <= 8; ++i)
        if (mask & (1u << i))
            selection.supportedTypes.push_back(static_cast<MeasurementType>(i));
    return selection;
}

// 0x82 and 0x8D, 140 bytes:
//  0        kind
//  1        header: bit 0 alarm, bits 1-7 count
//  2-3      sequence
//  4-7      deviceMillis
//  8-11     reservedWord
//  12-139   0x82: 32 samples (all read, whatever the count)
//  12+4i    0x8D: count samples (count 1-15)
//  72+4i    0x8D: count electrical values, nanovolts
//  132-133  0x8D: validMask
//  134      0x8D: electrical bank, 0 or 1 (checked, not copied)
//  135      0x8D: format, 1
//  136-139  0x8D: tableId
SampleFrame decodeSamples(Bytes frame)
{
    if (frame.size() != kSamplesLength || (frame[0] != FRAME_SAMPLES && frame[0] != FRAME_SAMPLES_ELECTRICAL))
        throw std::invalid_argument("Unexpected response shape");
    SampleFrame s;
    s.header = frame[1];
    s.sequence = readU16(frame, 2);
    s.deviceMillis = readU32(frame, 4);
    s.reservedWord = readU32(frame, 8);
    unsigned count = s.header >> 1;
    if (frame[0] == FRAME_SAMPLES) {
        if (count == 0)
            count = kSamplesPerFrame;
        if (count > kSamplesPerFrame)
            throw std::invalid_argument("Invalid RX7200 sample count");
        s.count = static_cast<std::uint8_t>(count);
        for (std::size_t i = 0; i < kSamplesPerFrame; ++i)
            s.samples[i] = readI32(frame, 12 + 4 * i);
        return s;
    }
    if (count == 0)
        throw std::invalid_argument("Invalid electrical sample header");
    if (count > kSamplesPerFrame)
        throw std::invalid_argument("Invalid RX7200 sample count");
    if (count > kElectricalSamplesPerFrame || frame[134] > 1 || frame[135] != 1)
        throw std::invalid_argument("Invalid electrical sample header");
    s.electrical = true;
    s.count = static_cast<std::uint8_t>(count);
    for (std::size_t i = 0; i < count; ++i)
        s.samples[i] = readI32(frame, 12 + 4 * i);
    s.validMask = readU16(frame, 132);
    s.tableId = readU32(frame, 136);
    if ((s.validMask >> count) != 0 || (s.validMask != 0 && s.tableId == 0))
        throw std::invalid_argument("Invalid electrical validity mask/sequence");
    for (std::size_t i = 0; i < count; ++i)
        s.electricalValues[i] = readI32(frame, 72 + 4 * i);
    return s;
}

// 0x8E, 116 bytes:
//  0        kind
//  1        bank, 0 or 1
//  2        present, 0 or 1
//  3        point count, 0-11
//  4-7      tableId
//  8-11     rateMilliHz
//  12-15    format
//  16-17    gain
//  18       lowRate
//  19       variant, 0-3
//  20-23    reserved
//  24+8i    code of point i
//  28+8i    nanovolts of point i
//  112-115  CRC-32 of bytes 0-111
ElectricalBank decodeElectricalBank(Bytes frame)
{
    requireShape(frame, FRAME_ELECTRICAL_BANK, kElectricalBankLength);
    if (portableCrc(frame.first(112)) != readU32(frame, 112))
        throw std::runtime_error("Electrical table CRC mismatch");
    const std::uint8_t count = frame[3];
    if (frame[1] > 1 || frame[2] > 1 || count > kMaxElectricalPoints || frame[19] > 3)
        throw std::invalid_argument("Invalid electrical table header");
    ElectricalBank b;
    b.bank = frame[1];
    b.present = frame[2] != 0;
    b.tableId = readU32(frame, 4);
    b.rateMilliHz = readU32(frame, 8);
    b.format = readU32(frame, 12);
    b.gain = readU16(frame, 16);
    b.lowRate = frame[18];
    b.variant = frame[19];
    b.reserved = readU32(frame, 20);
    b.points.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        b.points.push_back({readI32(frame, 24 + 8 * i), readI32(frame, 28 + 8 * i)});
    const bool consistent = b.present ? (b.tableId != 0 && count >= 2) : (count == 0 && b.tableId == 0);
    if (!consistent)
        throw std::invalid_argument("Electrical table presence/count mismatch");
    return b;
}

void validateElectricalBanks(std::span<const ElectricalBank, 2> banks)
{
    constexpr std::int32_t kMaxCode = 0x7FFFFF00;
    constexpr std::int32_t kMaxNanovolts = 250000000;
    for (std::size_t k = 0; k < banks.size(); ++k) {
        const ElectricalBank &b = banks[k];
        const bool knownRate = std::find(kElectricalBankRatesMilliHz.begin(), kElectricalBankRatesMilliHz.end(),
                                         b.rateMilliHz) != kElectricalBankRatesMilliHz.end();
        if (b.bank != k || b.lowRate != 1 - k || b.gain != 32 || b.format != 1 || b.reserved != 0 ||
            b.points.size() < 2 || b.points.size() > kMaxElectricalPoints || !knownRate ||
            (b.rateMilliHz <= 50000) != ((b.lowRate & 1) != 0))
            throw std::invalid_argument("Invalid electrical bank conditions");
        for (std::size_t i = 0; i < b.points.size(); ++i) {
            const ElectricalPoint &p = b.points[i];
            bool ok = p.code <= kMaxCode && p.nanovolts >= -kMaxNanovolts && p.nanovolts <= kMaxNanovolts;
            if (ok && i > 0)
                ok = p.code > b.points[i - 1].code && p.nanovolts > b.points[i - 1].nanovolts;
            if (!ok)
                throw std::invalid_argument("Invalid electrical bank points");
        }
    }
}

// 0x87 (96 bytes, at most 10 points) and 0x8B (104 bytes, at most 11 points):
//  0       kind
//  1       state, 0-2
//  2       direction
//  3       point count
//  4-5     gain
//  6       auxiliaryFlag
//  7       not interpreted
//  8-11    rateMilliHz
//  12-15   not interpreted
//  16+8i   input of point i, raw code
//  20+8i   value of point i, load x 1000
CalibrationTable decodeCalibration(Bytes frame)
{
    std::size_t maxPoints = 0;
    if (frame.size() == kCalibrationLength && frame[0] == FRAME_CALIBRATION)
        maxPoints = kMaxCalibrationPoints;
    else if (frame.size() == kCalibrationExtLength && frame[0] == FRAME_CALIBRATION_EXT)
        maxPoints = kMaxCalibrationExtPoints;
    else
        throw std::invalid_argument("Unexpected response shape");
    const std::uint8_t count = frame[3];
    if (count > maxPoints || frame[1] > 2)
        throw std::invalid_argument("Invalid calibration header");
    CalibrationTable t;
    t.state = frame[1];
    t.direction = frame[2];
    t.gain = readU16(frame, 4);
    t.auxiliaryFlag = frame[6] != 0;
    t.rateMilliHz = readU32(frame, 8);
    t.points.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        t.points.push_back({static_cast<double>(readI32(frame, 16 + 8 * i)),
                            static_cast<double>(readI32(frame, 20 + 8 * i))});
    return t;
}

// 0x89, 16 bytes:
//  0       kind
//  1       enabled, 0 or 1
//  2       unitCode: 0-50 or 255 when enabled
//  3       direction, 0 or 1
//  4-7     serial
//  8-11    sensitivityNvPerV, signed
//  12-14   rangeMilli (byte 15 ignored)
SensorRecord decodeSensor(Bytes frame)
{
    requireShape(frame, FRAME_SENSOR, kSensorLength);
    const std::uint8_t enabled = frame[1];
    const std::uint8_t unit = frame[2];
    if (enabled > 1 || frame[3] > 1 || (enabled == 1 && unit >= 51 && unit <= 254))
        throw std::invalid_argument("Invalid RX7200 sensor descriptor");
    SensorRecord r;
    r.enabled = enabled != 0;
    r.unitCode = unit;
    r.direction = frame[3];
    r.serial = readU32(frame, 4);
    r.sensitivityNvPerV = readI32(frame, 8);
    r.rangeMilli = readU32(frame, 12) & 0x00FFFFFFu;
    return r;
}

// 0x86, 96 bytes:
//  0       kind
//  1-3     major, minor, patch
//  4-35    description text
//  36      reserved
//  37      measurementProtocol
//  38-39   not interpreted
//  40-55   model text
//  56-71   vendor text
//  72-95   serialNumber text
Version decodeVersion(Bytes frame)
{
    requireShape(frame, FRAME_VERSION, kVersionLength);
    Version v;
    v.major = frame[1];
    v.minor = frame[2];
    v.patch = frame[3];
    v.description = readText(frame, 4, 32);
    v.reserved = frame[36];
    v.measurementProtocol = frame[37];
    v.model = readText(frame, 40, 16);
    v.vendor = readText(frame, 56, 16);
    v.serialNumber = readText(frame, 72, 24);
    return v;
}

}  // namespace tamrel::rx7200
