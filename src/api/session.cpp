#include "api/session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <variant>

#include "core/scale.h"
#include "core/units.h"

using namespace tamrel;
using namespace tamrel::api;

namespace {

constexpr const char *kReaderUnexpected = "Unexpected error in background acquisition thread";
// Samples converted per hold of dataMutex.
constexpr std::size_t kConversionSlice = 4096;

// Rounded to the nearest integer (halves away from zero), truncated to 32 bits.
// A reading with no finite value has no code and reports 0.
std::int32_t rawCode(double r)
{
    const double rounded = std::round(r);
    if (std::fabs(rounded) < 2147483648.0)
        return static_cast<std::int32_t>(rounded);
    if (!std::isfinite(rounded))
        return 0;
    double low = std::fmod(rounded, 4294967296.0);
    if (low < 0.0)
        low += 4294967296.0;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(low));
}

}  // namespace

namespace tamrel::api {

std::int32_t requireHandle()
{
    return failArgument("Invalid or null TamrelDaqHandle");
}

std::unique_ptr<TamrelDaqSession> createSession(std::unique_ptr<DataSource> source, std::string uri)
{
    auto session = std::make_unique<TamrelDaqSession>(std::move(source), std::move(uri));
    try {
        session->refreshChannelsAndScale();
    } catch (...) {
        destroySession(session.release());
        throw;
    }
    return session;
}

void destroySession(TamrelDaqSession *session)
{
    if (!session)
        return;
    {
        const std::unique_lock control = session->lockControlForStop();
        session->stopReaderAndSourceLocked();
    }
    delete session;
}

}  // namespace tamrel::api

TamrelDaqSession::TamrelDaqSession(std::unique_ptr<DataSource> dataSource, std::string sessionUri)
    : source(std::move(dataSource)),
      simulated(source && source->describe().simulated),
      uri(std::move(sessionUri)),
      queue(new TamrelDaqSample[kSampleQueueCapacity]()),
      untared(new Untared[kSampleQueueCapacity]())
{
    channel.settings.sampleRate = SampleRate{4800, 1};
    channel.settings.gain = 32;
}

TamrelDaqSession::~TamrelDaqSession()
{
    // Normally joined by destroySession; never let a running thread outlive its session.
    stopRequested = true;
    if (readerThread.joinable())
        readerThread.join();
}

// ---------------------------------------------------------------------------
// Acquisition

std::int32_t TamrelDaqSession::startLocked()
{
    {
        std::lock_guard data(dataMutex);
        if (running && readerErrorCode == 0)
            return TAMREL_DAQ_OK;
    }
    if (readerThread.joinable()) {
        // The previous run ended on a reader failure. The reader may have left
        // the source's stop to whoever joins it.
        stopRequested = true;
        readerThread.join();
        stopSource();
    }
    {
        std::lock_guard data(dataMutex);
        running = false;
        samplesInvalid = 0;
        hasLatestValid = false;
        readerErrorCode = 0;
        readerErrorMessage.clear();
        emptyQueue();
        samplesTotal = 0;
        samplesDropped = 0;
    }
    source->start();
    stopRequested = false;
    {
        std::lock_guard data(dataMutex);
        running = true;
    }
    try {
        readerThread = std::thread([this] { readerLoop(); });
    } catch (const std::exception &e) {
        stopReaderAndSourceLocked();
        return translateException(e);
    }
    return TAMREL_DAQ_OK;
}

void TamrelDaqSession::stopReaderAndSourceLocked()
{
    stopRequested = true;
    if (readerThread.joinable())
        readerThread.join();
    stopSource();
    {
        std::lock_guard data(dataMutex);
        running = false;
    }
    samplesChanged.notify_all();
}

void TamrelDaqSession::readerLoop()
{
    const std::chrono::milliseconds idle = source->idlePause();
    try {
        // One list for the whole run, emptied as soon as its blocks are
        // converted: the source may then reuse the list and the blocks.
        BlockList blocks;
        while (!stopRequested) {
            source->readInto(blocks);
            if (blocks.empty()) {
                // A source that returns at once when it has nothing says how long to rest.
                if (idle.count() > 0)
                    std::this_thread::sleep_for(idle);
                continue;
            }
            convertBatch(blocks);
            blocks.clear();
        }
    } catch (const std::exception &e) {
        if (!stopRequested)
            recordReaderFailure(classifyException(e), e.what());
    } catch (...) {
        if (!stopRequested)
            recordReaderFailure(TAMREL_DAQ_ERR_UNKNOWN, kReaderUnexpected);
    }
}

