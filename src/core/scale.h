// Scale models: nameplate, electrical nameplate, loading table and voltage
// nameplate builders, evaluation and range checks. Pure functions; bad input
// throws std::invalid_argument.
#pragma once

#include <string>
#include <vector>

#include "core/model.h"

namespace tamrel {

inline constexpr double kRawFullScale = 8388608.0;  // 2^23
inline constexpr double kLoadLimit = 2147483.647;
inline constexpr double kRawCodeMin = -8388608.0;
inline constexpr double kRawCodeMax = 8388607.0;
inline constexpr double kNameplateRangeLimit = 16777.215;
inline constexpr double kSensitivityLimitMvPerV = 100.0;
inline constexpr std::size_t kMinTablePoints = 2;
inline constexpr std::size_t kMaxTablePoints = 11;

// The pass-through model: valid false, source "raw-unconfigured".
ScaleModel rawScale();

void validateSensorSettings(const BridgeSensorSettings &settings);
ScaleModel bridgeNameplateScale(const InputSettings &settings, const SensorProfile &profile);
ScaleModel bridgeElectricalNameplateScale(const InputSettings &settings, const SensorProfile &profile,
                                          double excitationVolts);
ScaleModel loadingScale(std::vector<CalibrationPoint> points, std::string label);
ScaleModel voltageNameplateScale(InputKind kind, const VoltageNameplateSettings &nameplate);

double scaledValue(double input, const ScaleModel &model);
bool outsideCalibration(double input, const ScaleModel &model);
bool outsideInputRange(const ChannelDescriptor &descriptor, double input);

}  // namespace tamrel
