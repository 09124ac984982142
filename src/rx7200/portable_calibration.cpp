// Saving the portable calibration: the condition check against the
// instrument's present state, the upload in 36 chunks, commit, and the
// read-back that must return the very bytes uploaded.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "protocol/commands.h"
#include "rx7200/source.h"

namespace tamrel::rx7200 {

namespace {

constexpr std::size_t kUploadChunkBytes = 8;
constexpr std::chrono::milliseconds kCommitSettle{50};  // before the read-back

// Reads with readU32 at a byte offset; the caller keeps at + 4 within the payload.
std::uint32_t wordAt(const PortablePayload &payload, std::size_t at)
{
    return readU32(payload, at);
}

bool sameNameplate(const BridgeSensorSettings &a, const BridgeSensorSettings &b)
{
    return a.unitCode == b.unitCode && a.sensitivityMvPerV == b.sensitivityMvPerV && a.range == b.range &&
           a.enabled == b.enabled;
}

}  // namespace

// Nothing is sent until the checks have passed and the table is encoded. After that, a failure at
// any step drops the driver's copy and sends an abort before the error goes on to the caller. Only
// a payload read back equal byte for byte becomes `portable`.
void Source::savePortableCalibration(const PortableLoadingCalibration &calibration)
{
    if (!caps.portableSupported)
        throw std::logic_error("跨电脑标定需要升级采集器固件至 0.17.13；当前设备的旧点表保持不变");
    if (streaming)
        throw std::logic_error("Stop acquisition before saving portable calibration");
    const PortablePayload payload = encodePortableCalibration(calibration);

    // Zero skips the comparison with the instrument, and the table is uploaded as it stands.
    if (calibration.conditionsChecked != 0) {
        const SensorProfile &sensorNow = primary.sensor;
        // A table taken as a multi-point calibration does not depend on the nameplate.
        const bool nameplateMatters = !calibration.label.starts_with("multipoint/");
        // Either serial will do: the one in the current profile or, when one is held, tedsSerial.
        const bool sensorMatches = calibration.sensorSerial == sensorNow.serial ||
                                   (tedsSerial && calibration.sensorSerial == *tedsSerial);
        // One difference is enough to refuse. The stored wiring is a number, so it is reduced to
        // true or false before it meets the bool in the settings.
        const bool differs =
            (nameplateMatters && (!sensorNow.valid || !sameNameplate(calibration.nameplate, sensorNow.nameplate))) ||
            !sensorMatches || calibration.sensorDirection != sensorNow.direction ||
            calibration.gain != primary.settings.gain || (calibration.wiring != 0) != primary.settings.wiring ||
            !companion.electricalBanksValid || calibration.electricalTableId != banks[0].tableId;
        if (differs)
            throw std::invalid_argument("Portable calibration conditions differ from the instrument");
    }

    try {
        request(CMD_PORTABLE_BEGIN, FRAME_ACK, 1, portableCrc(payload));
        for (std::uint32_t i = 0; i < kPortablePayloadSize / kUploadChunkBytes; ++i) {
            // The last chunk, i = 35, starts at byte 280 and carries the words at 280 and 284,
            // which ends the 288 bytes.
            const std::size_t at = i * kUploadChunkBytes;
            request(CMD_PORTABLE_CHUNK, FRAME_ACK, i, wordAt(payload, at), wordAt(payload, at + 4));
        }
        request(CMD_PORTABLE_COMMIT, FRAME_ACK);
        // readPortablePayload() throws while the instrument reports the commit as pending, so an
        // immediate read could fail a save that was about to succeed.
        clock->sleepFor(kCommitSettle);
        const std::optional<PortablePayload> stored = readPortablePayload();
        if (!stored || *stored != payload)
            throw std::runtime_error("Portable calibration readback mismatch");
        portable = decodePortableCalibration(*stored);
    } catch (...) {
        portable.reset();
        send(CMD_PORTABLE_ABORT);
        throw;
    }
}

}  // namespace tamrel::rx7200
