// Shared helpers of the simulator tests: a simulator on a hand-driven clock,
// a full-state snapshot for "refusal changes nothing" checks, and exact
// exception matching.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "sim/simulator.h"
#include "support/throws.h"

namespace tamrel::test {

using namespace std::chrono_literals;

// Time stands still unless the test advances it; each pause() (the 10 ms
// sleep of read()) moves it by pauseStep, zero by default.
class ManualClockSimulator : public Simulator {
public:
    // The base class is constructed first, so a now() call made inside Simulator's constructor
    // would not reach the override below.
    explicit ManualClockSimulator(SimulationScenario scenario, std::chrono::nanoseconds pauseStep = 0ns)
        : Simulator(scenario), step(pauseStep)
    {
    }

    // Moves time without counting as a pause, so pauses() reports only calls made through pause().
    void advance(std::chrono::nanoseconds by) { clock += by; }
    int pauses() const { return pauseCount; }

protected:
    Clock::time_point now() const override { return Clock::time_point{} + clock; }
    // Returns at once instead of sleeping. With a step of 10 ms, three calls move now() by 30 ms
    // and leave pauses() at 3.
    void pause() override
    {
        ++pauseCount;
        clock += step;
    }

private:
    std::chrono::nanoseconds clock = 1h;  // any epoch; only differences count
    std::chrono::nanoseconds step;
    int pauseCount = 0;
};

// Seventeen significant digits tell any two different finite doubles apart, so equal text means
// equal value. NaN prints as text too, and therefore matches itself in a snapshot, which it would
// not do under ==. The longest finite result has 24 characters, well inside the buffer.
inline std::string text(double v)
{
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17g", v);
    return buffer;
}

// The word keeps an absent value distinct from a stored 0.
inline std::string text(const std::optional<double> &v)
{
    return v ? text(*v) : "none";
}

// Every field of a descriptor, one line, so that EXPECT_EQ on two snapshots
// shows the channel and field that differ.
inline std::string describe(const ChannelDescriptor &c)
{
    std::ostringstream out;
    // Enumerations and small integers are cast to int throughout this function, so that they print
    // as numbers and not as characters.
    out << c.id << " name=" << c.name << " device=" << c.deviceId << "/" << c.deviceName
        << " converter=" << c.converterId << " clock=" << c.clockId << " kind=" << static_cast<int>(c.inputKind)
        << " rate=" << c.settings.sampleRate.numerator << "/" << c.settings.sampleRate.denominator
        << " gain=" << c.settings.gain << " wiring=" << c.settings.wiring << " rates=";
    for (const SampleRate &r : c.supportedRates)
        out << r.numerator << "/" << r.denominator << ",";
    out << " gains=";
    for (auto g : c.supportedGains)
        out << g << ",";
    const SensorProfile &s = c.sensor;
    out << " sensor=" << s.id << "|" << s.name << "|" << s.serial << "|" << s.unit << "|"
        << int(s.nameplate.unitCode) << "," << text(s.nameplate.sensitivityMvPerV) << "," << text(s.nameplate.range)
        << "," << s.nameplate.enabled << "|valid=" << s.valid << "|dir=" << int(s.direction);
    // Doubles go through text() because a stream's default six digits would hide small changes:
    // 0.00093132257 and 0.00093132261 would both print as 0.000931323.
    const ScaleModel &m = c.scale;
    out << " scale=" << m.source << "|" << text(m.gain) << "|" << text(m.offset) << "|valid=" << m.valid << "|pts=";
    for (const CalibrationPoint &p : m.points)
        out << text(p.input) << ":" << text(p.value) << ",";
    out << "|el=" << m.electricalInput << "|fs=" << text(m.fullScale) << "|ref=" << text(m.referenceFrequencyHz)
        << "|nom=" << text(m.nominalOffset);
    out << " derived=" << c.derived << " companion=" << c.voltageCompanion
        << " rateIndependent=" << c.electricalRateIndependent << " electrical=" << c.electricalCalibration.has_value()
        << " banks=" << c.electricalBanksValid << " selectable=" << c.measurementTypeSelectable
        << " range=" << text(c.voltageRange) << " ranges=";
    for (double r : c.supportedVoltageRanges)
        out << text(r) << ",";
    out << " excitation=" << text(c.excitationVolts) << " excitations=";
    for (double v : c.supportedExcitationVolts)
        out << text(v) << ",";
    out << " measurement=";
    // The supported types are written in stored order, so a reordered list counts as a change.
    if (c.measurement) {
        out << int(c.measurement->type) << "[";
        for (MeasurementType t : c.measurement->supportedTypes)
            out << int(t) << ",";
        out << "]";
    } else {
        out << "none";
    }
    return out.str();
}

// Everything a caller can observe of a simulator without reading samples.
inline std::vector<std::string> stateOf(Simulator &sim)
{
    // Gives two strings per channel and one for the saved table, so a failed comparison points at
    // the element that changed.
    std::vector<std::string> state;
    for (const ChannelDescriptor &c : sim.channels()) {
        state.push_back(describe(c));
        state.push_back(c.id + " voltage=" + text(sim.voltage(c.id)) + " iepeRms=" + text(sim.iepeRms(c.id)));
    }
    std::string saved = "saved=";
    for (const CalibrationPoint &p : sim.recallCalibration())
        saved += text(p.input) + ":" + text(p.value) + ",";
    state.push_back(saved);
    return state;
}

// Returns a copy, which later configure calls cannot alter, so tests can hold a before and an
// after. An unknown id records a non-fatal failure and yields a default descriptor, so the calling
// test keeps running.
inline ChannelDescriptor channelById(const Simulator &sim, std::string_view id)
{
    for (const ChannelDescriptor &c : sim.channels()) {
        if (c.id == id)
            return c;
    }
    ADD_FAILURE() << "no channel " << id;
    return {};
}

// Names the standard class to match exactly. std::invalid_argument and std::out_of_range both
// derive from std::logic_error, so an ordinary catch of the latter would accept all three.
enum class Error { InvalidArgument, Logic, OutOfRange };

// Expects exactly this exception class (not a subclass) and this text.
inline void expectError(const std::function<void()> &call, Error error, std::string_view message)
{
    switch (error) {
    case Error::InvalidArgument:
        EXPECT_TRUE(test::throwsExactly<std::invalid_argument>(call, message));
        break;
    case Error::Logic:
        EXPECT_TRUE(test::throwsExactly<std::logic_error>(call, message));
        break;
    case Error::OutOfRange:
        EXPECT_TRUE(test::throwsExactly<std::out_of_range>(call, message));
        break;
    }
}

// Expects the refusal and that the simulator's observable state is untouched.
inline void expectRefused(Simulator &sim, const std::function<void()> &call, Error error, std::string_view message)
{
    // Covers every channel, not just the one addressed, so a refused call that touched a neighbour
    // is noticed. The second comparison runs even if the exception was wrong, because the
    // expectations are non-fatal.
    const std::vector<std::string> before = stateOf(sim);
    expectError(call, error, message);
    EXPECT_EQ(stateOf(sim), before);
}

// Refers into the block, so the block must outlive the result. A block holding the other sample
// type makes std::get throw and the test fail.
inline const std::vector<std::int32_t> &ints(const SampleBlock &block)
{
    return std::get<std::vector<std::int32_t>>(block.samples);
}

inline const std::vector<double> &doubles(const SampleBlock &block)
{
    return std::get<std::vector<double>>(block.samples);
}

// Gives the first block of the channel, or null if there is none. The list keeps ownership, so the
// pointer must not be used after the block is released.
inline const SampleBlock *blockOf(const BlockList &blocks, std::string_view channelId)
{
    for (const auto &b : blocks) {
        if (b->channelId == channelId)
            return b.get();
    }
    return nullptr;
}

// The measurement profile an analog input should carry.
struct Profile {
    // The builders below fill this struct by position, so reordering the fields means changing
    // them as well.
    InputKind kind;
    std::string sensorId;
    std::string sensorName;
    std::string serial;
    std::string unit;
    std::string scaleSource;
    double scaleGain;
    // Empty for types without a selectable range, just as excitation is empty outside bridge mode.
    std::optional<double> voltageRange;
    std::vector<double> voltageRanges;
    std::optional<double> excitation;
    std::vector<double> excitations;
};

// Beyond the fields of the profile, this requires the state of a freshly installed type: no
// nameplate, no calibration points and no full scale. It therefore fails on a channel whose sensor
// was set with configureSensor.
inline void expectProfile(const ChannelDescriptor &c, const Profile &p)
{
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.inputKind, p.kind);
    EXPECT_EQ(c.sensor.id, p.sensorId);
    EXPECT_EQ(c.sensor.name, p.sensorName);
    EXPECT_EQ(c.sensor.serial, p.serial);
    EXPECT_EQ(c.sensor.unit, p.unit);
    EXPECT_EQ(c.sensor.nameplate.unitCode, 0);
    EXPECT_EQ(c.sensor.nameplate.sensitivityMvPerV, 0.0);
    EXPECT_EQ(c.sensor.nameplate.range, 0.0);
    EXPECT_FALSE(c.sensor.nameplate.enabled);
    EXPECT_FALSE(c.sensor.valid);
    EXPECT_EQ(c.sensor.direction, 0);
    EXPECT_EQ(c.scale.source, p.scaleSource);
    EXPECT_EQ(c.scale.gain, p.scaleGain);
    EXPECT_EQ(c.scale.offset, 0.0);
    // The scale is valid although the sensor is not: the default conversion works without a
    // nameplate.
    EXPECT_TRUE(c.scale.valid);
    EXPECT_TRUE(c.scale.points.empty());
    EXPECT_FALSE(c.scale.electricalInput);
    EXPECT_FALSE(c.scale.fullScale);
    EXPECT_FALSE(c.scale.referenceFrequencyHz);
    EXPECT_EQ(c.scale.nominalOffset, 0.0);
    EXPECT_EQ(c.voltageRange, p.voltageRange);
    EXPECT_EQ(c.supportedVoltageRanges, p.voltageRanges);
    EXPECT_EQ(c.excitationVolts, p.excitation);
    EXPECT_EQ(c.supportedExcitationVolts, p.excitations);
}

