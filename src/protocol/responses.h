// Decoders of the RX7200's data replies: status, measurement types, sample
// frames, electrical banks, calibration tables, sensor record and version.
// Each takes the bytes of one complete frame (a Frame converts implicitly),
// checks its length and kind, range-checks what the firmware must keep within
// bounds and returns a value record. Pure functions; a malformed frame throws
// std::invalid_argument, except a bank CRC mismatch (std::runtime_error).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/model.h"

namespace tamrel::rx7200 {

struct DeviceStatus {
    bool running = false;
    bool adcReady = false;
    bool excitationOn = false;
    bool wiring = false;
    std::uint16_t gain = 0;
    std::uint32_t rateMilliHz = 0;
    std::uint8_t reserved = 0;
    bool tedsPresent = false;

    bool operator==(const DeviceStatus &) const = default;
};

inline constexpr std::size_t kSamplesPerFrame = 32;
inline constexpr std::size_t kElectricalSamplesPerFrame = 15;

struct SampleFrame {
    std::uint16_t sequence = 0;
    std::uint32_t deviceMillis = 0;
    std::uint32_t reservedWord = 0;
    std::uint8_t header = 0;  // bit 0 alarm, bits 1-7 sample count
    std::array<std::int32_t, kSamplesPerFrame> samples{};
    std::uint8_t count = 0;   // valid samples; 0 in the header means 32 on FRAME_SAMPLES
    bool electrical = false;  // FRAME_SAMPLES_ELECTRICAL
    std::array<std::int32_t, kElectricalSamplesPerFrame> electricalValues{};  // nanovolts
    std::uint16_t validMask = 0;  // bit i: electricalValues[i] is valid
    std::uint32_t tableId = 0;

    bool alarm() const noexcept { return (header & 0x01) != 0; }
    bool operator==(const SampleFrame &) const = default;
};

struct ElectricalPoint {
    std::int32_t code = 0;       // raw code x 256
    std::int32_t nanovolts = 0;

    bool operator==(const ElectricalPoint &) const = default;
};

inline constexpr std::size_t kMaxElectricalPoints = 11;

struct ElectricalBank {
    bool present = false;
    std::uint8_t bank = 0;
    std::uint8_t variant = 0;
    std::uint8_t lowRate = 0;  // 1 for the bank serving rates up to 50 Hz
    std::uint16_t gain = 0;
    std::uint32_t tableId = 0;
    std::uint32_t rateMilliHz = 0;
    std::uint32_t format = 0;
    std::uint32_t reserved = 0;
    std::vector<ElectricalPoint> points;

    bool operator==(const ElectricalBank &) const = default;
};

// The instrument's sample rates from 2.5 Hz to 38400 Hz, in millihertz.
inline constexpr std::array<std::uint32_t, 15> kElectricalBankRatesMilliHz{
    2500,    5000,    10000,   20000,   50000,    60000,    100000,   400000,
    1200000, 2400000, 4800000, 7200000, 14400000, 19200000, 38400000};

inline constexpr std::size_t kMaxCalibrationPoints = 10;     // FRAME_CALIBRATION
inline constexpr std::size_t kMaxCalibrationExtPoints = 11;  // FRAME_CALIBRATION_EXT

struct CalibrationTable {
    std::uint8_t state = 0;  // 1 valid for the current conditions, 2 stored, 0 none
    std::uint8_t direction = 0;
    std::uint16_t gain = 0;
    bool auxiliaryFlag = false;
    std::uint32_t rateMilliHz = 0;
    std::vector<CalibrationPoint> points;  // input = raw code, value = load x 1000
};

struct SensorRecord {
    bool enabled = false;
    std::uint8_t unitCode = 0;
    std::uint8_t direction = 0;
    std::uint32_t serial = 0;
    std::int32_t sensitivityNvPerV = 0;  // mV/V x 10^6
    std::uint32_t rangeMilli = 0;        // 24 bits: range x 1000

    bool operator==(const SensorRecord &) const = default;
};

struct Version {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t patch = 0;
    std::uint8_t reserved = 0;
    std::string description;
    std::string model;
    std::string vendor;
    std::string serialNumber;
    std::uint8_t measurementProtocol = 0;

    bool operator==(const Version &) const = default;
};

// major x 65536 + minor x 256 + patch: the code firmware compatibility rules compare.
constexpr std::uint32_t versionCode(std::uint8_t major, std::uint8_t minor, std::uint8_t patch) noexcept
{
    return static_cast<std::uint32_t>(major) << 16 | static_cast<std::uint32_t>(minor) << 8 | patch;
}
constexpr std::uint32_t versionCode(const Version &v) noexcept { return versionCode(v.major, v.minor, v.patch); }

// Every decoder throws std::invalid_argument "Unexpected response shape" when
// the frame's length or kind is not its own.

DeviceStatus decodeStatus(std::span<const std::uint8_t> frame);

// sequence and argument are those of the request; a reply that does not echo
// them, or breaks a field rule, throws "RX7200 测量类型应答无效".
MeasurementSelection decodeMeasurementTypes(std::span<const std::uint8_t> frame, std::uint16_t sequence,
                                            std::uint32_t argument);

// FRAME_SAMPLES or FRAME_SAMPLES_ELECTRICAL. Allocates nothing.
SampleFrame decodeSamples(std::span<const std::uint8_t> frame);

// Checks the CRC first (std::runtime_error "Electrical table CRC mismatch").
ElectricalBank decodeElectricalBank(std::span<const std::uint8_t> frame);

// Throws "Invalid electrical bank conditions" or "Invalid electrical bank
// points" for the first of bank 0, bank 1 that cannot serve as a table of the
// pair. Does not look at the presence flags.
void validateElectricalBanks(std::span<const ElectricalBank, 2> banks);

// FRAME_CALIBRATION (10 points) or FRAME_CALIBRATION_EXT (11 points).
CalibrationTable decodeCalibration(std::span<const std::uint8_t> frame);

SensorRecord decodeSensor(std::span<const std::uint8_t> frame);

Version decodeVersion(std::span<const std::uint8_t> frame);

}  // namespace tamrel::rx7200
