// The common reflected CRC-32 (polynomial 0xEDB88320, initial value and final
// complement 0xFFFFFFFF). It guards the electrical-bank frames, the portable
// calibration payload and its chunks, and the TEDS image write.
#pragma once

#include <cstdint>
#include <span>

namespace tamrel::rx7200 {

// 0 for an empty span; 0xCBF43926 for the ASCII digits "123456789".
std::uint32_t portableCrc(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace tamrel::rx7200
