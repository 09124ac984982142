// Value records shared by every data source, the session and the codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tamrel {

// Exact rate: hertz = numerator / denominator. Valid only when both are non-zero.
struct SampleRate {
    // The default 0/1 is an unset rate: hertz() throws on it, while operator== still compares it,
    // part by part.
    std::uint64_t numerator = 0;
    std::uint64_t denominator = 1;

    // Throws std::invalid_argument "Invalid sample rate" when either part is zero.
    double hertz() const;
    // index / hertz(), the index converted as an unsigned value.
    double secondsAt(std::uint64_t index) const;
    // Compares reduced fractions; never throws.
    bool operator==(const SampleRate &other) const;
};

// A bridge nameplate scale is formed only with wiring true and a non-zero gain, so a default
// record yields the pass-through model.
struct InputSettings {
    SampleRate sampleRate;
    std::uint16_t gain = 0;  // 0 = not set; disables nameplate scaling
    bool wiring = false;
};

// voltageNameplateScale branches on this: it refuses Bridge, wants a positive sensitivity and zero
// offset for Iepe, and skips the volt-to-millivolt factor for Engineering.
enum class InputKind : std::int32_t {
    Bridge = 0,
    Iepe = 1,
    Voltage = 2,
    Engineering = 3,
};

// The numbers differ from InputKind (Bridge is 3 here and 0 there) and skip 6 and 7, so a cast
// between the two enums gives a wrong kind.
enum class MeasurementType : std::uint8_t {
    Voltage = 0,
    Iepe = 1,
    Charge = 2,
    Bridge = 3,
    Current = 4,
    Percent = 5,
    Digital = 8,
};

struct MeasurementSelection {
    MeasurementType type = MeasurementType::Voltage;
    std::vector<MeasurementType> supportedTypes;
};

// Unit code 0 is a real unit (K), so `enabled`, not the code, tells whether the settings are
// filled in.
struct BridgeSensorSettings {
    std::uint8_t unitCode = 0;
    double sensitivityMvPerV = 0.0;
    double range = 0.0;
    bool enabled = false;
};

struct SensorProfile {
    std::string id;
    std::string name;
    std::string serial;
    std::string unit;
    BridgeSensorSettings nameplate;
    bool valid = false;
    std::uint8_t direction = 0;
};

// The axes have no fixed unit; the owner of the points decides whether input is a raw code or
// microvolts.
struct CalibrationPoint {
    double input = 0.0;
    double value = 0.0;
};

// scaledValue picks the form in this order: not valid returns the input unchanged; a reference
// frequency or fewer than two points uses gain and offset; otherwise the table is used, with
// offset added and gain ignored.
struct ScaleModel {
    std::string source;
    double gain = 1.0;
    double offset = 0.0;
    bool valid = false;
    std::vector<CalibrationPoint> points;
    // True when the model expects microvolts taken from the companion block instead of the block's
    // own samples.
    bool electricalInput = false;
    // When positive, outsideCalibration limits the scaled value by this and does not look at the
    // ends of the table.
    std::optional<double> fullScale;
    // Being set is enough to force the linear form and to switch outsideCalibration off.
    std::optional<double> referenceFrequencyHz;
    // The share of `offset` that belongs to the nameplate. The full-scale check removes only the
    // rest: with offset 5 and nominalOffset 2, it takes 3 off the scaled value.
    double nominalOffset = 0.0;
};

struct ElectricalCalibration {
    std::uint32_t tableId = 0;
    std::uint32_t format = 0;
    std::uint32_t rateMilliHz = 0;
    std::uint16_t gain = 0;
    bool lowRate = false;
    std::vector<CalibrationPoint> points;  // input = raw code, value = microvolts
};

struct ChannelDescriptor {
    std::string id;
    std::string name;
    std::string deviceId;
    std::string deviceName;
    std::string converterId;
    std::string clockId;
    InputKind inputKind = InputKind::Bridge;
    InputSettings settings;
    std::vector<SampleRate> supportedRates;
    std::vector<std::uint16_t> supportedGains;
    SensorProfile sensor;
    ScaleModel scale;
    bool derived = false;
    bool voltageCompanion = false;
    bool electricalRateIndependent = false;
    std::optional<ElectricalCalibration> electricalCalibration;
    bool electricalBanksValid = false;
    bool measurementTypeSelectable = false;
    // A symmetric limit on the input's magnitude; empty means no check. Derived and Bridge
    // channels do not use it in outsideInputRange.
    std::optional<double> voltageRange;
    std::vector<double> supportedVoltageRanges;
    std::optional<double> excitationVolts;
    std::vector<double> supportedExcitationVolts;
    std::optional<MeasurementSelection> measurement;
};

