// Instrument sessions through the C interface, on the emulated instrument
// served on a pseudo-terminal: the port lock, calibrated values, faults
// during acquisition and recovery from them. Linked against the shared
// library and the emulator only.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "instrument.h"
#include "protocol/commands.h"
#include "pty_server.h"
#include "tamrel_daq.h"

namespace {

using namespace tamrel::emulator;
using namespace tamrel::rx7200;

// Owns an emulated instrument and the pseudo-terminal server in front of it. The tests reach
// around the C interface through instrument, to inject refusals and lost frames or to read the
// excitation and running state, and through server to hang up the line.
struct Served {
    explicit Served(Config config = {})
        : instrument(std::make_shared<Instrument>(std::move(config))), server(instrument)
    {
    }
    int32_t open(TamrelDaqHandle *h) const { return tamrel_daq_open(server.path().c_str(), h); }

    // Declared before server because members are constructed in this order and the server is built
    // from it.
    std::shared_ptr<Instrument> instrument;
    PtyServer server;
};

// Closes its handle on every way out of a test, including a failed ASSERT_*. Copying is deleted
// since two owners would close one handle twice. The tests declare it after Served, so it is
// destroyed, and the handle closed, before the server goes away.
struct Session {
    Session() = default;
    ~Session() { tamrel_daq_close(handle); }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    TamrelDaqHandle handle = nullptr;
};

// Reads until n samples arrived or a read fails; returns the failing status.
int32_t readSamples(TamrelDaqHandle h, std::size_t n, std::vector<TamrelDaqSample> &got)
{
    TamrelDaqSample buffer[256];
    // The 500 reads bound the loop even with n = SIZE_MAX, the value callers pass to read on until
    // a failure. Each batch is appended whole, so got can end up longer than n.
    for (int reads = 0; reads < 500 && got.size() < n; ++reads) {
        uint32_t count = 0;
        const int32_t status = tamrel_daq_read(h, buffer, 256, &count, 1000);
        if (status != TAMREL_DAQ_OK)
            return status;
        got.insert(got.end(), buffer, buffer + count);
    }
    return TAMREL_DAQ_OK;
}

TEST(InstrumentSession, ASecondOpenOfTheSamePortIsRefusedAsBusy)
{
    Served served;
    Session first;
    ASSERT_EQ(served.open(&first.handle), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    Session second;
    // A non-null value beforehand makes the later nullptr check prove that the refused open wrote
    // the handle. It also has to be null by the end because the destructor closes it.
    second.handle = reinterpret_cast<TamrelDaqHandle>(0x1);
    EXPECT_EQ(served.open(&second.handle), TAMREL_DAQ_ERR_BUSY) << tamrel_daq_last_error();
    EXPECT_EQ(second.handle, nullptr);
    EXPECT_NE(std::string(tamrel_daq_last_error()).find("占用"), std::string::npos);

    // The first session is untouched.
    ASSERT_EQ(tamrel_daq_start(first.handle), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    std::vector<TamrelDaqSample> got;
    EXPECT_EQ(readSamples(first.handle, 10, got), TAMREL_DAQ_OK);
}

TEST(InstrumentSession, AFailedHandshakeLeavesThePortFree)
{
    Served served;
    served.instrument->refuse(CMD_GET_VERSION, 4);
    TamrelDaqHandle h = nullptr;
    EXPECT_EQ(served.open(&h), TAMREL_DAQ_ERR_FAILED);
    EXPECT_STREQ(tamrel_daq_last_error(), "RX7200 拒绝命令 240，错误码 4");
    EXPECT_EQ(h, nullptr);

    // The same server is opened again: this succeeds only if the failed open gave up its port
    // lock.
    Session session;
    EXPECT_EQ(served.open(&session.handle), TAMREL_DAQ_OK) << tamrel_daq_last_error();
}

TEST(InstrumentSession, ValuesFollowTheElectricalOrTheRawNameplate)
{
    // A steady 300000 codes on the default sensor: 2 mV/V, 500 N, gain 32, 5 V excitation.
    Config steady;
    steady.dcCode = 300000;
    steady.amplitudeCode = 0;
    // Through the instrument's electrical table: codes +-8000000 span +-74.5 mV...
    const auto &p = steady.banks[1].points;
    double nanovolts = 0.0;
    // Finds the segment around 300000 and interpolates linearly. Table codes are 256 times the raw
    // ones, hence the division. A code that lies exactly on a shared point matches both segments,
    // and both give the same value.
    for (std::size_t i = 0; i + 1 < p.size(); ++i) {
        const double x0 = p[i].code / 256.0, x1 = p[i + 1].code / 256.0;
        if (300000 >= x0 && 300000 <= x1)
            nanovolts = p[i].nanovolts + (300000 - x0) * (p[i + 1].nanovolts - p[i].nanovolts) / (x1 - x0);
    }
    // Nanovolts become microvolts; 5 V times 2 mV/V is 10000 uV at the rated 500 N, so each
    // microvolt counts 0.05 N.
    const double electricalNewtons = nanovolts / 1000.0 * 500.0 / (5.0 * 1000.0 * 2.0);
    // ...and on firmware without electrical data, ratiometric from the raw code.
    Config noBanks = Config::firmware(0, 17, 10);
    noBanks.dcCode = 300000;
    noBanks.amplitudeCode = 0;
    // 300000 / 8388608 of full scale at gain 32 is about 1.1176 mV/V; divided by 2 mV/V and times
    // 500 N that gives about 279.4 N. The excitation cancels out, so it does not appear.
    const double ratiometricNewtons = 300000.0 * 1000.0 * 500.0 / (32.0 * 8388608.0 * 2.0);

    for (auto [config, expected] : {std::pair{steady, electricalNewtons}, std::pair{noBanks, ratiometricNewtons}}) {
        SCOPED_TRACE(expected);
        // A new instrument and session for each configuration, so the scale is chosen afresh at
        // open.
        Served served(config);
        Session session;
        ASSERT_EQ(served.open(&session.handle), TAMREL_DAQ_OK) << tamrel_daq_last_error();
        ASSERT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_OK) << tamrel_daq_last_error();
        std::vector<TamrelDaqSample> got;
        ASSERT_EQ(readSamples(session.handle, 100, got), TAMREL_DAQ_OK) << tamrel_daq_last_error();
        for (const TamrelDaqSample &s : got) {
            EXPECT_EQ(s.raw, 300000);
            EXPECT_NEAR(s.value, expected, 1e-4);  // the instrument reports whole nanovolts
            EXPECT_EQ(s.flags, 0u);
        }
    }
}

TEST(InstrumentSession, UnplugDuringAcquisitionIsReportedAfterTheSamplesAlreadyQueued)
{
    Served served;
    Session session;
    ASSERT_EQ(served.open(&session.handle), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    ASSERT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    std::vector<TamrelDaqSample> got;
    ASSERT_EQ(readSamples(session.handle, 100, got), TAMREL_DAQ_OK);
    served.server.hangUp();
    // SIZE_MAX cannot be reached, so this drains what was queued before the hang-up and then
    // returns the failing status.
    const int32_t status = readSamples(session.handle, SIZE_MAX, got);
    EXPECT_EQ(status, TAMREL_DAQ_ERR_FAILED);
    EXPECT_STREQ(tamrel_daq_last_error(), kHungUp);
    // The failed handle still answers get_info, which shows acquisition as ended without a call to
    // stop.
    TamrelDaqInfo info{};
    ASSERT_EQ(tamrel_daq_get_info(session.handle, &info), TAMREL_DAQ_OK);
    EXPECT_EQ(info.acquiring, 0);
    // Indices stayed continuous up to the end: nothing vanished in between.
    for (std::size_t k = 1; k < got.size(); ++k)
        EXPECT_EQ(got[k].flags & TAMREL_DAQ_SAMPLE_GAP, 0u);
}

TEST(InstrumentSession, AStreamFaultStopsTheInstrumentAndANewStartRecovers)
{
    Served served;
    Session session;
    ASSERT_EQ(served.open(&session.handle), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    ASSERT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    std::vector<TamrelDaqSample> got;
    ASSERT_EQ(readSamples(session.handle, 50, got), TAMREL_DAQ_OK);
    served.instrument->dropFrames(1);
    EXPECT_EQ(readSamples(session.handle, SIZE_MAX, got), TAMREL_DAQ_ERR_FAILED);
    EXPECT_NE(std::string(tamrel_daq_last_error()).find("RX7200 采样帧丢失 1 帧"), std::string::npos)
        << tamrel_daq_last_error();
    // The reader reported the failure first; stop waits for its stop of the
    // instrument, which switched excitation off too.
    EXPECT_EQ(tamrel_daq_stop(session.handle), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    EXPECT_FALSE(served.instrument->status().running);
    EXPECT_FALSE(served.instrument->status().excitationOn);

    ASSERT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    // Removes the old run's samples; they would count towards the 100 and let the read succeed
    // without enough new data.
    got.clear();
    EXPECT_EQ(readSamples(session.handle, 100, got), TAMREL_DAQ_OK) << tamrel_daq_last_error();
}

TEST(InstrumentSession, PreheatKeepsExcitationOnBetweenRuns)
{
    Served served;
    Session session;
    ASSERT_EQ(served.open(&session.handle), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    ASSERT_EQ(tamrel_daq_set_excitation_preheat(session.handle, 1), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    TamrelDaqInfo info{};
    ASSERT_EQ(tamrel_daq_get_info(session.handle, &info), TAMREL_DAQ_OK);
    EXPECT_EQ(info.preheat_enabled, 1);
    // Excitation comes on with the preheat call itself, before start.
    EXPECT_TRUE(served.instrument->status().excitationOn);
    ASSERT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    ASSERT_EQ(tamrel_daq_stop(session.handle), TAMREL_DAQ_OK);
    EXPECT_TRUE(served.instrument->status().excitationOn);
    EXPECT_FALSE(served.instrument->status().running);

    // Closing switches it off whatever the preheat choice.
    tamrel_daq_close(session.handle);
    // Keeps the destructor from closing the handle a second time.
    session.handle = nullptr;
    EXPECT_FALSE(served.instrument->status().excitationOn);
}

}  // namespace
