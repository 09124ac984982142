// Taring: from the newest valid sample, as an average over a window, or set directly.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "api/frame.h"
#include "api/session.h"
#include "core/model.h"

using namespace tamrel;
using namespace tamrel::api;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char *kTareInterrupted =
    "Tare interrupted: acquisition is being stopped or the session closed; the previous tare offset stays";

bool validForTare(const TamrelDaqSample &sample, double untared)
{
    return std::isfinite(untared) && (sample.flags & (kSampleAlarm | kSampleNotFinite)) == 0;
}

bool tareInterrupted(const TamrelDaqSession &s)
{
    return s.stopsWaiting.load() > 0;
}

// The longest stretch without new samples that an averaging window may
// contain: four sample periods, and never less than a second, so that a
// reader thread held up by a busy machine does not fail a tare.
Clock::duration longestStall(const TamrelDaqSession &s)
{
    const double hz = s.channel.settings.sampleRate.hertz();
    const double seconds = hz > 0.0 ? std::max(1.0, 4.0 / hz) : 1.0;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// With both locks held (dataMutex through lock). Returns a status; on success
// offset holds the newest valid sample.
int32_t instantTare(TamrelDaqSession &s, std::unique_lock<std::mutex> &lock, double &offset)
{
    const auto limit = Clock::now() + s.tareGrace;
    while (!s.hasLatestValid && s.running) {
        if (tareInterrupted(s))
            return fail(TAMREL_DAQ_ERR_INVALID_STATE, kTareInterrupted);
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
// The stream must cover the window: a stretch without samples much longer
// than the rate implies fails the tare rather than averaging what came before.
int32_t averagingTare(TamrelDaqSession &s, std::unique_lock<std::mutex> &lock, double durationS, double &offset)
{
    // The window is the requested duration in whole milliseconds, capped.
    const std::chrono::milliseconds requested =
        durationS > 10.0 ? std::chrono::milliseconds(10000)
                         : std::chrono::milliseconds(static_cast<std::int64_t>(durationS * 1000.0));
    const auto end = Clock::now() + std::min(requested, s.tareWindowCap);
    const auto hardEnd = end + s.tareGrace;
    const Clock::duration stall = longestStall(s);
    // Set by the first samples: a stream that delivers nothing at all is the
    // time-out below, not a stall.
    std::optional<Clock::time_point> lastArrival;
    s.emptyQueue();
    double sum = 0.0;
    std::uint64_t n = 0;
    for (;;) {
        if (s.readerErrorCode != 0)
            return s.storedReaderError();
        if (tareInterrupted(s))
            return fail(TAMREL_DAQ_ERR_INVALID_STATE, kTareInterrupted);
        if (!s.running)
            return fail(TAMREL_DAQ_ERR_INVALID_STATE, "Tare interrupted: acquisition stopped during the averaging window");
        const auto now = Clock::now();
        if (s.queueCount > 0)
            lastArrival = now;
        for (std::uint64_t k = 0; k < s.queueCount; ++k) {
            const TamrelDaqSample &sample = s.queued(k);
            const double untared = sample.value + s.tareOffset;
            if (validForTare(sample, untared)) {
                sum += untared;
                ++n;
            }
        }
        s.consume(s.queueCount);
        if (lastArrival && std::min(now, end) - *lastArrival > stall)
            return fail(TAMREL_DAQ_ERR_FAILED,
                        "Tare failed: the stream stalled during the averaging window (no samples for longer than the "
                        "rate allows); the previous tare offset stays");
        Clock::time_point target;
        if (n > 0) {
            if (now >= end)
                break;
            target = end;
        } else {
            if (now >= hardEnd)
                return fail(TAMREL_DAQ_ERR_TIMEOUT, "No valid (non-alarm, finite) samples received during tare");
            target = now < end ? end : hardEnd;
        }
        // Wake in time to notice a stall.
        if (lastArrival) {
            const auto stallDue = *lastArrival + stall + std::chrono::milliseconds(1);
            if (stallDue > now)
                target = std::min(target, stallDue);
        }
        s.samplesChanged.wait_until(lock, target, [&] {
            return !s.running || s.queueCount > 0 || s.readerErrorCode != 0 || tareInterrupted(s);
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
