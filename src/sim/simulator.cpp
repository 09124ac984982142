/*
 * Produces synthetic acquisition data from elapsed clock time, without hardware. The constructor
 * builds the channel list, and the configure functions edit those descriptors, which read() then
 * consults to choose each channel's rate, waveform and scale. start() clears the per-channel
 * counters and notes the time; each read() sleeps briefly, works out how many samples should exist
 * by now and emits those not yet delivered. Configuration is refused while running, but the
 * simulated voltage and vibration may be changed during acquisition, so they are held in
 * atomically accessed values and under a mutex.
 */
#include "sim/simulator.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "core/scale.h"
#include "core/units.h"

namespace tamrel {
namespace {

// Caps one block per channel and read. A larger backlog is not dropped: the counter advances only
// by what was delivered, so the rest follows in later reads. At 12800 Hz the cap equals 0.32 s of
// data.
constexpr std::uint64_t kMaxBlockSamples = 4096;
// 10 ms, or about 128 samples per read at 12800 Hz.
constexpr long kPauseNanoseconds = 10'000'000;

constexpr std::string_view kBridgeDeviceId = "sim-bridge";
constexpr std::string_view kMultiDeviceId = "sim-measurements";
constexpr double kIepeScaleGain = 10.0 / 9.80665;  // volts to g at 100 mV/g
constexpr double kDefaultExcitationVolts = 5.0;

// Signals of engineering channels: a 1 Hz sine around an offset. The unit is
// also the sensor unit such a channel gets.
struct EngineeringSignal {
    MeasurementType type;
    const char *unit;
    double offset;
    double amplitude;
};

// Offset and amplitude give the extremes: current swings over 12 ± 8, that is 4 to 20 mA, and
// percent over 5 to 95. Digital values do not come from this sine; read() makes a square wave for
// them.
constexpr std::array<EngineeringSignal, 4> kEngineeringSignals{{
    {MeasurementType::Charge, "pC", 0.0, 50.0},
    {MeasurementType::Current, "mA", 12.0, 8.0},
    {MeasurementType::Percent, "%", 50.0, 45.0},
    {MeasurementType::Digital, "1", 0.0, 0.0},
}};

// Returns null for a type without a row; callers then use an empty unit and a flat zero signal.
const EngineeringSignal *engineeringSignal(MeasurementType type)
{
    for (const EngineeringSignal &signal : kEngineeringSignals) {
        if (signal.type == type)
            return &signal;
    }
    return nullptr;
}

SensorProfile simulatedSensor(std::string id, std::string name, std::string serial, std::string unit)
{
    SensorProfile sensor;
    sensor.id = std::move(id);
    sensor.name = std::move(name);
    sensor.serial = std::move(serial);
    sensor.unit = std::move(unit);
    return sensor;
}

ScaleModel simulatedScale(std::string source, double gain)
{
    ScaleModel scale;
    scale.source = std::move(source);
    scale.gain = gain;
    scale.valid = true;
    return scale;
}

// What a switchable analog input carries in each measurement type. Settings,
// rate and gain lists, ids and names are left alone.
void installProfile(ChannelDescriptor &channel, MeasurementType type, const Simulator::AnalogRanges &ranges)
{
    // Everything that only some types have is cleared first, so a switch from bridge to voltage,
    // for example, leaves no excitation behind. The cases below set again what their type needs.
    channel.voltageRange.reset();
    channel.supportedVoltageRanges.clear();
    channel.excitationVolts.reset();
    channel.supportedExcitationVolts.clear();

    switch (type) {
    case MeasurementType::Voltage: {
        // AI1 ... AI6 carry the displacement sensors X ... W.
        constexpr std::string_view axes = "XYZUVW";
        // The last character of the name selects the axis: AI1 gives index 0 and X, AI6 gives
        // index 5 and W. A name ending in a digit above 6 makes at() throw.
        const std::string axis(1, axes.at(static_cast<std::size_t>(channel.name.back() - '1')));
        channel.inputKind = InputKind::Voltage;
        channel.sensor = simulatedSensor("sim-lvdt-" + axis, "LVDT 位移传感器（模拟）", "DEMO-LVDT-" + axis, "V");
        channel.scale = simulatedScale("sim-voltage-v1", 1.0);
        // Taken from the channel's remembered ranges rather than a constant, so the range chosen
        // earlier returns when the type is selected again.
        channel.voltageRange = ranges.voltageRange;
        channel.supportedVoltageRanges = {10.0, 5.0};
        break;
    }
    case MeasurementType::Iepe:
        channel.inputKind = InputKind::Iepe;
        channel.sensor = simulatedSensor(channel.id + "/signal/1", "三轴加速度传感器（模拟）", "DEMO-A001",
                                         std::string(voltageSensorUnit(defaultVoltageSensorUnit(SensorType::Acceleration))));
        channel.scale = simulatedScale("sim-cal-a1-g", kIepeScaleGain);
        channel.voltageRange = ranges.iepeRange;
        channel.supportedVoltageRanges = {10.0, 5.0};
        break;
    case MeasurementType::Bridge:
        channel.inputKind = InputKind::Bridge;
        channel.sensor = simulatedSensor(channel.id + "/signal/3", "测力传感器（模拟）", "DEMO-" + channel.name, "N");
        channel.scale = simulatedScale("sim-cal-m1", 0.001);
        channel.excitationVolts = ranges.excitationVolts;
        channel.supportedExcitationVolts = {10.0, 5.0};
        break;
    default: {
        const EngineeringSignal *signal = engineeringSignal(type);
        channel.inputKind = InputKind::Engineering;
        // The type's number is part of the sensor id, so the same input gets a different sensor id
        // for each engineering type.
        channel.sensor = simulatedSensor(channel.id + "/signal/" + std::to_string(static_cast<int>(type)), "模拟信号",
                                         "DEMO-" + channel.name, signal ? signal->unit : "");
        channel.scale = simulatedScale("sim-measurements-v1", 1.0);
        break;
    }
    }
}

// This input has its own converter id, so configuring it does not touch the multi-type channels,
// and theirs do not touch it. With a scale gain of 0.001, a force of 35 N is delivered as code
// 35000.
ChannelDescriptor bridgeChannel()
{
    ChannelDescriptor channel;
    channel.id = "sim-bridge/ch1";
    channel.name = "AI1";
    channel.deviceId = kBridgeDeviceId;
    channel.deviceName = "RX7200（模拟）";
    channel.converterId = "sim-bridge/adc";
    channel.clockId = "sim-bridge/clock";
    channel.inputKind = InputKind::Bridge;
    channel.settings = {{4800, 1}, 32, false};
    channel.supportedRates = {{600, 1}, {1200, 1}, {2400, 1}, {4800, 1}};
    channel.supportedGains = {1, 2, 4, 8, 16, 32};
    channel.sensor = simulatedSensor("sensor-force-1", "测力传感器（模拟）", "DEMO-F001", "N");
    channel.scale = simulatedScale("sim-cal-1", 0.001);
    channel.excitationVolts = kDefaultExcitationVolts;
    return channel;
}

// Common part of the AI and DI channels. They share one device and clock; the callers add the
// converter, rates and signal. Gain 1 is the only one configure() accepts for them.
ChannelDescriptor multiTypeChannel(const std::string &name)
{
    ChannelDescriptor channel;
    channel.id = std::string(kMultiDeviceId) + "/" + name;
    channel.name = name;
    channel.deviceId = kMultiDeviceId;
    channel.deviceName = "多类型采集器（模拟）";
    channel.clockId = "sim-measurements/clock";
    channel.supportedGains = {1};
    return channel;
}

// Inputs 1 to 4 start as IEPE and 5 to 6 as bridge; input 4 additionally offers charge. All six
// name the same converter, so a rate set on one applies to all of them.
ChannelDescriptor analogChannel(int n, const Simulator::AnalogRanges &ranges)
{
    const bool bridge = n >= 5;
    ChannelDescriptor channel = multiTypeChannel("AI" + std::to_string(n));
    channel.converterId = "sim-measurements/adc";
    channel.settings = {{12800, 1}, 1, false};
    channel.supportedRates = {{6400, 1}, {12800, 1}};
    channel.measurementTypeSelectable = true;
    MeasurementSelection measurement;
    if (bridge) {
        measurement.type = MeasurementType::Bridge;
        measurement.supportedTypes = {MeasurementType::Voltage, MeasurementType::Bridge, MeasurementType::Current,
                                      MeasurementType::Percent};
    } else {
        measurement.type = MeasurementType::Iepe;
        measurement.supportedTypes = {MeasurementType::Voltage, MeasurementType::Iepe};
        if (n == 4)
            measurement.supportedTypes.push_back(MeasurementType::Charge);
    }
    // Has to run before the next line moves the measurement away, because it reads the type from
    // it. It also needs the name and id already filled in, since the sensor ids and serials are
    // built from them.
    installProfile(channel, measurement.type, ranges);
    channel.measurement = std::move(measurement);
    return channel;
}

// The digital inputs sit on a converter of their own, so their rate is set jointly but
// independently of the analog inputs.
ChannelDescriptor digitalChannel(int n)
{
    const std::string name = "DI" + std::to_string(n);
    ChannelDescriptor channel = multiTypeChannel(name);
    channel.converterId = "sim-measurements/digital";
    channel.inputKind = InputKind::Engineering;
    channel.settings = {{1000, 1}, 1, false};
    channel.supportedRates = {{500, 1}, {1000, 1}};
    channel.sensor = simulatedSensor(channel.id + "/signal", "模拟信号", "DEMO-" + name, "1");
    channel.scale = simulatedScale("sim-measurements-v1", 1.0);
    channel.measurement = MeasurementSelection{MeasurementType::Digital, {MeasurementType::Digital}};
    return channel;
}

// Samples due after `elapsed` seconds, truncated; never negative.
std::uint64_t samplesDue(double hertz, double elapsedSeconds)
{
    const double due = hertz * elapsedSeconds;
    // Written as a negated comparison so that NaN also yields 0; a plain due <= 0 would let it
    // through to the cast.
    if (!(due > 0.0))
        return 0;
    // Converting a double of 2^64 or more to uint64 is undefined, so such values saturate before
    // the cast.
    if (due >= 18446744073709551616.0)  // 2^64
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(due);
}

// Rounded half away from zero. Codes beyond the 24-bit converter range are
// kept, so that an overloaded sensor still scales back to the simulated force;
// only what int32 cannot hold (a nameplate with a tiny range asks for ~10^12,
// a range that underflows the scale gain for infinity) saturates.
std::int32_t converterCode(double value)
{
    constexpr double lowest = static_cast<double>(std::numeric_limits<std::int32_t>::min());
    constexpr double highest = static_cast<double>(std::numeric_limits<std::int32_t>::max());
    const double code = std::round(value);
    // NaN passes through std::clamp unchanged and its conversion to an integer is undefined, so it
    // is handled first. For ordinary input, 35 divided by a gain of 0.001 gives 35000; with a gain
    // of 1e-9 the result, 3.5e10, is clamped to 2147483647.
    if (std::isnan(code))
        return 0;
    return static_cast<std::int32_t>(std::clamp(code, lowest, highest));
}

}  // namespace

SourceInfo Simulator::describe() const
{
    SourceInfo info;
    info.model = "RX7200-SIM";
    info.vendor = "TAMREL";
    info.serialNumber = "SIM-0001";
    info.firmwareMajor = 1;
    info.firmwareMinor = 0;
    info.firmwarePatch = 1;
    info.simulated = true;
    return info;
}

std::chrono::milliseconds Simulator::idlePause() const
{
    return std::chrono::milliseconds(2);
}

// The fixed bridge input exists in every scenario and comes first. The order of the list matters
// beyond display, as read() derives waveform phases from a channel's position.
Simulator::Simulator(SimulationScenario scenario)
{
    channelList.push_back(bridgeChannel());
    if (scenario != SimulationScenario::MultiType)
        return;
    const AnalogRanges defaults;
    for (int n = 1; n <= 6; ++n) {
        ChannelDescriptor channel = analogChannel(n, defaults);
        // Each analog input gets its own copy of the ranges and its own voltage, keyed by id. Both
        // entries must be made before the channel, and with it the id, is moved into the list.
        // They exist for all six inputs whatever their current type, which the later at() lookups
        // rely on.
        analogRanges.emplace(channel.id, defaults);
        voltages.try_emplace(channel.id, 0.0);
        channelList.push_back(std::move(channel));
    }
    channelList.push_back(digitalChannel(1));
    channelList.push_back(digitalChannel(2));
}

Simulator::~Simulator() = default;

// Returns null for an unknown id. The pointer refers into channelList, which does not grow after
// construction.
ChannelDescriptor *Simulator::findChannel(const std::string &channelId)
{
    auto it = std::find_if(channelList.begin(), channelList.end(),
                           [&](const ChannelDescriptor &c) { return c.id == channelId; });
    return it == channelList.end() ? nullptr : &*it;
}

const ChannelDescriptor *Simulator::findChannel(const std::string &channelId) const
{
    // The shared search modifies nothing, so the cast only avoids writing it twice.
    return const_cast<Simulator *>(this)->findChannel(channelId);
}

std::vector<ChannelDescriptor> Simulator::channels() const
{
    return channelList;
}

// Checks everything before changing anything, so a rejected call leaves all channels as they were.
void Simulator::configure(const std::string &channelId, const InputSettings &settings)
{
    if (running)
        throw std::logic_error("Stop acquisition before configuring");
    const ChannelDescriptor *channel = findChannel(channelId);
    if (!channel)
        throw std::invalid_argument("Unknown channel");
    const auto &rates = channel->supportedRates;
    const auto &gains = channel->supportedGains;
    const bool rateOk = std::find(rates.begin(), rates.end(), settings.sampleRate) != rates.end();
    const bool gainOk = std::find(gains.begin(), gains.end(), settings.gain) != gains.end();
    // Only the fixed bridge input has a wiring switch.
    const bool wiringOk =
        !settings.wiring || (channel->inputKind == InputKind::Bridge && !channel->measurementTypeSelectable);
    if (!rateOk || !gainOk || !wiringOk)
        throw std::invalid_argument("Unsupported input configuration");

    const std::string converterId = channel->converterId;
    // Channels on one converter sample together, so they all take the new settings. Setting AI1 to
    // 6400 Hz sets AI1 to AI6, while DI1 and DI2 keep their rate.
    for (ChannelDescriptor &c : channelList) {
        if (c.converterId == converterId)
            c.settings = settings;
    }
}

// Switches an analog input to another type and optionally sets the range of that type. Without a
// range the remembered one is used: an IEPE input set to 5 V, switched to voltage and back, is at
// 5 V again.
void Simulator::configureMeasurementType(const std::string &channelId, MeasurementType type,
                                         std::optional<double> voltageRange)
{
    if (running)
        throw std::logic_error("Stop acquisition before configuring");
    ChannelDescriptor *channel = findChannel(channelId);
    if (!channel || !channel->measurementTypeSelectable || !channel->measurement)
        throw std::invalid_argument("Unsupported input mode");
    const auto &supported = channel->measurement->supportedTypes;
    if (std::find(supported.begin(), supported.end(), type) == supported.end())
        throw std::invalid_argument("Unsupported input mode");
    if (voltageRange) {
        // Only voltage and IEPE have a range; passing one with another type is an error rather
        // than being ignored.
        const bool rangedType = type == MeasurementType::Voltage || type == MeasurementType::Iepe;
        if (!rangedType || (*voltageRange != 10.0 && *voltageRange != 5.0))
            throw std::invalid_argument("Unsupported voltage range");
    }
    AnalogRanges &ranges = analogRanges.at(channel->id);

    if (voltageRange)
        (type == MeasurementType::Voltage ? ranges.voltageRange : ranges.iepeRange) = *voltageRange;
    // Replaces the sensor and scale too, so a nameplate entered through configureSensor() is lost,
    // even when the type selected is the current one.
    installProfile(*channel, type, ranges);
    channel->measurement->type = type;
}

void Simulator::configureBridgeExcitation(const std::string &channelId, double volts)
{
    if (running)
        throw std::logic_error("Stop acquisition before configuring");
    ChannelDescriptor *channel = findChannel(channelId);
    // The fixed bridge input is refused here although it is a bridge, because its type is not
    // selectable.
    if (!channel || !channel->measurementTypeSelectable || channel->inputKind != InputKind::Bridge)
        throw std::invalid_argument("此通道不支持切换桥路激励电压");
    if (volts != 5.0 && volts != 10.0)
        throw std::invalid_argument("桥路激励电压仅支持 5 V 或 10 V");
    AnalogRanges &ranges = analogRanges.at(channel->id);

    // Stored twice: the descriptor shows the present state, and the remembered ranges let
    // installProfile() restore the value after a change of type. The generated force does not
    // depend on it.
    ranges.excitationVolts = volts;
    channel->excitationVolts = volts;
}

// Works on copies of the sensor and scale and assigns them only at the end, so an exception on the
// way leaves the channel unchanged. Without a serial the previous one stays.
void Simulator::configureSensor(const std::string &channelId, const BridgeSensorSettings &settings,
                                std::optional<std::uint32_t> sensorSerial)
{
    if (running)
        throw std::logic_error("请先停止采集");
    validateSensorSettings(settings);
    ChannelDescriptor *channel = findChannel(channelId);
    if (!channel || channel->inputKind != InputKind::Bridge)
        throw std::invalid_argument("请选择桥式通道");

    SensorProfile sensor = channel->sensor;
    sensor.nameplate = settings;
    sensor.valid = true;
    if (sensorSerial)
        sensor.serial = std::to_string(*sensorSerial);
    sensor.unit = nameplateUnit(settings.unitCode)->symbol;  // validated above
    // The simulated bridge is always wired for the ratiometric nameplate.
    const InputSettings wired{channel->settings.sampleRate, channel->settings.gain, true};
    ScaleModel scale = bridgeNameplateScale(wired, sensor);

    channel->sensor = std::move(sensor);
    // read() divides the simulated force by this gain, so the codes change with the nameplate
    // while the force they stand for does not.
    channel->scale = std::move(scale);
}

// The direction is ignored. The points of the resulting scale replace the saved ones, for
// recallCalibration() to return; no channel's scale is changed by this.
void Simulator::saveCalibration(const std::vector<CalibrationPoint> &points, std::uint8_t)
{
    if (running)
        throw std::logic_error("请先停止采集");
    ScaleModel model = loadingScale(points, "sim-user-calibration");
    savedCalibration = std::move(model.points);
}

std::vector<CalibrationPoint> Simulator::recallCalibration()
{
    return savedCalibration;
}

// Clearing the counters makes every channel begin at sample index 0, also when called while
// already running. The start time taken here is the zero point of all sample times.
void Simulator::start()
{
    sampleCounters.clear();
    startTime = now();
    running = true;
}

void Simulator::stop()
{
    running = false;
}

// Returns at most one block per channel, in list order. A channel with no new sample is left out,
// so the list can be empty even while running.
BlockList Simulator::read()
{
    BlockList blocks;
    if (!running)
        return blocks;
    // Sleeping before the clock is read keeps a caller that loops on read() from spinning, and
    // lets samples become due.
    pause();
    const auto sinceStart = std::chrono::duration_cast<std::chrono::nanoseconds>(now() - startTime);
    const double elapsed = static_cast<double>(sinceStart.count()) / 1e9;

    for (std::size_t position = 0; position < channelList.size(); ++position) {
        const ChannelDescriptor &channel = channelList[position];
        std::uint64_t &counter = sampleCounters[channel.id];
        const SampleRate rate = channel.settings.sampleRate;
        // The count is the total since start, not an increment per read, so truncation does not
        // add up. At 4800 Hz, 10.1 ms gives 48 samples due and 20.3 ms gives 97, so the second
        // read delivers 49.
        const std::uint64_t due = samplesDue(rate.hertz(), elapsed);
        if (counter >= due)
            continue;
        const std::size_t n = static_cast<std::size_t>(std::min(due - counter, kMaxBlockSamples));
        const std::uint64_t first = counter;
        // Time follows from the sample index, not from the clock, so waveforms continue without a
        // jump from one block to the next however irregular the reads are.
        auto secondsAt = [&](std::size_t j) { return rate.secondsAt(first + j); };

        auto block = std::make_shared<SampleBlock>();
        block->channelId = channel.id;
        block->firstIndex = first;
        block->sampleRate = rate;
        block->flags = kSampleSimulated;

        switch (channel.inputKind) {
        case InputKind::Voltage:
            // The voltage is loaded once per block, so a change made by setVoltage() appears as a
            // step at a block boundary.
            block->samples = std::vector<double>(n, voltages.at(channel.id).load());
            break;
        case InputKind::Engineering: {
            const MeasurementType type = channel.measurement ? channel.measurement->type : MeasurementType::Digital;
            if (type == MeasurementType::Digital) {
                // Square wave starting low: 2 Hz on DI1, 4 Hz on DI2.
                const double halfPeriodsPerSecond = channel.name == "DI1" ? 4.0 : 8.0;
                std::vector<std::int32_t> values(n);
                for (std::size_t j = 0; j < n; ++j) {
                    // The parity of the completed half periods is the level. On DI1, 0.3 s gives
                    // 1.2, floored to 1 and high; 0.6 s gives 2.4, floored to 2 and low.
                    const double halfPeriods = std::floor(secondsAt(j) * halfPeriodsPerSecond);
                    values[j] = static_cast<std::int32_t>(static_cast<std::uint64_t>(halfPeriods) % 2);
                }
                block->samples = std::move(values);
            } else {
                const EngineeringSignal *signal = engineeringSignal(type);
                const double offset = signal ? signal->offset : 0.0;
                const double amplitude = signal ? signal->amplitude : 0.0;
                std::vector<double> values(n);
                for (std::size_t j = 0; j < n; ++j)
                    values[j] = std::sin(2.0 * std::numbers::pi * secondsAt(j)) * amplitude + offset;
                block->samples = std::move(values);
            }
            break;
        }
        case InputKind::Iepe: {
            std::optional<VibrationSignal> vibration;
            {
                // The signal is copied under the lock and the samples are computed after it is
                // released. The setter is thus not held up by the loop, and one block does not mix
                // two signals.
                std::lock_guard lock(vibrationMutex);
                if (auto it = vibrationSignals.find(channel.id); it != vibrationSignals.end())
                    vibration = it->second;
            }
            // Shifts the default waveform by one radian per list position, so that the IEPE
            // channels differ from each other. A signal set through setIepeRms() has no such
            // shift.
            const double phase = static_cast<double>(position);
            std::vector<double> values(n);
            for (std::size_t j = 0; j < n; ++j) {
                const double t = secondsAt(j);
                // The square root of 2 turns RMS into the peak of a sine, so 1 V RMS swings to
                // about 1.414 V. The default sum of two sines stays within 0.8 V.
                values[j] = vibration ? vibration->rms * std::numbers::sqrt2 *
                                            std::sin(2.0 * std::numbers::pi * vibration->frequencyHz * t)
                                      : (6.0 * std::sin(65.0 * t + phase) + 2.0 * std::sin(173.0 * t)) / 10.0;
            }
            block->samples = std::move(values);
            break;
        }
        case InputKind::Bridge:
        // An input kind without a case of its own is also simulated as a force.
        default: {
            // A force between 21.8 and 48.2 in engineering units, whatever
            // scale the channel currently proposes.
            const double phase = 0.5 * static_cast<double>(position);
            const double gain = channel.scale.gain;
            std::vector<std::int32_t> values(n);
            for (std::size_t j = 0; j < n; ++j) {
                const double t = secondsAt(j);
                // Dividing by the gain reverses the scaling a consumer applies. A gain small
                // enough to overflow the code is dealt with in converterCode().
                values[j] = converterCode((12.0 * std::sin(1.3 * t + phase) + 35.0 + 1.2 * std::sin(14.0 * t)) / gain);
            }
            block->samples = std::move(values);
            break;
        }
        }

        // The counter is a reference into sampleCounters, so this moves the start of the channel's
        // next block.
        counter += n;
        blocks.push_back(std::move(block));
    }
    return blocks;
}

// May be called during acquisition. The channel must currently be a voltage input, and the value
// must be finite and within its range; both limits themselves are accepted.
void Simulator::setVoltage(const std::string &channelId, double volts)
{
    const ChannelDescriptor *channel = findChannel(channelId);
    if (!channel || channel->inputKind != InputKind::Voltage || !channel->voltageRange || !std::isfinite(volts) ||
        std::fabs(volts) > *channel->voltageRange)
        throw std::invalid_argument("Invalid simulated voltage");
    voltages.at(channel->id).exchange(volts);
}

// The six analog inputs report their stored voltage even while set to another type. Other channels
// have no entry and give nullopt.
std::optional<double> Simulator::voltage(const std::string &channelId) const
{
    auto it = voltages.find(channelId);
    if (it == voltages.end())
        return std::nullopt;
    return it->second.load();
}

void Simulator::setIepeRms(const std::string &channelId, double rms, double frequencyHz)
{
    const ChannelDescriptor *channel = findChannel(channelId);
    // The limit applies to the peak: a 10 V range allows about 7.07 V RMS and a 5 V range about
    // 3.53 V. The frequency must stay below half the sample rate, 6400 Hz at 12800 Hz, or the
    // samples would show an alias. The tests run left to right, so the channel and its range are
    // checked before they are dereferenced.
    const bool valid = channel && channel->inputKind == InputKind::Iepe && channel->voltageRange &&
                       std::isfinite(rms) && rms >= 0.0 && rms * std::numbers::sqrt2 <= *channel->voltageRange &&
                       std::isfinite(frequencyHz) && frequencyHz >= 1.0 &&
                       frequencyHz < channel->settings.sampleRate.hertz() / 2.0;
    if (!valid)
        throw std::invalid_argument("无效的模拟 IEPE 电压或参考频率");
    std::lock_guard lock(vibrationMutex);
    // An RMS of 0 is stored like any other value and gives a flat zero signal; it does not bring
    // back the default waveform.
    vibrationSignals[channel->id] = {rms, frequencyHz};
}

// Gives nullopt until a value has been set, although the channel then still delivers its default
// waveform.
std::optional<double> Simulator::iepeRms(const std::string &channelId) const
{
    std::lock_guard lock(vibrationMutex);
    auto it = vibrationSignals.find(channelId);
    if (it == vibrationSignals.end())
        return std::nullopt;
    return it->second.rms;
}

// start() and read() both take the time from here, so their difference is measured on one clock.
Simulator::Clock::time_point Simulator::now() const
{
    return Clock::now();
}

void Simulator::pause()
{
    // Resume with the remaining time when a signal interrupts the sleep.
    timespec request{0, kPauseNanoseconds};
    timespec remaining{};
    // clock_nanosleep returns the error number itself and does not set errno, hence the direct
    // comparison. Any other result, success included, ends the loop.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &remaining) == EINTR)
        request = remaining;
}

}  // namespace tamrel
