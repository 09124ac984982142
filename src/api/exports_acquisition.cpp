// Starting and stopping acquisition, draining the sample ring, statistics.
#include <algorithm>
#include <cstring>

#include "api/frame.h"
#include "api/session.h"

using namespace tamrel::api;

namespace {

// The batch reads: report 0, answer max_samples 0 at once (no wait, no state
// check), wait for samples, then let copy take the n oldest and consume them.
template <class Copy>
int32_t readBatch(TamrelDaqHandle handle, uint32_t maxSamples, uint32_t *outCount, uint32_t timeoutMs,
                  bool destinationMissing, Copy &&copy)
{
    return withSession(handle, [&](TamrelDaqSession &s) -> int32_t {
        if (!outCount)
            return failArgument("out_count must not be NULL");
        *outCount = 0;
        if (maxSamples == 0)
            return TAMREL_DAQ_OK;
        // Reached only with max_samples above 0, so a zero-length read may come with a null
        // destination.
        if (destinationMissing)
            return failArgument("out_samples must not be NULL when max_samples > 0");
        // Held through the copy and the consume, so that n, the queue head and the copied slots
        // belong to one state of the ring.
        std::unique_lock data(s.dataMutex);
        if (const int32_t status = s.waitForSamplesLocked(data, timeoutMs); status != TAMREL_DAQ_OK)
            return status;
        // With 5 samples queued and max_samples 3, the 3 oldest go out and 2 stay for the next
        // read. Were the ring empty after a successful wait, the call would return OK with a count
        // of 0.
        const uint64_t n = std::min<uint64_t>(s.queueCount, maxSamples);
        copy(s, n);
        // Has to follow copy, which finds its samples from the queue's current head.
        s.consume(n);
        *outCount = static_cast<uint32_t>(n);
        return TAMREL_DAQ_OK;
    });
}

}  // namespace

extern "C" {

TAMREL_DAQ_API int32_t tamrel_daq_start(TamrelDaqHandle handle)
{
    return withSession(handle, [](TamrelDaqSession &s) -> int32_t {
        // The setters for rate and sensor hold the same mutex, so the settings cannot change while
        // acquisition is being started.
        std::lock_guard control(s.controlMutex);
        return s.startLocked();
    });
}

TAMREL_DAQ_API int32_t tamrel_daq_stop(TamrelDaqHandle handle)
{
    return withSession(handle, [](TamrelDaqSession &s) -> int32_t {
        // A tare holds controlMutex for its whole window and gives up once stopsWaiting is above
        // 0. That is why a stop takes the mutex through its own method instead of a plain lock.
        const std::unique_lock control = s.lockControlForStop();
        s.stopReaderAndSourceLocked();
        // A stop that the source still reports as pending becomes a time-out, so that the caller
        // does not take the instrument for stopped.
        if (s.source->stopPending())
            return fail(TAMREL_DAQ_ERR_TIMEOUT, tamrel::kStopNotConfirmed);
        return TAMREL_DAQ_OK;
    });
}

TAMREL_DAQ_API int32_t tamrel_daq_read(TamrelDaqHandle handle, TamrelDaqSample *out_samples, uint32_t max_samples,
                                       uint32_t *out_count, uint32_t timeout_ms)
{
    return readBatch(handle, max_samples, out_count, timeout_ms, out_samples == nullptr,
                     [&](TamrelDaqSession &s, uint64_t n) {
                         // At most two contiguous runs: head to the end of the ring, then from its start.
                         const uint64_t first = std::min(n, kSampleQueueCapacity - s.queueHead);
                         // With a capacity of 8, the head at slot 6 and n = 5, first is 2: this
                         // run copies slots 6 and 7, the next one slots 0 to 2.
                         std::memcpy(out_samples, &s.queue[s.queueHead], first * sizeof(TamrelDaqSample));
                         // Without a wrap, first equals n and this copies zero bytes.
                         std::memcpy(out_samples + first, &s.queue[0], (n - first) * sizeof(TamrelDaqSample));
                     });
}

TAMREL_DAQ_API int32_t tamrel_daq_read_latest(TamrelDaqHandle handle, TamrelDaqSample *out_sample,
                                              uint32_t timeout_ms)
{
    return withSession(handle, [&](TamrelDaqSession &s) -> int32_t {
        if (!out_sample)
            return failArgument("out_sample must not be NULL");
        std::unique_lock data(s.dataMutex);
        if (const int32_t status = s.waitForSamplesLocked(data, timeout_ms); status != TAMREL_DAQ_OK)
            return status;
        // The index queueCount - 1 below needs at least one sample, so an empty ring after a
        // successful wait is answered as a time-out.
        if (s.queueCount == 0)
            return fail(TAMREL_DAQ_ERR_TIMEOUT, "Timed out waiting for latest sample");
        *out_sample = s.queued(s.queueCount - 1);
        // The older samples are discarded along with the one returned, so a following read gets
        // only samples that arrive later.
        s.emptyQueue();
        return TAMREL_DAQ_OK;
    });
}

// Passes false for destinationMissing, so a call with four null arrays is valid and simply
// discards up to max_samples of the oldest samples.
TAMREL_DAQ_API int32_t tamrel_daq_read_arrays(TamrelDaqHandle handle, double *out_times, double *out_values,
                                              int32_t *out_raw, uint32_t *out_flags, uint32_t max_samples,
                                              uint32_t *out_count, uint32_t timeout_ms)
{
    // Any array may be NULL; the samples are consumed all the same.
    return readBatch(handle, max_samples, out_count, timeout_ms, false, [&](TamrelDaqSession &s, uint64_t n) {
        // queued(k) counts from the oldest sample, so index k means the same sample in each array.
        // Nothing is written from index n on.
        for (uint64_t k = 0; k < n; ++k) {
            const TamrelDaqSample &sample = s.queued(k);
            if (out_times)
                out_times[k] = sample.time_s;
            if (out_values)
                out_values[k] = sample.value;
            if (out_raw)
                out_raw[k] = sample.raw;
            if (out_flags)
                out_flags[k] = sample.flags;
        }
    });
}

TAMREL_DAQ_API int32_t tamrel_daq_get_stats(TamrelDaqHandle handle, TamrelDaqStats *out_stats)
{
    return withSession(handle, [&](TamrelDaqSession &s) -> int32_t {
        if (!out_stats)
            return failArgument("out_stats must not be NULL");
        // One lock around all the reads makes the counters and the queue length a consistent
        // snapshot.
        std::lock_guard data(s.dataMutex);
        out_stats->samples_total = s.samplesTotal;
        out_stats->samples_dropped = s.samplesDropped;
        out_stats->samples_invalid = s.samplesInvalid;
        out_stats->queued = static_cast<uint32_t>(s.queueCount);
        out_stats->queue_capacity = static_cast<uint32_t>(kSampleQueueCapacity);
        return TAMREL_DAQ_OK;
    });
}

}  // extern "C"