void TamrelDaqSession::recordReaderFailure(std::int32_t code, const char *message) noexcept
{
    // Readers see the failure at once; stopping the instrument (which may
    // wait for replies that never come) follows.
    {
        std::lock_guard data(dataMutex);
        readerErrorCode = code;
        try {
            readerErrorMessage = message;
        } catch (...) {
            readerErrorMessage.clear();  // the code alone still tells the caller what happened
        }
    }
    samplesChanged.notify_all();
    // The source is stopped under controlMutex, so no control call (a preheat
    // switch, a scale refresh) is inside it at the same time. A control thread
    // that means to join this thread sets stopRequested first and stops the
    // source itself; polling the lock lets us see that. A control call under
    // way (a tare) sees the failure and returns, which frees the lock.
    constexpr auto kRetry = std::chrono::milliseconds(1);
    while (!stopRequested) {
        if (controlMutex.try_lock()) {
            std::lock_guard control(controlMutex, std::adopt_lock);
            if (!stopRequested)
                stopSource();
            return;
        }
        std::this_thread::sleep_for(kRetry);
    }
}

void TamrelDaqSession::stopSource() noexcept
{
    try {
        source->stop();
    } catch (...) {
        // Stopping is best effort; the stored failure is what the caller needs to see.
    }
}

bool TamrelDaqSession::convertBatch(const BlockList &blocks)
{
    // dataMutex is held for at most one slice of samples at a time, so
    // readers and control calls get in between; scale, tare and channel are
    // read afresh for each slice. A scale change between slices empties the
    // ring, so no queued sample ever mixes two scales. Readers are woken once
    // per slice and at the end, not once per block.
    bool appended = false;
    std::size_t next = 0;  // block being converted
    std::size_t done = 0;  // its samples converted so far
    while (next < blocks.size()) {
        std::size_t converted = 0;
        {
            std::lock_guard data(dataMutex);
            while (next < blocks.size() && converted < kConversionSlice) {
                const auto &block = blocks[next];
                if (!block || block->channelId != channelId) {
                    ++next;
                    done = 0;
                    continue;
                }
                const std::size_t n = block->size();
                const std::size_t limit = std::min(n, done + (kConversionSlice - converted));
                convertSlice(*block, done, limit);
                converted += limit - done;
                done = limit;
                if (done == n) {
                    ++next;
                    done = 0;
                }
            }
        }
        if (converted > 0) {
            appended = true;
            samplesChanged.notify_all();
        }
    }
    return appended;
}

// Both are inline for the conversion loops below, the only callers.
inline void TamrelDaqSession::countSample(double value, std::uint32_t flags)
{
    if (flags & (kSampleAlarm | kSampleNotFinite)) {
        ++samplesInvalid;
    } else if (std::isfinite(value)) {
        latestValidValue = value;
        hasLatestValid = true;
    }
}

inline void TamrelDaqSession::appendSample(double seconds, double untaredValue, std::int32_t raw, std::uint32_t flags)
{
    const double value = untaredValue - tareOffset;
    // A finite reading pushed past the double range by the tare says so.
    const std::uint32_t shown = std::isfinite(value) || !std::isfinite(untaredValue) ? flags : flags | kSampleNotFinite;
    std::uint64_t slot;
    if (queueCount == kSampleQueueCapacity) {
        // Full: the oldest sample is lost and the new oldest says so.
        ++samplesDropped;
        queueHead = (queueHead + 1) & kQueueMask;
        queue[queueHead].flags |= kSampleGap;
        untared[queueHead].flags |= kSampleGap;
        slot = (queueHead + kSampleQueueCapacity - 1) & kQueueMask;
    } else {
        slot = (queueHead + queueCount) & kQueueMask;
        ++queueCount;
    }
    queue[slot] = TamrelDaqSample{seconds, value, raw, shown};
    untared[slot] = Untared{untaredValue, flags};
}

