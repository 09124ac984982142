#include "api/session.h"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "core/scale.h"
#include "core/units.h"

using namespace tamrel;
using namespace tamrel::api;

namespace {

constexpr auto kSimulatorIdlePause = std::chrono::milliseconds(2);
constexpr double kDefaultExcitationVolts = 5.0;
constexpr const char *kReaderUnexpected = "Unexpected error in background acquisition thread";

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

bool sameScale(const ScaleCandidate &c, TamrelDaqScalingMode mode, const ScaleModel &scale, const std::string &unit)
{
    const ScaleModel &a = c.scale;
    if (c.mode != mode || c.unit != unit || a.valid != scale.valid || a.electricalInput != scale.electricalInput ||
        a.source != scale.source || !(a.gain == scale.gain) || !(a.offset == scale.offset) ||
        a.fullScale.has_value() != scale.fullScale.has_value() ||
        (a.fullScale && !(*a.fullScale == *scale.fullScale)) || a.points.size() != scale.points.size())
        return false;
    for (std::size_t i = 0; i < a.points.size(); ++i) {
        if (!(a.points[i].input == scale.points[i].input) || !(a.points[i].value == scale.points[i].value))
            return false;
    }
    return true;
}

bool sameNameplate(const BridgeSensorSettings &a, const BridgeSensorSettings &b)
{
    return a.unitCode == b.unitCode && a.sensitivityMvPerV == b.sensitivityMvPerV && a.range == b.range &&
           a.enabled == b.enabled;
}

}  // namespace

namespace tamrel::api {

ScaleCandidate rawCandidate()
{
    ScaleCandidate c;
    c.mode = TAMREL_DAQ_SCALING_RAW;
    c.scale.source = "raw";
    c.unit = "count";
    return c;
}

std::int32_t requireHandle()
{
    return failArgument("Invalid or null TamrelDaqHandle");
}

std::unique_ptr<TamrelDaqSession> createSession(std::unique_ptr<DataSource> source, bool simulated, std::string uri,
                                                rx7200::Source *device)
{
    auto session = std::make_unique<TamrelDaqSession>(std::move(source), simulated, std::move(uri), device);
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
        std::lock_guard control(session->controlMutex);
        session->stopReaderAndSourceLocked();
    }
    delete session;
}

}  // namespace tamrel::api

TamrelDaqSession::TamrelDaqSession(std::unique_ptr<DataSource> dataSource, bool isSimulated,
                                   std::string sessionUri, rx7200::Source *device)
    : source(std::move(dataSource)),
      deviceSource(device),
      simulated(isSimulated),
      uri(std::move(sessionUri)),
      queue(new TamrelDaqSample[kSampleQueueCapacity]())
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
// Channel and scale refresh

void TamrelDaqSession::refreshChannelsAndScale()
{
    const std::vector<ChannelDescriptor> list = source->channels();
    if (list.empty())
        throw std::runtime_error("DAQ session reported no channels");

    const ChannelDescriptor *primary = &list.front();
    for (const ChannelDescriptor &c : list) {
        if (!c.voltageCompanion) {
            primary = &c;
            break;
        }
    }
    channel = *primary;
    {
        // The reader filters blocks by channelId under dataMutex.
        std::lock_guard data(dataMutex);
        channelId = primary->id;
    }
    voltageCompanion.reset();
    const std::string companionId = channelId + "/voltage";
    for (const ChannelDescriptor &c : list) {
        if (c.voltageCompanion && c.id == companionId) {
            voltageCompanion = c;
            break;
        }
    }

    const bool electrical = voltageCompanion && voltageCompanion->electricalCalibration &&
                            voltageCompanion->electricalCalibration->points.size() >= 2 &&
                            voltageCompanion->electricalCalibration->gain == channel.settings.gain;
    commit(chooseCandidate(electrical));
}

