/*
 * Builds channel descriptors and sample blocks for tests, and implements a data source that
 * replays a script. The push methods queue steps, and each read() takes one from the front,
 * returning its blocks or rethrowing its failure. One mutex guards the script, the settable
 * failures and the counters. One condition variable links the threads: a push wakes a waiting
 * read(), while read() and stop() wake the test threads blocked in the wait methods.
 */
#include "support/sources/scripted_source.h"

#include <stdexcept>

namespace tamrel::testing {

ChannelDescriptor bridgeChannel(const std::string &id)
{
    ChannelDescriptor c;
    c.id = id;
    c.name = "AI1";
    c.deviceId = "test";
    c.converterId = "test/adc";
    c.inputKind = InputKind::Bridge;
    // This rate and gain also appear in the supported lists below, so the descriptor starts out
    // consistent with itself.
    c.settings = InputSettings{SampleRate{4800, 1}, 32, true};
    c.supportedRates = {SampleRate{5, 2}, SampleRate{600, 1}, SampleRate{4800, 1}};
    c.supportedGains = {32};
    c.sensor.serial = "unknown";
    c.sensor.unit = "N";
    c.scale.source = "raw-unconfigured";
    return c;
}

std::shared_ptr<const SampleBlock> intBlock(const std::string &id, std::uint64_t firstIndex,
                                            std::vector<std::int32_t> samples, std::uint32_t flags, SampleRate rate)
{
    auto block = std::make_shared<SampleBlock>();
    block->channelId = id;
    block->firstIndex = firstIndex;
    block->sampleRate = rate;
    block->flags = flags;
    block->samples = std::move(samples);
    return block;
}

std::shared_ptr<const SampleBlock> rampBlock(const std::string &id, std::uint64_t firstIndex, std::int32_t first,
                                             std::size_t count, std::uint32_t flags)
{
    std::vector<std::int32_t> values(count);
    for (std::size_t i = 0; i < count; ++i)
        values[i] = first + static_cast<std::int32_t>(i);
    // No rate is passed on, so a ramp gets intBlock's default of 4800/1, the rate bridgeChannel
    // sets. A count of 0 gives a block without samples.
    return intBlock(id, firstIndex, std::move(values), flags);
}

ScriptedSource::ScriptedSource(std::vector<ChannelDescriptor> channels) : channelList(std::move(channels)) {}

std::vector<ChannelDescriptor> ScriptedSource::channels() const
{
    std::lock_guard lock(mutex);
    return channelList;
}

void ScriptedSource::configure(const std::string &channelId, const InputSettings &settings)
{
    std::lock_guard lock(mutex);
    // Counted before the failure check, so configureCount() includes attempts that threw.
    ++configures;
    if (configureFailure)
        std::rethrow_exception(configureFailure);
    // An id that matches no channel changes nothing and raises no error; the call still counts.
    for (ChannelDescriptor &c : channelList) {
        if (c.id == channelId)
            c.settings = settings;
    }
}

void ScriptedSource::configureSensor(const std::string &channelId, const BridgeSensorSettings &settings,
                                     std::optional<std::uint32_t> sensorSerial)
{
    std::lock_guard lock(mutex);
    ++sensorConfigures;
    // The same failure serves configure() and this method, and it stays set until
    // setConfigureFailure() replaces it.
    if (configureFailure)
        std::rethrow_exception(configureFailure);
    for (ChannelDescriptor &c : channelList) {
        if (c.id != channelId)
            continue;
        c.sensor.nameplate = settings;
        c.sensor.valid = true;
        // Without a serial the channel keeps the one it had, for instance "unknown" from
        // bridgeChannel.
        if (sensorSerial)
            c.sensor.serial = std::to_string(*sensorSerial);
    }
}

bool ScriptedSource::supportsTeds() const
{
    std::lock_guard lock(mutex);
    return tedsSupported;
}

TedsReadout ScriptedSource::readTeds()
{
    std::lock_guard lock(mutex);
    ++tedsReads;
    // While support is off, the base class answers and a readout stored by setTeds() is ignored.
    // The attempt has been counted already.
    if (!tedsSupported)
        return DataSource::readTeds();
    return tedsReadout;
}

bool ScriptedSource::supportsPortableCalibration() const
{
    std::lock_guard lock(mutex);
    return portableSupported;
}

std::optional<PortableLoadingCalibration> ScriptedSource::portableCalibration() const
{
    std::lock_guard lock(mutex);
    return portableRecord;
}

bool ScriptedSource::supportsExcitationPreheat() const
{
    std::lock_guard lock(mutex);
    return preheatSupported;
}

bool ScriptedSource::excitationPreheatEnabled() const
{
    std::lock_guard lock(mutex);
    return preheatOn;
}

void ScriptedSource::setExcitationPreheat(bool on)
{
    std::lock_guard lock(mutex);
    // Without support the request is dropped silently and the stored state stays as it was.
    if (preheatSupported)
        preheatOn = on;
}

void ScriptedSource::start()
{
    std::lock_guard lock(mutex);
    // As the instrument's driver does: a second start without a stop is a
    // fault of the caller, not a no-op.
    if (running)
        throw std::logic_error("ScriptedSource 已在采集");
    // A start refused above as a duplicate is not counted, but one that throws the scripted
    // failure is. That failure leaves running false, so a later start() is not taken for a second
    // one.
    ++starts;
    if (startFailure)
        std::rethrow_exception(startFailure);
    running = true;
}

SourceInfo ScriptedSource::describe() const
{
    // Called before locking: the mutex is not recursive, so a base method calling back into a
    // locking override here would deadlock.
    SourceInfo info = DataSource::describe();
    std::lock_guard lock(mutex);
    info.simulated = simulatedSource;
    return info;
}

void ScriptedSource::setSimulated(bool simulated)
{
    std::lock_guard lock(mutex);
    simulatedSource = simulated;
}

BlockList ScriptedSource::read()
{
    std::unique_lock lock(mutex);
    // Announced on entry, before anything is delivered, because waitUntilConsumed() takes a new
    // entry as proof that the reader has finished with the previous step.
    ++readsEntered;
    changed.notify_all();
    // Like the instrument's read window: wait briefly for something to deliver.
    changed.wait_for(lock, std::chrono::milliseconds(1), [&] { return !steps.empty(); });
    if (steps.empty())
        return {};
    Step step = std::move(steps.front());
    steps.pop_front();
    // If the third read takes the last step, this becomes 3, and waitUntilConsumed() holds only
    // once a fourth read has been entered.
    readsAtLastHandout = readsEntered;
    changed.notify_all();
    // The step has left the queue by now, so a pushed failure is thrown once and the next read
    // carries on with what follows it.
    if (step.failure)
        std::rethrow_exception(step.failure);
    return std::move(step.blocks);
}

void ScriptedSource::stop()
{
    std::lock_guard lock(mutex);
    // Counts each call, also one without a start before it.
    ++stops;
    running = false;
    changed.notify_all();
}

void ScriptedSource::push(BlockList batch)
{
    std::lock_guard lock(mutex);
    steps.push_back(Step{std::move(batch), nullptr});
    changed.notify_all();
}

void ScriptedSource::pushFailure(std::exception_ptr failure)
{
    std::lock_guard lock(mutex);
    steps.push_back(Step{{}, std::move(failure)});
    changed.notify_all();
}

bool ScriptedSource::waitUntilConsumed(std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex);
    // An empty queue alone is not enough, since the reader may still be working on the last batch.
    // A pushed failure needs a further read as well: if the reader gives up on the throw, this
    // runs to the limit and returns false.
    return changed.wait_for(lock, limit, [&] { return steps.empty() && readsEntered > readsAtLastHandout; });
}

