// The simulator data source: an RX7200 bridge channel (and, in the MultiType
// scenario, a multi-purpose demonstration device) with deterministic signals
// paced by the steady clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/data_source.h"
#include "core/model.h"

namespace tamrel {

// Any value other than MultiType builds the Bridge channel list.
enum class SimulationScenario : std::int32_t {
    Bridge = 0,
    MultiType = 1,
};

// Channels: "sim-bridge/ch1" always; with MultiType also
// "sim-measurements/AI1" ... "AI6" (switchable measurement type) and
// "sim-measurements/DI1", "DI2" (square waves of 2 Hz and 4 Hz).
//
// Configuration and calibration writes are refused while running, and every
// refusal leaves the simulator unchanged. start(), read(), stop() and the
// configuration calls belong to one controlling thread at a time; channels(),
// setVoltage(), voltage(), setIepeRms() and iepeRms() may run beside read().
class Simulator : public DataSource {
public:
    // Remembered per switchable analog input, so each measurement type gets
    // back the range or excitation it had last time.
    struct AnalogRanges {
        double voltageRange = 10.0;     // volts, Voltage mode
        double iepeRange = 10.0;        // volts, IEPE mode
        double excitationVolts = 5.0;   // Bridge mode
    };

    struct VibrationSignal {
        double rms = 0.0;          // volts
        double frequencyHz = 0.0;
    };

    explicit Simulator(SimulationScenario scenario);
    ~Simulator() override;

    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    std::vector<ChannelDescriptor> channels() const override;
    // "RX7200-SIM" by "TAMREL", serial "SIM-0001", firmware 1.0.1, simulated.
    SourceInfo describe() const override;
    // read() returns at once while stopped; the reader rests 2 ms then.
    std::chrono::milliseconds idlePause() const override;

    // Throws logic_error "Stop acquisition before configuring" while running,
    // invalid_argument "Unknown channel" / "Unsupported input configuration".
    // Applies the settings, as given, to every channel of the same converter.
    void configure(const std::string &channelId, const InputSettings &settings) override;

    // Installs the type's sensor, scale, ranges and excitation. A range (10 or
    // 5 V) is accepted for Voltage and IEPE only and is remembered per mode.
    void configureMeasurementType(const std::string &channelId, MeasurementType type,
                                  std::optional<double> voltageRange) override;

    // 5 or 10 V, on a switchable input currently in bridge mode.
    void configureBridgeExcitation(const std::string &channelId, double volts) override;

    // Sets the nameplate of a bridge channel and rebuilds its scale from it.
    void configureSensor(const std::string &channelId, const BridgeSensorSettings &settings,
                         std::optional<std::uint32_t> sensorSerial) override;

    // Validates the loading table and keeps its sorted points; no channel changes.
    void saveCalibration(const std::vector<CalibrationPoint> &points, std::uint8_t direction) override;
    std::vector<CalibrationPoint> recallCalibration() override;

    void start() override;
    // Sleeps 10 ms, then returns every sample that has become due since the
    // previous call, at most 4096 per channel. Returns at once when stopped.
    BlockList read() override;
    void stop() override;

    // DC level of an input in Voltage mode; |volts| up to its voltage range.
    // Throws invalid_argument "Invalid simulated voltage". Allowed while running.
    void setVoltage(const std::string &channelId, double volts);
    // Empty for channels that are not switchable analog inputs.
    std::optional<double> voltage(const std::string &channelId) const;

    // Sine vibration on an input in IEPE mode, replacing the default signal.
    // The peak must fit the range and 1 Hz <= f < rate / 2; otherwise throws
    // invalid_argument "无效的模拟 IEPE 电压或参考频率". Allowed while running.
    void setIepeRms(const std::string &channelId, double rms, double frequencyHz);
    std::optional<double> iepeRms(const std::string &channelId) const;

protected:
    using Clock = std::chrono::steady_clock;

    // Pacing. read() measures time since start() with now() and calls pause()
    // (a 10 ms sleep) first; a subclass may replace both to drive time itself.
    virtual Clock::time_point now() const;
    virtual void pause();

private:
    ChannelDescriptor *findChannel(const std::string &channelId);
    const ChannelDescriptor *findChannel(const std::string &channelId) const;

    std::vector<ChannelDescriptor> channelList;
    std::unordered_map<std::string, AnalogRanges> analogRanges;
    // Keys fixed at construction; only the values change, atomically.
    std::unordered_map<std::string, std::atomic<double>> voltages;
    mutable std::mutex vibrationMutex;  // guards vibrationSignals
    std::unordered_map<std::string, VibrationSignal> vibrationSignals;
    std::unordered_map<std::string, std::uint64_t> sampleCounters;
    Clock::time_point startTime;
    // Atomic because the session's reader thread calls stop() itself after a
    // read failure while the controlling thread may be checking the state.
    std::atomic<bool> running{false};
    std::vector<CalibrationPoint> savedCalibration;
};

}  // namespace tamrel