// Converts samples from..limit-1 of block with the installed scale and tare;
// dataMutex held. Returns limit.
std::size_t TamrelDaqSession::convertSlice(const SampleBlock &block, std::size_t from, std::size_t limit)
{
    from = convertCommonRun(block, from, limit);
    const ScaleModel &activeScale = scale;
    std::uint32_t base = block.flags;
    if (activeScale.electricalInput && block.companion)
        base |= block.companion->flags;
    for (std::size_t i = from; i < limit; ++i) {
        const double r = block.rawAt(i);
        double v = r;
        std::uint32_t flags = base;
        if (activeScale.valid) {
            const double x = block.scaleInputAt(i, activeScale);
            v = scaledValue(x, activeScale);
            if (!std::isfinite(v))
                flags |= kSampleNotFinite;
            else if (block.outsideScale(x, activeScale))
                flags |= kSampleOutOfRange;
        }
        countSample(v, flags);
        appendSample(block.secondsAt(i), v, rawCode(r), flags);
        ++samplesTotal;
    }
    return limit;
}

// The common case, converted without a call per sample: converter codes of a
// block timed by a sample period from its anchor (the instrument's), under
// no scale or a linear one (a nameplate), its input the code or the voltage
// companion. What it appends is what the loop in convertSlice appends, by
// the same arithmetic as SampleBlock::scaleInputAt, scaledValue,
// SampleBlock::outsideScale and SampleBlock::secondsAt; anything else is
// left to that loop, which also meets a timestamp those checks refuse.
// Returns the index of the first sample not converted.
std::size_t TamrelDaqSession::convertCommonRun(const SampleBlock &block, std::size_t from, std::size_t limit)
{
    const ScaleModel &m = scale;
    const auto *codes = std::get_if<std::vector<std::int32_t>>(&block.samples);
    const bool linear = !m.valid || m.points.size() < 2 || m.referenceFrequencyHz;
    if (!codes || limit > codes->size() || !linear || !block.samplePeriod || !block.timeAnchor || from >= limit)
        return from;
    const double period = *block.samplePeriod;
    const double anchor = *block.timeAnchor;
    if (!std::isfinite(period) || period <= 0.0 || limit - 1 > std::numeric_limits<std::uint64_t>::max() - block.firstIndex)
        return from;
    const double *nanovolts = nullptr;  // the scale's input when it is electrical
    if (m.valid && m.electricalInput) {
        const auto *values = block.companion ? std::get_if<std::vector<double>>(&block.companion->samples) : nullptr;
        if (!values || limit > values->size())
            return from;
        nanovolts = values->data();
    }
    std::uint32_t base = block.flags;
    if (m.electricalInput && block.companion)
        base |= block.companion->flags;
    // outsideScale: the calibration's band or single point here; the block's
    // and the companion's out-of-range flags it also looks at are in base.
    const bool checksCalibration = m.valid && !m.referenceFrequencyHz;
    const bool band = checksCalibration && m.fullScale && *m.fullScale > 0.0;
    const double fullScale = band ? *m.fullScale : 0.0;
    const double centre = m.offset - m.nominalOffset;
    const bool onePoint = checksCalibration && !band && m.points.size() == 1;
    const double onlyInput = onePoint ? m.points.front().input : 0.0;

    // While the ring has room for the whole run, samples go straight into
    // it and the counters are kept here, written back at the end; otherwise
    // appendSample drops the oldest as it must.
    const bool room = kSampleQueueCapacity - queueCount >= limit - from;
    const double tare = tareOffset;
    std::uint64_t slot = (queueHead + queueCount) & kQueueMask;
    std::uint64_t invalid = 0;
    double latest = 0.0;
    bool anyValid = false;
    std::size_t i = from;
    for (; i < limit; ++i) {
        const double t = static_cast<double>(static_cast<std::uint64_t>(i)) * period + anchor;
        if (!std::isfinite(t) || t < 0.0)
            break;
        const std::int32_t code = (*codes)[i];
        double v = static_cast<double>(code);
        std::uint32_t flags = base;
        if (m.valid) {
            const double x = nanovolts ? nanovolts[i] / 1000.0 : v;
            v = x * m.gain + m.offset;
            if (!std::isfinite(v)) {
                flags |= kSampleNotFinite;
            } else {
                bool outside = false;
                if (band) {
                    const double d = std::fabs(v - centre);
                    outside = !std::isfinite(d) || d > fullScale;
                } else if (onePoint) {
                    outside = x < onlyInput || x > onlyInput;
                }
                if (outside)
                    flags |= kSampleOutOfRange;
            }
        }
        if (flags & (kSampleAlarm | kSampleNotFinite)) {
            ++invalid;
        } else if (std::isfinite(v)) {
            latest = v;
            anyValid = true;
        }
        // A code is its own rounded raw value.
        if (!room) {
            appendSample(t, v, code, flags);
            continue;
        }
        const double value = v - tare;
        const std::uint32_t shown = std::isfinite(value) || !std::isfinite(v) ? flags : flags | kSampleNotFinite;
        queue[slot] = TamrelDaqSample{t, value, code, shown};
        untared[slot] = Untared{v, flags};
        slot = (slot + 1) & kQueueMask;
    }
    if (room)
        queueCount += i - from;
    if (anyValid) {
        latestValidValue = latest;
        hasLatestValid = true;
    }
    samplesInvalid += invalid;
    samplesTotal += i - from;
    return i;
}