bool ScriptedSource::waitForStops(int n, std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return stops >= n; });
}

bool ScriptedSource::waitForReads(std::uint64_t n, std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return readsEntered >= n; });
}

void ScriptedSource::setChannels(std::vector<ChannelDescriptor> channels)
{
    std::lock_guard lock(mutex);
    channelList = std::move(channels);
}

void ScriptedSource::setStartFailure(std::exception_ptr failure)
{
    std::lock_guard lock(mutex);
    // A null pointer clears the failure; otherwise each start() that is not refused as a duplicate
    // throws it again.
    startFailure = std::move(failure);
}

void ScriptedSource::setConfigureFailure(std::exception_ptr failure)
{
    std::lock_guard lock(mutex);
    configureFailure = std::move(failure);
}

void ScriptedSource::setPortable(bool supported, std::optional<PortableLoadingCalibration> record)
{
    std::lock_guard lock(mutex);
    portableSupported = supported;
    portableRecord = std::move(record);
}

void ScriptedSource::setTeds(bool supported, TedsReadout readout)
{
    std::lock_guard lock(mutex);
    tedsSupported = supported;
    tedsReadout = std::move(readout);
}

void ScriptedSource::setPreheatSupported(bool supported)
{
    std::lock_guard lock(mutex);
    preheatSupported = supported;
}

bool ScriptedSource::started() const
{
    std::lock_guard lock(mutex);
    return running;
}

int ScriptedSource::startCount() const
{
    std::lock_guard lock(mutex);
    return starts;
}

int ScriptedSource::stopCount() const
{
    std::lock_guard lock(mutex);
    return stops;
}

int ScriptedSource::configureCount() const
{
    std::lock_guard lock(mutex);
    return configures;
}

int ScriptedSource::configureSensorCount() const
{
    std::lock_guard lock(mutex);
    return sensorConfigures;
}

int ScriptedSource::readTedsCount() const
{
    std::lock_guard lock(mutex);
    return tedsReads;
}

}  // namespace tamrel::testing
