// 288 bytes through decodePortableCalibration: only the listed errors may
// come out, and every accepted payload must re-encode to exactly its input.
// Shorter inputs are padded with zero bytes (as every unused payload byte
// is), so that mutations which change the length still reach the decoder.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "fuzz_checks.h"
#include "protocol/portable.h"

using namespace tamrel::rx7200;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size > kPortablePayloadSize)
        return 0;
    PortablePayload payload{};
    std::copy_n(data, size, payload.begin());
    try {
        const tamrel::PortableLoadingCalibration c = decodePortableCalibration(payload);
        tamrel::fuzz::require(encodePortableCalibration(c) == payload, "accepted payload re-encodes to itself");
        tamrel::fuzz::require(c.points.size() >= 2 && c.points.size() <= 11 && c.nameplate.enabled,
                              "decoded calibration is usable");
    } catch (const std::exception &e) {
        tamrel::fuzz::expectThrown<std::invalid_argument>(
            e, {
                   "Invalid portable calibration schema",
                   "Unterminated portable calibration text",
                   "Invalid portable calibration metadata",
                   "Portable voltage out of range",
                   "Noncanonical portable calibration payload",
                   // the nameplate and loading-table checks the codec reuses
                   "请选择传感器单位",
                   "传感器灵敏度须为非零数，范围 -100 至 100 mV/V",
                   "量程须大于 0，最大为 16777.215（所选单位）",
                   "标定需要 2 至 11 个有效加载点",
                   "标定点超出设备可保存的范围",
                   "加载点的原始码或载荷重复，无法建立标定曲线",
                   "载荷与原始码不单调，请检查加载方向和采集点",
               });
    }
    return 0;
}
