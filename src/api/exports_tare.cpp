// Taring: from the newest valid sample, as an average over a window, or set directly.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "api/frame.h"
#include "api/session.h"
#include "core/model.h"

using namespace tamrel;
using namespace tamrel::api;
using Clock = std::chrono::steady_clock;

namespace {

bool validForTare(const TamrelDaqSample &sample, double untared)
{
    return std::isfinite(untared) && (sample.flags & (kSampleAlarm | kSampleNotFinite)) == 0;
}

// With both locks held (dataMutex through lock). Returns a status; on success
// offset holds the newest valid sample.
int32_t instantTare(TamrelDaqSession &s, std::unique_lock<std::mutex> &lock, double &offset)
{
    const auto limit = Clock::now() + s.tareGrace;
    while (!s.hasLatestValid && s.running) {
        const bool timedOut = s.samplesChanged.wait_until(lock, limit) == std::cv_status::timeout;
        if (s.readerErrorCode != 0)
            return s.storedReaderError();
        if (timedOut)
            break;
    }
    if (!s.hasLatestValid)
        return fail(TAMREL_DAQ_ERR_TIMEOUT, "No valid (non-alarm) samples available for tare");
    offset = s.latestValidValue;
    return TAMREL_DAQ_OK;
}

// With both locks held. Averages every valid sample queued during the window.
int32_t averagingTare(TamrelDaqSession &s, std::unique_lock<std::mutex> &lock, double durationS, double &offset)
{
    // The window is the requested duration in whole milliseconds, capped.
    const std::chrono::milliseconds requested =
        durationS > 10.0 ? std::chrono::milliseconds(10000)
                         : std::chrono::milliseconds(static_cast<std::int64_t>(durationS * 1000.0));
    const auto end = Clock::now() + std::min(requested, s.tareWindowCap);
    const auto hardEnd = end + s.tareGrace;
    s.emptyQueue();
    double sum = 0.0;
    std::uint64_t n = 0;
    for (;;) {
        const auto now = Clock::now();
        if (s.readerErrorCode != 0)
            return s.storedReaderError();
        for (std::uint64_t k = 0; k < s.queueCount; ++k) {
            const TamrelDaqSample &sample = s.queued(k);
            const double untared = sample.value + s.tareOffset;
            if (validForTare(sample, untared)) {
                sum += untared;
                ++n;
            }
        }
        s.consume(s.queueCount);
        Clock::time_point target;
        if (n > 0) {
            if (now >= end || !s.running)
                break;
            target = end;
        } else {
            if (now >= hardEnd || !s.running)
                return fail(TAMREL_DAQ_ERR_TIMEOUT, "No valid (non-alarm, finite) samples received during tare");
            target = now < end ? end : hardEnd;
        }
        s.samplesChanged.wait_until(lock, target, [&] {
            return !s.running || s.queueCount > 0 || s.readerErrorCode != 0;
        });
    }
    offset = sum / static_cast<double>(n);
    return TAMREL_DAQ_OK;
}

int32_t setTareOffset(TamrelDaqSession &s, double offset)
{
    if (!std::isfinite(offset))
        return failArgument("Tare offset must be finite");
    std::lock_guard data(s.dataMutex);
    // Queued samples read exactly as if they had been queued under the new offset.
    s.retareQueue(offset);
    return TAMREL_DAQ_OK;
}

}  // namespace

extern "C" {

TAMREL_DAQ_API int32_t tamrel_daq_tare(TamrelDaqHandle handle, double *out_offset, double duration_s)
{
    return withSession(handle, [&](TamrelDaqSession &s) -> int32_t {
        std::lock_guard control(s.controlMutex);
        std::unique_lock data(s.dataMutex);
        if (!s.running)
            return fail(TAMREL_DAQ_ERR_INVALID_STATE, "Acquisition must be running to capture a tare reading");
        if (s.readerErrorCode != 0)
            return s.storedReaderError();
        double offset = 0.0;
        const int32_t status =
            duration_s > 0.0 ? averagingTare(s, data, duration_s, offset) : instantTare(s, data, offset);
        if (status != TAMREL_DAQ_OK)
            return status;
        s.tareOffset = offset;
        s.emptyQueue();
        if (out_offset)
            *out_offset = offset;
        return TAMREL_DAQ_OK;
    });
}

TAMREL_DAQ_API int32_t tamrel_daq_set_tare_offset(TamrelDaqHandle handle, double offset)
{
    return withSession(handle, [&](TamrelDaqSession &s) { return setTareOffset(s, offset); });
}

TAMREL_DAQ_API int32_t tamrel_daq_clear_tare(TamrelDaqHandle handle)
{
    return withSession(handle, [&](TamrelDaqSession &s) { return setTareOffset(s, 0.0); });
}

}  // extern "C"
