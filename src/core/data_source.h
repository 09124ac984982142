// The abstract interface of every sample source (simulator, instrument driver).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model.h"

namespace tamrel {

using BlockList = std::vector<std::shared_ptr<const SampleBlock>>;

// What a session reports about its source, from state the source already
// holds (no request goes to a device).
struct SourceInfo {
    std::string model;
    std::string vendor;
    std::string serialNumber;
    std::uint8_t firmwareMajor = 0;
    std::uint8_t firmwareMinor = 0;
    std::uint8_t firmwarePatch = 0;
    bool simulated = false;
    bool tedsPresent = false;
    bool portableCalibrationStored = false;
    bool preheatSupported = false;
    bool preheatEnabled = false;
};

// The failure of a stop the device did not confirm.
inline constexpr const char *kStopNotConfirmed =
    "The instrument did not acknowledge the stop command (reply timeout) and may still be acquiring; "
    "stopping again, starting or closing the session tries the stop once more";

// Configuration and calibration writes are only accepted while stopped;
// start(), read() and stop() are called from one thread at a time. Sources
// must allow channels(), supportsPortableCalibration(), portableCalibration()
// and the preheat operations to run concurrently with read().
class DataSource {
public:
    virtual ~DataSource();

    virtual std::vector<ChannelDescriptor> channels() const = 0;
    // Identity fields empty; the flags from the queries below.
    virtual SourceInfo describe() const;
    // How long the reader waits after read() returned nothing: zero for a
    // source whose read() waits for data by itself.
    virtual std::chrono::milliseconds idlePause() const;
    virtual DataSource &calibrationSource(const std::string &channelId);
    virtual const DataSource &calibrationSource(const std::string &channelId) const;
    virtual void configure(const std::string &channelId, const InputSettings &settings) = 0;
    virtual void configureMeasurementType(const std::string &channelId, MeasurementType type,
                                          std::optional<double> voltageRange);
    virtual void configureBridgeExcitation(const std::string &channelId, double volts);
    virtual void configureSensor(const std::string &channelId, const BridgeSensorSettings &settings,
                                 std::optional<std::uint32_t> sensorSerial);
    virtual void saveCalibration(const std::vector<CalibrationPoint> &points, std::uint8_t direction);
    virtual std::vector<CalibrationPoint> recallCalibration();
    virtual StoredCalibration readStoredCalibration();
    virtual bool supportsTeds() const;
    virtual bool tedsPresent() const;
    virtual TedsReadout readTeds();
    virtual bool supportsPortableCalibration() const;
    virtual std::optional<PortableLoadingCalibration> portableCalibration() const;
    virtual void savePortableCalibration(const PortableLoadingCalibration &calibration);
    virtual bool supportsExcitationPreheat() const;
    virtual bool excitationPreheatEnabled() const;
    virtual void setExcitationPreheat(bool on);
    virtual void start() = 0;
    virtual BlockList read() = 0;
    // The same, into blocks (emptied first): a reader that keeps the list and
    // empties it once it has used the blocks lets a source reuse both.
    virtual void readInto(BlockList &blocks) { blocks = read(); }
    virtual void stop() = 0;
    // True after a stop() the device did not confirm: it may still be
    // acquiring. The next start() or stop() (and the destructor) tries again.
    virtual bool stopPending() const noexcept { return false; }

protected:
    DataSource() = default;
    DataSource(const DataSource &) = default;
    DataSource &operator=(const DataSource &) = default;
};

}  // namespace tamrel
