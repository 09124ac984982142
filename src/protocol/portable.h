// The portable calibration payload: a loading calibration in microvolts with
// its nameplate and conditions, stored by the instrument as 288 opaque bytes.
// Exactly one encoding is valid for each calibration; the decoder refuses any
// other, so a decoded payload re-encodes to the same bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/model.h"
#include "protocol/crc.h"

namespace tamrel::rx7200 {

inline constexpr std::size_t kPortablePayloadSize = 288;
inline constexpr std::uint32_t kPortableSchemaVersion = 1;
inline constexpr double kPortableVoltageLimitUv = 250000.0;

using PortablePayload = std::array<std::uint8_t, kPortablePayloadSize>;

// Throws the messages of validateSensorSettings and loadingScale, then
// std::invalid_argument "Invalid portable calibration metadata" or "Portable
// voltage out of range". Points are stored sorted by input.
PortablePayload encodePortableCalibration(const PortableLoadingCalibration &calibration);

// Throws std::invalid_argument "Invalid portable calibration schema",
// "Unterminated portable calibration text", any error of the encoder, or
// "Noncanonical portable calibration payload".
PortableLoadingCalibration decodePortableCalibration(const PortablePayload &payload);

}  // namespace tamrel::rx7200