void TamrelDaqSession::retareQueue(double offset)
{
    tareOffset = offset;
    for (std::uint64_t k = 0; k < queueCount; ++k) {
        const std::uint64_t slot = (queueHead + k) & kQueueMask;
        const Untared &u = untared[slot];
        const double value = u.value - offset;
        queue[slot].value = value;
        queue[slot].flags = std::isfinite(value) || !std::isfinite(u.value) ? u.flags : u.flags | kSampleNotFinite;
    }
}

void TamrelDaqSession::emptyQueue()
{
    queueHead = 0;
    queueCount = 0;
}

void TamrelDaqSession::consume(std::uint64_t n)
{
    queueHead = (queueHead + n) & kQueueMask;
    queueCount -= n;
}

std::unique_lock<std::mutex> TamrelDaqSession::lockControlForStop()
{
    struct Waiting {
        std::atomic<int> &count;
        explicit Waiting(std::atomic<int> &c) : count(c) { ++count; }
        ~Waiting() { --count; }
    } waiting(stopsWaiting);
    // Taking dataMutex orders the count before the wake-up, so a tare cannot
    // miss it between its check and its wait.
    { std::lock_guard data(dataMutex); }
    samplesChanged.notify_all();
    return std::unique_lock(controlMutex);
}

bool TamrelDaqSession::isRunning()
{
    std::lock_guard data(dataMutex);
    return running;
}

std::int32_t TamrelDaqSession::storedReaderError() const
{
    setLastError(readerErrorMessage);
    return readerErrorCode;
}

std::int32_t TamrelDaqSession::waitForSamplesLocked(std::unique_lock<std::mutex> &lock, std::uint32_t timeoutMs)
{
    if (!running) {
        if (queueCount > 0)
            return TAMREL_DAQ_OK;  // samples from before the stop are still delivered
        if (readerErrorCode != 0)
            return storedReaderError();
        return fail(TAMREL_DAQ_ERR_INVALID_STATE, "Acquisition is not running; call tamrel_daq_start() first");
    }
    if (queueCount > 0)
        return TAMREL_DAQ_OK;
    if (timeoutMs > 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (readerErrorCode == 0 && running) {
            const bool timedOut = samplesChanged.wait_until(lock, deadline) == std::cv_status::timeout;
            if (queueCount > 0)
                return TAMREL_DAQ_OK;
            if (timedOut || std::chrono::steady_clock::now() >= deadline)
                break;
        }
    }
    if (queueCount > 0)
        return TAMREL_DAQ_OK;
    if (readerErrorCode != 0)
        return storedReaderError();
    return TAMREL_DAQ_OK;  // nothing arrived in time; not an error
}