ScaleCandidate TamrelDaqSession::chooseCandidate(bool electrical) const
{
    const auto orRaw = [](std::optional<ScaleCandidate> c) { return c ? std::move(*c) : rawCandidate(); };
    const auto channelOwnScale = [this] {
        return ScaleCandidate{TAMREL_DAQ_SCALING_NAMEPLATE, channel.scale,
                              channel.sensor.unit.empty() ? std::string("N") : channel.sensor.unit};
    };
    // The automatic portable test: only a stored, condition-checked table is tried,
    // and its failure is not an error.
    const auto automaticPortable = [&]() -> std::optional<ScaleCandidate> {
        if (!source->supportsPortableCalibration())
            return std::nullopt;
        const auto record = source->portableCalibration();
        if (!record || !record->conditionsChecked || record->points.size() < 2)
            return std::nullopt;
        return portableCandidate(nullptr);
    };

    switch (requestedScalingMode) {
    case TAMREL_DAQ_SCALING_RAW:
        return rawCandidate();
    case TAMREL_DAQ_SCALING_PORTABLE: {
        std::string reason;
        if (auto c = portableCandidate(&reason))
            return std::move(*c);
        throw std::logic_error(reason.empty() ? "No valid portable multi-point calibration is stored on this RX7200"
                                              : reason);
    }
    case TAMREL_DAQ_SCALING_NAMEPLATE:
        if (simulated && !tedsSensor && channel.scale.valid)
            return channelOwnScale();
        return orRaw(nameplateCandidate(electrical));
    default:
        if (tedsSensor)
            return orRaw(nameplateCandidate(electrical));
        if (simulated && channel.scale.valid)
            return channelOwnScale();
        if (auto c = automaticPortable())
            return std::move(*c);
        return orRaw(nameplateCandidate(electrical));
    }
}

std::optional<ScaleCandidate> TamrelDaqSession::nameplateCandidate(bool electrical) const
{
    SensorProfile profile = channel.sensor;
    if (tedsSensor) {
        profile.nameplate = *tedsSensor;
        profile.valid = true;
        profile.unit = tedsUnitSymbol;
    }
    if (!profile.valid || !profile.nameplate.enabled)
        return std::nullopt;
    InputSettings settings = channel.settings;
    if (simulated)
        settings.wiring = true;
    ScaleModel model = electrical ? bridgeElectricalNameplateScale(
                                        settings, profile, channel.excitationVolts.value_or(kDefaultExcitationVolts))
                                  : bridgeNameplateScale(settings, profile);
    if (!model.valid)
        return std::nullopt;
    const UnitEntry *unit = sensorUnit(profile.nameplate.unitCode);
    return ScaleCandidate{TAMREL_DAQ_SCALING_NAMEPLATE, std::move(model), unit ? unit->symbol : profile.unit};
}

std::optional<ScaleCandidate> TamrelDaqSession::portableCandidate(std::string *reason) const
{
    const auto refuse = [reason](const std::string &why) -> std::optional<ScaleCandidate> {
        if (reason)
            *reason = why;
        return std::nullopt;
    };
    if (!source->supportsPortableCalibration())
        return refuse("Device firmware does not support portable multi-point calibration");
    const std::optional<PortableLoadingCalibration> record = source->portableCalibration();
    if (!record || record->points.size() < 2 || record->points.size() > 11)
        return refuse("No valid portable multi-point calibration table is stored on this RX7200");

    const ChannelDescriptor *companion = voltageCompanion ? &*voltageCompanion : nullptr;
    const bool companionUsable =
        companion && companion->voltageCompanion && companion->electricalRateIndependent &&
        companion->electricalBanksValid && companion->electricalCalibration &&
        companion->electricalCalibration->points.size() >= 2 &&
        companion->settings.sampleRate == channel.settings.sampleRate &&
        companion->settings.gain == channel.settings.gain && companion->settings.wiring == channel.settings.wiring &&
        companion->electricalCalibration->gain == channel.settings.gain;
    if (!companionUsable)
        return refuse("Portable calibration requires valid dual-bank electrical calibration matching current gain");

    const UnitEntry *unit = sensorUnit(record->nameplate.unitCode);
    if (!unit)
        return refuse("Stored portable calibration has an unrecognized engineering unit code");

    if (companion->scale.source != "firmware-electrical-v1/" + std::to_string(record->electricalTableId) ||
        record->electricalTableId != companion->electricalCalibration->tableId)
        return refuse("Stored portable calibration does not match the device's current electrical calibration table");

    if (record->gain != channel.settings.gain || record->wiring != static_cast<std::uint8_t>(channel.settings.wiring) ||
        record->sensorDirection != channel.sensor.direction || record->sensorSerial != channel.sensor.serial)
        return refuse("Stored portable calibration does not match current sensor serial, direction, gain, or wiring");

    const bool multipoint = record->label.starts_with("multipoint/");
    if (!multipoint && !(channel.sensor.valid && sameNameplate(record->nameplate, channel.sensor.nameplate)))
        return refuse("Stored portable calibration does not match current nameplate unit, sensitivity, or range");

    ScaleModel model;
    try {
        model = loadingScale(record->points, record->label.empty() ? std::string("portable-cal") : record->label);
    } catch (const std::exception &e) {
        return refuse(std::string("Stored portable calibration points are invalid: ") + e.what());
    }
    model.electricalInput = true;
    if (record->nameplate.enabled && record->nameplate.range > 0.0)
        model.fullScale = record->nameplate.range;
    return ScaleCandidate{TAMREL_DAQ_SCALING_PORTABLE, std::move(model), unit->symbol};
}

