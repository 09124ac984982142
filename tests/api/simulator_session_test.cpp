// The C interface end to end on the built-in simulator, linked against the
// shared library only.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tamrel_daq.h"

namespace {

// Owns one simulator handle for the length of a test. Opening is only an EXPECT, because a
// constructor cannot use the fatal ASSERT macros, so a test goes on after a failed open and
// reports further errors.
struct SimulatorSession {
    SimulatorSession() { EXPECT_EQ(tamrel_daq_open_simulator(&handle), TAMREL_DAQ_OK) << tamrel_daq_last_error(); }
    ~SimulatorSession() { tamrel_daq_close(handle); }
    // Two copies would hold the same handle and close it twice.
    SimulatorSession(const SimulatorSession &) = delete;
    SimulatorSession &operator=(const SimulatorSession &) = delete;

    // Asks the library again on each call, so a result kept from before a change does not follow
    // that change.
    TamrelDaqInfo info() const
    {
        TamrelDaqInfo out;
        EXPECT_EQ(tamrel_daq_get_info(handle, &out), TAMREL_DAQ_OK);
        return out;
    }
    TamrelDaqHandle handle = nullptr;
};

// Pins the defaults that the later tests start from: stopped, no tare, nameplate scaling and 4800
// Hz.
TEST(SimulatorSession, FreshSessionDescribesItself)
{
    SimulatorSession sim;
    const TamrelDaqInfo info = sim.info();
    EXPECT_STREQ(info.uri, "simulator://rx7200");
    EXPECT_STREQ(info.model, "RX7200-SIM");
    EXPECT_STREQ(info.vendor, "TAMREL");
    EXPECT_STREQ(info.serial_number, "SIM-0001");
    EXPECT_STREQ(info.unit, "N");
    EXPECT_EQ(info.firmware_major, 1);
    EXPECT_EQ(info.firmware_minor, 0);
    EXPECT_EQ(info.firmware_patch, 1);
    EXPECT_EQ(info.simulated, 1);
    EXPECT_EQ(info.acquiring, 0);
    EXPECT_EQ(info.teds_present, 0);
    EXPECT_EQ(info.portable_calibration_stored, 0);
    EXPECT_EQ(info.preheat_supported, 0);
    EXPECT_EQ(info.scaling_mode, TAMREL_DAQ_SCALING_NAMEPLATE);
    EXPECT_EQ(info.input_gain, 32);
    EXPECT_EQ(info.sample_rate_hz, 4800.0);
    EXPECT_EQ(info.tare_offset, 0.0);
}

TEST(SimulatorSession, OpenAndCloseArguments)
{
    EXPECT_EQ(tamrel_daq_open_simulator(nullptr), TAMREL_DAQ_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(tamrel_daq_last_error(), "out_handle must not be NULL");
    tamrel_daq_close(nullptr);  // no effect, last error untouched
    EXPECT_STREQ(tamrel_daq_last_error(), "out_handle must not be NULL");
}

TEST(SimulatorSession, ScalingModes)
{
    SimulatorSession sim;
    ASSERT_EQ(tamrel_daq_set_scaling_mode(sim.handle, TAMREL_DAQ_SCALING_RAW), TAMREL_DAQ_OK);
    EXPECT_STREQ(sim.info().unit, "count");
    // AUTO is a request, not a resulting mode: with this simulator it resolves to NAMEPLATE, which
    // is what the read-back below finds. The tare of 2.0 is set after it, so that the refused
    // PORTABLE request can be shown to leave both mode and offset alone.
    ASSERT_EQ(tamrel_daq_set_scaling_mode(sim.handle, TAMREL_DAQ_SCALING_AUTO), TAMREL_DAQ_OK);
    ASSERT_EQ(tamrel_daq_set_tare_offset(sim.handle, 2.0), TAMREL_DAQ_OK);

    EXPECT_EQ(tamrel_daq_set_scaling_mode(sim.handle, TAMREL_DAQ_SCALING_PORTABLE), TAMREL_DAQ_ERR_INVALID_STATE);
    EXPECT_STREQ(tamrel_daq_last_error(), "Device firmware does not support portable multi-point calibration");
    TamrelDaqScalingMode mode = 0;
    ASSERT_EQ(tamrel_daq_get_scaling_mode(sim.handle, &mode), TAMREL_DAQ_OK);
    EXPECT_EQ(mode, TAMREL_DAQ_SCALING_NAMEPLATE);
    EXPECT_EQ(sim.info().tare_offset, 2.0);
    // The failed request was not kept: refreshing by a rate change stays on the nameplate.
    ASSERT_EQ(tamrel_daq_set_sample_rate(sim.handle, 1200.0), TAMREL_DAQ_OK);
    EXPECT_EQ(sim.info().scaling_mode, TAMREL_DAQ_SCALING_NAMEPLATE);
}

TEST(SimulatorSession, AcquiresScaledTimeStampedSamples)
{
    SimulatorSession sim;
    ASSERT_EQ(tamrel_daq_start(sim.handle), TAMREL_DAQ_OK);
    EXPECT_EQ(sim.info().acquiring, 1);
    std::vector<TamrelDaqSample> samples;
    // One read returns at most 64 samples, so reaching 100 takes at least two, and the checks
    // below also cover the seam between batches. The ASSERT on count keeps an empty but successful
    // read from looping forever.
    while (samples.size() < 100) {
        TamrelDaqSample buffer[64];
        uint32_t count = 0;
        ASSERT_EQ(tamrel_daq_read(sim.handle, buffer, 64, &count, 5000), TAMREL_DAQ_OK) << tamrel_daq_last_error();
        ASSERT_GT(count, 0u);
        samples.insert(samples.end(), buffer, buffer + count);
    }
    EXPECT_EQ(samples[0].time_s, 0.0);
    // At 0.001 N per count, 35000 is 35 N, the middle of the 21.8 to 48.2 band checked below.
    EXPECT_EQ(samples[0].raw, 35000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Compares the whole flag word, so any extra bit, such as an alarm, fails the test as
        // well.
        EXPECT_EQ(samples[i].flags, uint32_t{TAMREL_DAQ_SAMPLE_SIMULATED});
        EXPECT_GE(samples[i].value, 21.8);
        EXPECT_LE(samples[i].value, 48.2);
        // Time follows from the sample index, not from when the read happened: sample 48 must be
        // at 0.01 s. A lost or repeated sample would shift all the later ones.
        EXPECT_DOUBLE_EQ(samples[i].time_s, static_cast<double>(i) / 4800.0);
        EXPECT_NEAR(samples[i].value, samples[i].raw * 0.001, 1e-9);
    }
    ASSERT_EQ(tamrel_daq_stop(sim.handle), TAMREL_DAQ_OK);
    EXPECT_EQ(sim.info().acquiring, 0);
    TamrelDaqStats stats{};
    ASSERT_EQ(tamrel_daq_get_stats(sim.handle, &stats), TAMREL_DAQ_OK);
    EXPECT_EQ(stats.samples_dropped, 0u);
    EXPECT_EQ(stats.samples_invalid, 0u);
    // Not an equality, since acquisition runs on between the last read and the stop, and the total
    // may include samples that were never read.
    EXPECT_GE(stats.samples_total, samples.size());
}

TEST(SimulatorSession, TareFromLiveData)
{
    SimulatorSession sim;
    ASSERT_EQ(tamrel_daq_start(sim.handle), TAMREL_DAQ_OK);
    double offset = 0.0;
    // A duration of 0 takes the newest valid sample instead of averaging, so the offset must lie
    // in the same band as single samples. Acquisition has to be running first, or the tare is
    // refused.
    ASSERT_EQ(tamrel_daq_tare(sim.handle, &offset, 0.0), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    EXPECT_GE(offset, 21.8);
    EXPECT_LE(offset, 48.2);
    EXPECT_EQ(sim.info().tare_offset, offset);
}

TEST(SimulatorSession, SensorRatesPreheatAndTeds)
{
    SimulatorSession sim;
    // There is room for more rates than the four expected, so the count comes from the library and
    // not from the size of the array.
    double rates[8] = {};
    uint32_t count = 0;
    ASSERT_EQ(tamrel_daq_get_supported_rates(sim.handle, rates, 8, &count), TAMREL_DAQ_OK);
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(rates[0], 600.0);
    EXPECT_EQ(rates[3], 4800.0);

    // The initialisers are positional: 1234 is read back as sensor_serial and 500.0 as range, so
    // reordering the struct's fields would break this line.
    const TamrelDaqSensorConfig nameplate{1, 4, 0, 0, 1234, 2.0, 500.0};
    ASSERT_EQ(tamrel_daq_set_sensor(sim.handle, &nameplate), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    TamrelDaqSensorConfig sensor{};
    ASSERT_EQ(tamrel_daq_get_sensor(sim.handle, &sensor), TAMREL_DAQ_OK);
    EXPECT_EQ(sensor.configured, 1);
    EXPECT_EQ(sensor.sensor_serial, 1234u);
    EXPECT_EQ(sensor.range, 500.0);
    EXPECT_STREQ(sim.info().unit, "N");

    ASSERT_EQ(tamrel_daq_set_excitation_preheat(sim.handle, 1), TAMREL_DAQ_OK);
    // Starts at a value that is neither 0 nor 1, which proves that the call wrote the result.
    // Switching preheat on is accepted, yet it reads back as 0, in line with preheat_supported
    // being 0.
    int enabled = 5;
    ASSERT_EQ(tamrel_daq_get_excitation_preheat(sim.handle, &enabled), TAMREL_DAQ_OK);
    EXPECT_EQ(enabled, 0);

    TamrelDaqTeds teds;
    // Finding no TEDS is not a failed call: the status is OK and the absence is reported in the
    // struct. Only applying the missing data is an error.
    ASSERT_EQ(tamrel_daq_read_teds(sim.handle, &teds), TAMREL_DAQ_OK);
    EXPECT_EQ(teds.present, 0);
    EXPECT_EQ(teds.error_code, 2);
    EXPECT_EQ(teds.bridge_type, 0xFF);
    EXPECT_EQ(tamrel_daq_apply_teds(sim.handle), TAMREL_DAQ_ERR_UNSUPPORTED);
}

}  // namespace