inline Profile iepeProfile(const std::string &id, double range = 10.0)
{
    return {InputKind::Iepe, id + "/signal/1", "三轴加速度传感器（模拟）", "DEMO-A001", "g(acc)", "sim-cal-a1-g",
            1.0197162129779282, range, {10.0, 5.0}, std::nullopt, {}};
}

// The serial is built from the short name and the sensor id from the full one, so "AI5" gives
// "DEMO-AI5" while the id begins with the channel path.
inline Profile bridgeProfile(const std::string &id, const std::string &name, double excitation = 5.0)
{
    return {InputKind::Bridge, id + "/signal/3", "测力传感器（模拟）", "DEMO-" + name, "N", "sim-cal-m1", 0.001,
            std::nullopt, {}, excitation, {10.0, 5.0}};
}

inline Profile voltageProfile(char axis, double range = 10.0)
{
    // Must be a std::string: adding a plain char to a string literal would move the pointer
    // instead of appending the letter.
    const std::string letter(1, axis);
    return {InputKind::Voltage, "sim-lvdt-" + letter, "LVDT 位移传感器（模拟）", "DEMO-LVDT-" + letter, "V",
            "sim-voltage-v1", 1.0, range, {10.0, 5.0}, std::nullopt, {}};
}

// The type number becomes the last part of the sensor id: ai(4) with 2 gives
// "sim-measurements/AI4/signal/2". These types have neither a voltage range nor an excitation.
inline Profile engineeringProfile(const std::string &id, const std::string &name, int type, const std::string &unit)
{
    return {InputKind::Engineering, id + "/signal/" + std::to_string(type), "模拟信号", "DEMO-" + name, unit,
            "sim-measurements-v1", 1.0, std::nullopt, {}, std::nullopt, {}};
}

inline const std::string kBridgeId = "sim-bridge/ch1";

// Channel ids are full paths; the bare "AI1" is treated as an unknown channel.
inline std::string ai(int n)
{
    return "sim-measurements/AI" + std::to_string(n);
}

inline std::string di(int n)
{
    return "sim-measurements/DI" + std::to_string(n);
}

}  // namespace tamrel::test