void TamrelDaqSession::commit(ScaleCandidate candidate)
{
    std::lock_guard data(dataMutex);
    const bool same = sameScale(candidate, activeScalingMode, scale, scaleUnit);
    activeScalingMode = candidate.mode;
    scale = std::move(candidate.scale);
    scaleUnit = std::move(candidate.unit);
    if (!same) {
        // Tare and queued samples were expressed in the old units.
        tareOffset = 0.0;
        hasLatestValid = false;
        emptyQueue();
    }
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
        // The previous run ended on a reader failure.
        stopRequested = true;
        readerThread.join();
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
    try {
        source->stop();
    } catch (...) {
        // Stopping is best effort; the session must still come down.
    }
    {
        std::lock_guard data(dataMutex);
        running = false;
    }
    samplesChanged.notify_all();
}

void TamrelDaqSession::readerLoop()
{
    try {
        while (!stopRequested) {
            BlockList blocks = source->read();
            if (blocks.empty()) {
                // The simulator returns at once when it has nothing; the instrument waits by itself.
                if (simulated)
                    std::this_thread::sleep_for(kSimulatorIdlePause);
                continue;
            }
            if (convertBatch(blocks))
                samplesChanged.notify_all();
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
    {
        std::lock_guard data(dataMutex);
        readerErrorCode = code;
        try {
            readerErrorMessage = message;
        } catch (...) {
            readerErrorMessage.clear();  // the code alone still tells the caller what happened
        }
    }
    try {
        source->stop();
    } catch (...) {
        // The stored failure is what the caller needs to see.
    }
    samplesChanged.notify_all();
}

bool TamrelDaqSession::convertBatch(const BlockList &blocks)
{
    std::lock_guard data(dataMutex);
    // dataMutex is held for the whole batch, so scale and tare cannot change
    // half way; they are used in place rather than copied.
    const ScaleModel &activeScale = scale;
    const double tare = tareOffset;
    bool appended = false;
    for (const auto &block : blocks) {
        if (!block || block->channelId != channelId)
            continue;
        std::uint32_t base = block->flags;
        if (activeScale.electricalInput && block->companion)
            base |= block->companion->flags;
        const std::size_t n = block->size();
        for (std::size_t i = 0; i < n; ++i) {
            const double r = block->rawAt(i);
            double v = r;
            std::uint32_t flags = base;
            if (activeScale.valid) {
                const double x = block->scaleInputAt(i, activeScale);
                v = scaledValue(x, activeScale);
                if (!std::isfinite(v))
                    flags |= kSampleNotFinite;
                else if (block->outsideScale(x, activeScale))
                    flags |= kSampleOutOfRange;
            }
            if (flags & (kSampleAlarm | kSampleNotFinite)) {
                ++samplesInvalid;
            } else if (std::isfinite(v)) {
                latestValidValue = v;
                hasLatestValid = true;
            }
            appendSample(TamrelDaqSample{block->secondsAt(i), v - tare, rawCode(r), flags});
            ++samplesTotal;
            appended = true;
        }
    }
    return appended;
}

void TamrelDaqSession::appendSample(const TamrelDaqSample &sample)
{
    if (queueCount == kSampleQueueCapacity) {
        // Full: the oldest sample is lost and the new oldest says so.
        ++samplesDropped;
        queueHead = (queueHead + 1) & kQueueMask;
        queue[queueHead].flags |= kSampleGap;
        queue[(queueHead + kSampleQueueCapacity - 1) & kQueueMask] = sample;
        return;
    }
    queue[(queueHead + queueCount) & kQueueMask] = sample;
    ++queueCount;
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
