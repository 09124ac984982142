// A data source for session tests: it delivers exactly the batches a test
// pushes, fails when told to, and lets the test wait until the session's
// reader has converted everything, so no test depends on the clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/data_source.h"

namespace tamrel::testing {

// A bridge channel "test/ch1" at 4800/1, gain 32, raw (invalid) scale.
ChannelDescriptor bridgeChannel(const std::string &id = "test/ch1");

// A block of integer samples of channel id.
std::shared_ptr<const SampleBlock> intBlock(const std::string &id, std::uint64_t firstIndex,
                                            std::vector<std::int32_t> samples, std::uint32_t flags = 0,
                                            SampleRate rate = {4800, 1});
// Samples first, first+1, ..., first+count-1 (as values), indices from firstIndex.
std::shared_ptr<const SampleBlock> rampBlock(const std::string &id, std::uint64_t firstIndex, std::int32_t first,
                                             std::size_t count, std::uint32_t flags = 0);

class ScriptedSource : public DataSource {
public:
    explicit ScriptedSource(std::vector<ChannelDescriptor> channels = {bridgeChannel()});

    std::vector<ChannelDescriptor> channels() const override;
    SourceInfo describe() const override;  // simulated as set by setSimulated
    void configure(const std::string &channelId, const InputSettings &settings) override;
    void configureSensor(const std::string &channelId, const BridgeSensorSettings &settings,
                         std::optional<std::uint32_t> sensorSerial) override;
    bool supportsTeds() const override;
    TedsReadout readTeds() override;
    bool supportsPortableCalibration() const override;
    std::optional<PortableLoadingCalibration> portableCalibration() const override;
    bool supportsExcitationPreheat() const override;
    bool excitationPreheatEnabled() const override;
    void setExcitationPreheat(bool on) override;
    // Throws std::logic_error while already started, as the driver does.
    void start() override;
    BlockList read() override;
    void stop() override;

    // The script. Each pushed batch is what one read() returns.
    void push(BlockList batch);
    void push(std::shared_ptr<const SampleBlock> block) { push(BlockList{std::move(block)}); }
    // The next read() (after the batches already pushed) throws this.
    void pushFailure(std::exception_ptr failure);
    // Waits until every pushed batch has been handed out and the reader has
    // come back for more, i.e. has converted them. False when limit passed.
    bool waitUntilConsumed(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits until read() has been entered at least n times in total.
    bool waitForReads(std::uint64_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits until stop() has been called at least n times in total (a failed
    // reader stops the source after it has told the readers).
    bool waitForStops(int n, std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Knobs, set before or between calls; guarded by the internal mutex.
    void setChannels(std::vector<ChannelDescriptor> channels);
    void setStartFailure(std::exception_ptr failure);
    void setConfigureFailure(std::exception_ptr failure);
    void setPortable(bool supported, std::optional<PortableLoadingCalibration> record);
    void setTeds(bool supported, TedsReadout readout);
    void setPreheatSupported(bool supported);
    void setSimulated(bool simulated);

    // Observations.
    bool started() const;  // started and not stopped since
    int startCount() const;
    int stopCount() const;
    int configureCount() const;
    int configureSensorCount() const;
    int readTedsCount() const;

private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<ChannelDescriptor> channelList;
    struct Step {
        BlockList blocks;
        std::exception_ptr failure;  // thrown instead when set
    };
    std::deque<Step> steps;
    std::exception_ptr startFailure;
    std::exception_ptr configureFailure;
    bool portableSupported = false;
    std::optional<PortableLoadingCalibration> portableRecord;
    bool simulatedSource = false;
    bool tedsSupported = false;
    TedsReadout tedsReadout;
    bool preheatSupported = false;
    bool preheatOn = false;
    bool running = false;
    std::uint64_t readsEntered = 0;
    std::uint64_t readsAtLastHandout = 0;
    int starts = 0;
    int stops = 0;
    int configures = 0;
    int sensorConfigures = 0;
    int tedsReads = 0;
};

}  // namespace tamrel::testing
