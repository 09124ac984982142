// The C interface on both data sources: the built-in simulator, and the
// emulated instrument served on a pseudo-terminal and opened by its path
// through tamrel_daq_open. What any data source must do is checked once
// here, on both, so that a difference between them shows up. Linked against
// the shared library and the emulator only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "instrument.h"
#include "pty_server.h"
#include "protocol/commands.h"
#include "tamrel_daq.h"

namespace {

using tamrel::emulator::Instrument;
using tamrel::emulator::PtyServer;

// The two sources each test runs on. The value decides which open call the fixture makes, and
// simulated() turns it into the few expectations that differ between them, such as model, flags
// and preheat.
enum class Backend { Simulator, Instrument };

// Becomes the suffix of the test's name, so each value needs its own text, and gtest accepts only
// letters, digits and underscores there.
std::string backendName(const ::testing::TestParamInfo<Backend> &info)
{
    return info.param == Backend::Simulator ? "Simulator" : "EmulatedInstrument";
}

// Gathers batches until at least n samples are held. The last batch is kept whole, so the result
// can be longer than n: asking for 960 takes two reads or more of up to 512 and may return 1024.
// After a failed read, or when the reads run out, it is shorter than n, so callers check its size.
std::vector<TamrelDaqSample> readAtLeast(TamrelDaqHandle h, std::size_t n)
{
    std::vector<TamrelDaqSample> got;
    TamrelDaqSample buffer[512];
    // The cap of 200 reads keeps a source that answers successfully with empty batches from
    // holding the test forever.
    for (int reads = 0; reads < 200 && got.size() < n; ++reads) {
        uint32_t count = 0;
        const int32_t status = tamrel_daq_read(h, buffer, 512, &count, 1000);
        // EXPECT rather than ASSERT, because gtest's fatal assertions work only in functions that
        // return void; the break below ends the loop instead.
        EXPECT_EQ(status, TAMREL_DAQ_OK) << tamrel_daq_last_error();
        if (status != TAMREL_DAQ_OK)
            break;
        got.insert(got.end(), buffer, buffer + count);
    }
    return got;
}

class Backends : public ::testing::TestWithParam<Backend> {
protected:
    // The server has to exist before open() runs, since open() takes the device path from it. The
    // fatal assertion keeps the test body from running without a session.
    void SetUp() override
    {
        if (GetParam() == Backend::Instrument) {
            instrument = std::make_shared<Instrument>();
            server = std::make_unique<PtyServer>(instrument);
        }
        ASSERT_EQ(open(), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    }
    // Chooses by whether an emulated instrument was created and stores the new handle in h. A test
    // may call it again to reopen the same source, but must close the old handle first, because h
    // is overwritten.
    int32_t open()
    {
        return instrument ? tamrel_daq_open(server->path().c_str(), &h) : tamrel_daq_open_simulator(&h);
    }
    // Runs before the fixture's members are destroyed, so the session closes while the emulated
    // instrument is still being served.
    void TearDown() override { tamrel_daq_close(h); }

    // Asks the library anew at each call, so a test sees the state after its latest step. The
    // record starts zeroed, because a failed query is only noted here and the record is returned
    // all the same.
    TamrelDaqInfo info() const
    {
        TamrelDaqInfo out{};
        EXPECT_EQ(tamrel_daq_get_info(h, &out), TAMREL_DAQ_OK);
        return out;
    }
    bool simulated() const { return GetParam() == Backend::Simulator; }

    // Empty for the simulator. Tests use that to skip checks on the device side, which are
    // possible only where the emulator's own state can be inspected.
    std::shared_ptr<Instrument> instrument;
    std::unique_ptr<PtyServer> server;
    // A test that closes the session itself must reset this, or TearDown would close the same
    // handle a second time.
    TamrelDaqHandle h = nullptr;
};

// Looks at a session straight after opening, so the rate, gain, unit and scaling mode here are the
// ones a caller meets before configuring anything.
TEST_P(Backends, DescribeThemselves)
{
    const TamrelDaqInfo i = info();
    EXPECT_STREQ(i.uri, simulated() ? "simulator://rx7200" : server->path().c_str());
    EXPECT_STREQ(i.model, simulated() ? "RX7200-SIM" : "RX7200");
    EXPECT_STREQ(i.vendor, "TAMREL");
    EXPECT_STREQ(i.serial_number, simulated() ? "SIM-0001" : "EMU-0001");
    EXPECT_EQ(i.simulated, simulated() ? 1 : 0);
    EXPECT_EQ(i.firmware_major, 1);
    EXPECT_EQ(i.firmware_minor, 0);
    EXPECT_STREQ(i.unit, "N");
    EXPECT_EQ(i.scaling_mode, TAMREL_DAQ_SCALING_NAMEPLATE);
    EXPECT_EQ(i.input_gain, 32);
    EXPECT_EQ(i.sample_rate_hz, 4800.0);
    EXPECT_EQ(i.acquiring, 0);
    EXPECT_EQ(i.preheat_supported, simulated() ? 0 : 1);
}

TEST_P(Backends, RatesAreChosenFromWhatTheSourceOffers)
{
    double rates[32];
    uint32_t count = 0;
    ASSERT_EQ(tamrel_daq_get_supported_rates(h, rates, 32, &count), TAMREL_DAQ_OK);
    ASSERT_GE(count, 2u);
    const std::vector<double> offered(rates, rates + count);
    // 1200 Hz has to be on offer from both sources, because the rest of this test and the refusal
    // in AcquireReadAndStop use it.
    EXPECT_NE(std::find(offered.begin(), offered.end(), 1200.0), offered.end());

    ASSERT_EQ(tamrel_daq_set_sample_rate(h, 1200.0), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    double rate = 0.0;
    ASSERT_EQ(tamrel_daq_get_sample_rate(h, &rate), TAMREL_DAQ_OK);
    EXPECT_EQ(rate, 1200.0);
    EXPECT_EQ(info().sample_rate_hz, 1200.0);
    // 1000 Hz is a sensible number that is refused, not rounded to a neighbouring rate, and the
    // 1200 Hz set before it stays in force.
    EXPECT_EQ(tamrel_daq_set_sample_rate(h, 1000.0), TAMREL_DAQ_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(info().sample_rate_hz, 1200.0);
    // Checks that the rate reached the device and not just the session: 1200 Hz is 1,200,000 in
    // the emulator's millihertz.
    if (instrument) {
        EXPECT_EQ(instrument->status().rateMilliHz, 1200000u);
    }
}

TEST_P(Backends, SensorNameplateRoundTripsAndARefusalChangesNothing)
{
    TamrelDaqSensorConfig config{};
    config.configured = 1;
    config.unit_code = 4;  // N
    config.sensitivity_mv_per_v = 2.5;
    config.range = 1000.0;
    ASSERT_EQ(tamrel_daq_set_sensor(h, &config), TAMREL_DAQ_OK) << tamrel_daq_last_error();

    // Differs from the accepted record only in its sensitivity, so the refusal can have no other
    // cause, and the values read back afterwards must be those of the first call.
    TamrelDaqSensorConfig bad = config;
    bad.sensitivity_mv_per_v = -1e9;
    EXPECT_EQ(tamrel_daq_set_sensor(h, &bad), TAMREL_DAQ_ERR_INVALID_ARGUMENT);

    TamrelDaqSensorConfig got{};
    ASSERT_EQ(tamrel_daq_get_sensor(h, &got), TAMREL_DAQ_OK);
    EXPECT_EQ(got.configured, 1);
    EXPECT_EQ(got.unit_code, 4);
    EXPECT_EQ(got.sensitivity_mv_per_v, 2.5);
    EXPECT_EQ(got.range, 1000.0);
    EXPECT_STREQ(info().unit, "N");
}

// Walks one session through a whole run: start, read, stop, drain, start again. The order matters,
// as the drain needs samples queued before the stop and the restart needs a stopped session.
TEST_P(Backends, AcquireReadAndStop)
{
    ASSERT_EQ(tamrel_daq_start(h), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    EXPECT_EQ(info().acquiring, 1);
    EXPECT_EQ(tamrel_daq_set_sample_rate(h, 1200.0), TAMREL_DAQ_ERR_INVALID_STATE);

    // At the default 4800 Hz, 960 samples are 0.2 s of signal.
    const std::vector<TamrelDaqSample> got = readAtLeast(h, 960);
    ASSERT_GE(got.size(), 960u);
    for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_TRUE(std::isfinite(got[k].value));
        EXPECT_EQ(got[k].flags, simulated() ? 0x04u : 0u);
        if (k > 0) {
            EXPECT_GT(got[k].time_s, got[k - 1].time_s);
        }
    }
    EXPECT_GE(got.front().time_s, 0.0);
    // Shows that time counts from near the start of the run and not from some distant epoch.
    EXPECT_LT(got.back().time_s, 10.0);

    TamrelDaqStats stats{};
    ASSERT_EQ(tamrel_daq_get_stats(h, &stats), TAMREL_DAQ_OK);
    // At least, not exactly: acquisition is still running, so more samples may have arrived since
    // the last read.
    EXPECT_GE(stats.samples_total, got.size());
    EXPECT_EQ(stats.samples_dropped, 0u);
    EXPECT_EQ(stats.samples_invalid, 0u);

    ASSERT_EQ(tamrel_daq_stop(h), TAMREL_DAQ_OK);
    EXPECT_EQ(info().acquiring, 0);
    // What was queued before the stop is still delivered, then the state says stopped.
    TamrelDaqSample buffer[512];
    uint32_t count = 0;
    int32_t status = TAMREL_DAQ_OK;
    // Reads without waiting until the first status other than OK. The bound leaves room for 1000
    // batches of 512, or 512,000 samples, and ends the loop if the stopped state is never
    // reported.
    for (int reads = 0; reads < 1000 && status == TAMREL_DAQ_OK; ++reads)
        status = tamrel_daq_read(h, buffer, 512, &count, 0);
    EXPECT_EQ(status, TAMREL_DAQ_ERR_INVALID_STATE);
    if (instrument) {
        EXPECT_FALSE(instrument->status().running);
        EXPECT_FALSE(instrument->status().excitationOn);
    }

    // A second run starts afresh.
    ASSERT_EQ(tamrel_daq_start(h), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    const std::vector<TamrelDaqSample> again = readAtLeast(h, 10);
    ASSERT_FALSE(again.empty());
    EXPECT_LT(again.front().time_s, 1.0);
}

TEST_P(Backends, TareCapturesAnOffsetThatLaterReadingsCarry)
{
    ASSERT_EQ(tamrel_daq_start(h), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    double offset = 0.0;
    ASSERT_EQ(tamrel_daq_tare(h, &offset, 0.05), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    EXPECT_TRUE(std::isfinite(offset));
    // A zero offset would also make the 20 % bound below zero, which no reading could be under.
    // With an offset of 10, the first reading afterwards must lie within 2 of zero.
    EXPECT_NE(offset, 0.0);
    EXPECT_EQ(info().tare_offset, offset);
    const std::vector<TamrelDaqSample> after = readAtLeast(h, 100);
    ASSERT_FALSE(after.empty());
    // The signals drift slowly: right after a tare, readings sit near zero.
    EXPECT_LT(std::fabs(after.front().value), std::fabs(offset) * 0.2);

    ASSERT_EQ(tamrel_daq_clear_tare(h), TAMREL_DAQ_OK);
    EXPECT_EQ(info().tare_offset, 0.0);
}

// Closes without stopping first, so the close itself has to end the run and switch the excitation
// off on the device.
TEST_P(Backends, CloseWhileAcquiringReleasesEverything)
{
    ASSERT_EQ(tamrel_daq_start(h), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    readAtLeast(h, 10);
    tamrel_daq_close(h);
    h = nullptr;
    if (instrument) {
        EXPECT_FALSE(instrument->status().running);
        EXPECT_FALSE(instrument->status().excitationOn);
    }
    // The same source opens again: nothing was left locked or running.
    ASSERT_EQ(open(), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    EXPECT_EQ(info().acquiring, 0);
}

INSTANTIATE_TEST_SUITE_P(BothSources, Backends, ::testing::Values(Backend::Simulator, Backend::Instrument),
                         backendName);

}  // namespace