// Bits of SampleBlock::flags (and of queued samples).
inline constexpr std::uint32_t kSampleAlarm = 0x01;
inline constexpr std::uint32_t kSampleGap = 0x02;
inline constexpr std::uint32_t kSampleSimulated = 0x04;
// Set for a whole block, not for one sample; outsideScale reads it from the block itself or from
// its companion.
inline constexpr std::uint32_t kSampleOutOfRange = 0x08;
inline constexpr std::uint32_t kSampleNotFinite = 0x10;

struct SampleBlock {
    std::string channelId;
    std::uint64_t firstIndex = 0;
    SampleRate sampleRate;
    std::uint32_t flags = 0;
    // The alternative held tells integer codes from floating values; rawAt returns either as
    // double. A default block holds an empty integer vector.
    std::variant<std::vector<std::int32_t>, std::vector<double>> samples;
    // Time in seconds of the block's own sample 0. When present, firstIndex no longer adds to the
    // time.
    std::optional<double> timeAnchor;
    std::optional<std::uint32_t> deviceCounter;
    // Seconds per sample. It replaces sampleRate in secondsAt and is refused there without
    // timeAnchor.
    std::optional<double> samplePeriod;
    // Read with the same index as this block, so it must hold at least as many samples, or rawAt
    // throws.
    std::shared_ptr<const SampleBlock> companion;  // electrical values in nanovolts

    std::size_t size() const;
    // Throws std::out_of_range for index >= size().
    double rawAt(std::size_t index) const;
    double scaleInputAt(std::size_t index, const ScaleModel &model) const;
    bool outsideScale(double input, const ScaleModel &model) const;
    double secondsAt(std::size_t index) const;
};

struct VoltageNameplateSettings {
    double sensitivity = 0.0;
    // Subtracted from the input before scaling, so an input equal to it reads as zero.
    double zeroOffset = 0.0;
    std::uint8_t unitCode = 0;
    // Zero is accepted and leaves the model without a full scale.
    double range = 0.0;
};

struct PortableLoadingCalibration {
    // loadingScale leaves electricalInput false, so a model built from these points needs that
    // flag set before scaleInputAt supplies microvolts.
    std::vector<CalibrationPoint> points;  // input in microvolts, value = load
    BridgeSensorSettings nameplate;
    std::string sensorSerial;
    std::string label;
    std::uint32_t electricalTableId = 0;
    std::uint16_t gain = 0;
    std::uint8_t loadDirection = 0;
    std::uint8_t sensorDirection = 0;
    std::uint8_t wiring = 0;
    std::uint8_t conditionsChecked = 0;
};

struct StoredCalibration {
    bool valid = false;
    std::uint8_t direction = 0;
    std::uint16_t gain = 0;
    bool conditionFlag = false;
    SampleRate sampleRate;
    // A load of 12.5 is held as 12500. loadingScale takes values as given, so the division by 1000
    // has to come first.
    std::vector<CalibrationPoint> points;  // input = raw code, value = load x 1000
};

struct TedsBridgeTemplate {
    std::uint8_t unitCode = 0;
    double minPhysical = 0.0;
    double maxPhysical = 0.0;
    double minElectricalMvPerV = 0.0;
    double maxElectricalMvPerV = 0.0;
    double fullScale = 0.0;
    double sensitivityMvPerV = 0.0;
    std::uint8_t bridgeType = 0xFF;
    double impedanceOhms = 0.0;
    double responseTimeSeconds = 0.0;
    double excitationNominalVolts = 0.0;
    double excitationMinVolts = 0.0;
    double excitationMaxVolts = 0.0;
    std::uint16_t calibrationDate = 0;
    std::string calibrationDateText;
    std::string calibrationInitials;
    std::uint16_t calibrationPeriodDays = 0;
    std::uint16_t measurementId = 0;
    std::string extensionText;
    std::string manufacturerText;
    std::string modelText;
    std::string typeText;
    bool valid = false;
};

struct TedsReadout {
    bool present = false;
    std::uint8_t errorCode = 0;
    std::uint8_t memoryFamily = 0;
    std::uint8_t templateId = 0;
    std::uint16_t manufacturerId = 0;
    std::uint16_t modelNumber = 0;
    std::uint8_t versionLetter = 0;
    std::uint8_t versionNumber = 0;
    bool firmwareFlag = false;
    std::uint32_t serialNumber = 0;
    std::string templateName;
    std::uint64_t identifier = 0;
    std::vector<std::uint8_t> image;
    std::optional<TedsBridgeTemplate> bridge;
};

struct PlotPoint {
    double x = 0.0;
    double value = 0.0;
    std::uint8_t flags = 0;
    // When peakEnvelope drops a point carrying this, it moves the mark to the next point it keeps,
    // unless the previously kept one has it.
    std::uint8_t breakFlag = 0;
};

}  // namespace tamrel
