// Scale selection on instrument-like sessions: nameplate, the stored portable
// calibration with every check that can refuse it, and the commit rule. The
// portable checks need channel descriptors only a scripted source lets a test
// shape; the commit rule runs on every data source.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/session_fixture.h"

using namespace tamrel;
using namespace tamrel::testing;

namespace {

// A primary channel and its voltage companion that satisfy every condition a
// stored portable calibration is checked against, and a matching record.
struct PortableSetup {
    ChannelDescriptor primary = bridgeChannel();
    ChannelDescriptor companion = bridgeChannel("test/ch1/voltage");
    PortableLoadingCalibration record;

    PortableSetup()
    {
        primary.sensor.valid = true;
        primary.sensor.serial = "123";
        // Unit code 4 is N, at 2 mV/V for a range of 500. The record below repeats these values,
        // since a difference in unit, sensitivity or range is a reason to refuse it.
        primary.sensor.nameplate = {4, 2.0, 500.0, true};
        companion.voltageCompanion = true;
        companion.derived = true;
        companion.electricalRateIndependent = true;
        companion.electricalBanksValid = true;
        companion.electricalCalibration =
            ElectricalCalibration{7, 1, 4800000, 32, false, {{-4000000, -100000}, {4000000, 100000}}};
        // The table id 7 appears three times: here after the slash, in electricalCalibration and
        // in the record. Changing it to 8 in either of the first two is refused.
        companion.scale.source = "firmware-electrical-v1/7";
        // Microvolts to newtons: 500 N over 100000 uV is 0.005 N per uV. Two points are the fewest
        // a table may have.
        record.points = {{0.0, 0.0}, {100000.0, 500.0}};
        record.nameplate = {4, 2.0, 500.0, true};
        record.sensorSerial = "123";
        record.label = "bench-a";
        record.electricalTableId = 7;
        record.gain = 32;
        record.loadDirection = 1;
        record.sensorDirection = 0;
        record.wiring = 1;
        // AUTO takes a portable table only with this set; with 0 it falls to the nameplate.
        record.conditionsChecked = 1;
    }
};

// Returns the status of asking for the portable mode on a new session built from setup. That
// session is gone when the caller reads tamrel_daq_last_error(), which still works because the
// text is kept per thread and closing leaves it alone.
int32_t requestPortable(PortableSetup &setup, bool supported = true)
{
    ScriptedSession session({setup.primary, setup.companion});
    session.source->setPortable(supported, setup.record);
    return tamrel_daq_set_scaling_mode(session.handle, TAMREL_DAQ_SCALING_PORTABLE);
}

TEST(PortableScale, EachCheckRefusesWithItsReason)
{
    // spoil breaks one part of a setup that is otherwise accepted, so message can be pinned to the
    // check concerned. supported is false only where the source should deny the feature as a
    // whole.
    struct Case {
        const char *message;
        std::function<void(PortableSetup &)> spoil;
        bool supported = true;
    };
    const char *kTable = "No valid portable multi-point calibration table is stored on this RX7200";
    const char *kCompanion = "Portable calibration requires valid dual-bank electrical calibration matching current gain";
    const char *kConditions = "Stored portable calibration does not match current sensor serial, direction, gain, or wiring";
    // Where a case breaks more than one rule, the message also fixes the order of the checks.
    // Twelve points at zero are duplicates too, but the count is reported; unit code 51 also
    // differs from the channel's 4, but the unknown code is reported first. The count limits show
    // in two tests: 1 and 12 points are refused here, 2 and 11 pass in the next one.
    const Case cases[] = {
        {"Device firmware does not support portable multi-point calibration", [](PortableSetup &) {}, false},
        {kTable, [](PortableSetup &s) { s.record.points.resize(1); }},
        {kTable, [](PortableSetup &s) { s.record.points.assign(12, {0.0, 0.0}); }},
        {kCompanion, [](PortableSetup &s) { s.companion.id = "test/ch2/voltage"; }},
        {kCompanion, [](PortableSetup &s) { s.companion.electricalRateIndependent = false; }},
        {kCompanion, [](PortableSetup &s) { s.companion.electricalBanksValid = false; }},
        {kCompanion, [](PortableSetup &s) { s.companion.electricalCalibration->gain = 16; }},
        {kCompanion, [](PortableSetup &s) { s.companion.settings.sampleRate = {600, 1}; }},
        {"Stored portable calibration has an unrecognized engineering unit code",
         [](PortableSetup &s) { s.record.nameplate.unitCode = 51; }},
        {"Stored portable calibration does not match the device's current electrical calibration table",
         [](PortableSetup &s) { s.companion.scale.source = "firmware-electrical-v1/8"; }},
        {"Stored portable calibration does not match the device's current electrical calibration table",
         [](PortableSetup &s) { s.companion.electricalCalibration->tableId = 8; }},
        {kConditions, [](PortableSetup &s) { s.record.sensorSerial = "124"; }},
        {kConditions, [](PortableSetup &s) { s.record.wiring = 0; }},
        {kConditions, [](PortableSetup &s) { s.record.sensorDirection = 1; }},
        {"Stored portable calibration does not match current nameplate unit, sensitivity, or range",
         [](PortableSetup &s) { s.record.nameplate.range = 400.0; }},
        {"Stored portable calibration points are invalid: 加载点的原始码或载荷重复，无法建立标定曲线",
         [](PortableSetup &s) { s.record.points = {{0.0, 0.0}, {0.0, 5.0}}; }},
    };
    for (const Case &c : cases) {
        PortableSetup setup;
        c.spoil(setup);
        EXPECT_EQ(requestPortable(setup, c.supported), TAMREL_DAQ_ERR_INVALID_STATE) << c.message;
        EXPECT_STREQ(tamrel_daq_last_error(), c.message);
    }
}

TEST(PortableScale, AcceptedTablesScaleTheElectricalValue)
{
    struct Case {
        const char *what;
        std::function<void(PortableSetup &)> change;
    };
    const Case cases[] = {
        {"as recorded", [](PortableSetup &) {}},
        {"a multipoint label ignores a different nameplate",
         [](PortableSetup &s) {
             // Under this label the record is not compared with the channel's nameplate: the range
             // of 400 differs from the channel's 500 and would be refused under bench-a.
             s.record.label = "multipoint/2024";
             s.record.nameplate.range = 400.0;
         }},
        {"eleven points pass the count check",
         [](PortableSetup &s) {
             s.record.points.clear();
             for (int i = 0; i < 11; ++i)
                 s.record.points.push_back({i * 10000.0, i * 50.0});
         }},
    };
    for (const Case &c : cases) {
        PortableSetup setup;
        c.change(setup);
        ScriptedSession session({setup.primary, setup.companion});
        session.source->setPortable(true, setup.record);
        ASSERT_EQ(tamrel_daq_set_scaling_mode(session.handle, TAMREL_DAQ_SCALING_PORTABLE), TAMREL_DAQ_OK)
            << c.what << ": " << tamrel_daq_last_error();
        TamrelDaqInfo info;
        ASSERT_EQ(tamrel_daq_get_info(session.handle, &info), TAMREL_DAQ_OK);
        // The active mode is read back because a request may be granted with another one, as
        // NAMEPLATE on a channel without a nameplate gives RAW.
        EXPECT_EQ(info.scaling_mode, TAMREL_DAQ_SCALING_PORTABLE) << c.what;
        EXPECT_STREQ(info.unit, "N") << c.what;
    }

    // The scale reads the companion's nanovolts as microvolts: 50000 uV is 250 N.
    PortableSetup setup;
    ScriptedSession session({setup.primary, setup.companion});
    session.source->setPortable(true, setup.record);
    ASSERT_EQ(tamrel_daq_set_scaling_mode(session.handle, TAMREL_DAQ_SCALING_PORTABLE), TAMREL_DAQ_OK);
    ASSERT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_OK);
    auto companion = std::make_shared<SampleBlock>();
    companion->channelId = "test/ch1/voltage";
    companion->sampleRate = {4800, 1};
    // Set on the companion only; the sample read below must still carry it.
    companion->flags = TAMREL_DAQ_SAMPLE_OUT_OF_RANGE;  // extrapolated by the instrument
    // Nanovolts: 50000000 / 1000 is 50000 uV, and times 0.005 N per uV gives 250 N. The code
    // 2000000 of the primary block plays no part in the value and comes back as raw.
    companion->samples = std::vector<double>{50000000.0};
    auto block = std::make_shared<SampleBlock>();
    block->channelId = "test/ch1";
    block->sampleRate = {4800, 1};
    block->samples = std::vector<int32_t>{2000000};
    block->companion = companion;
    session.source->push(block);
    // The read below does not wait (time-out 0), so the block has to be through the reader before
    // it.
    ASSERT_TRUE(session.source->waitUntilConsumed());
    TamrelDaqSample sample;
    uint32_t count = 0;
    ASSERT_EQ(tamrel_daq_read(session.handle, &sample, 1, &count, 0), TAMREL_DAQ_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_DOUBLE_EQ(sample.value, 250.0);
    EXPECT_EQ(sample.raw, 2000000);
    EXPECT_EQ(sample.flags, uint32_t{TAMREL_DAQ_SAMPLE_OUT_OF_RANGE});
}

TEST(ScaleChoice, AutomaticModeOnAnInstrument)
{
    {
        // A condition-checked portable table wins over the nameplate.
        PortableSetup setup;
        ScriptedSession session({setup.primary, setup.companion});
        session.source->setPortable(true, setup.record);
        ASSERT_EQ(tamrel_daq_set_scaling_mode(session.handle, TAMREL_DAQ_SCALING_AUTO), TAMREL_DAQ_OK);
        TamrelDaqScalingMode mode = 0;
        ASSERT_EQ(tamrel_daq_get_scaling_mode(session.handle, &mode), TAMREL_DAQ_OK);
        EXPECT_EQ(mode, TAMREL_DAQ_SCALING_PORTABLE);
    }
    {
        // Without the condition check, or when the table does not fit, the
        // nameplate is used and the reason is dropped.
        PortableSetup setup;
        // Nothing else in the record is changed, so the flag alone keeps AUTO away from it.
        setup.record.conditionsChecked = 0;
        ScriptedSession unchecked({setup.primary, setup.companion});
        unchecked.source->setPortable(true, setup.record);
        ASSERT_EQ(tamrel_daq_set_scaling_mode(unchecked.handle, TAMREL_DAQ_SCALING_AUTO), TAMREL_DAQ_OK);
        // AUTO treats a table it cannot use as a normal outcome: the call returns OK and leaves no
        // text behind.
        EXPECT_STREQ(tamrel_daq_last_error(), "");
        TamrelDaqScalingMode mode = 0;
        ASSERT_EQ(tamrel_daq_get_scaling_mode(unchecked.handle, &mode), TAMREL_DAQ_OK);
        EXPECT_EQ(mode, TAMREL_DAQ_SCALING_NAMEPLATE);
    }
    {
        // No usable nameplate: raw.
        ScriptedSession bare;
        // The call succeeds although the mode cannot be had; the session falls back to raw counts,
        // and get_info tells the caller. A PORTABLE request that cannot be met is refused instead.
        ASSERT_EQ(tamrel_daq_set_scaling_mode(bare.handle, TAMREL_DAQ_SCALING_NAMEPLATE), TAMREL_DAQ_OK);
        TamrelDaqInfo info;
        ASSERT_EQ(tamrel_daq_get_info(bare.handle, &info), TAMREL_DAQ_OK);
        EXPECT_EQ(info.scaling_mode, TAMREL_DAQ_SCALING_RAW);
        EXPECT_STREQ(info.unit, "count");
    }
}

TEST(ScaleChoice, ElectricalNameplateWhenTheCompanionTableMatchesTheGain)
{
    PortableSetup setup;
    ScriptedSession session({setup.primary, setup.companion});
    ASSERT_EQ(session.handle->activeScalingMode, TAMREL_DAQ_SCALING_NAMEPLATE);
    EXPECT_EQ(session.handle->scale.source, "nameplate-electrical-uv-v1");
    EXPECT_TRUE(session.handle->scale.electricalInput);
    // 5 V excitation by default: 2 mV/V is 10000 uV for the rated 500 N.
    EXPECT_DOUBLE_EQ(session.handle->scale.gain, 500.0 / (5.0 * 1000.0 * 2.0));

    setup.companion.electricalCalibration->gain = 16;  // table taken at another gain
    // The companion's table no longer matches the channel's gain, so the scale works from the raw
    // code instead of the measured voltage. The session still opens.
    ScriptedSession ratiometric({setup.primary, setup.companion});
    EXPECT_EQ(ratiometric.handle->scale.source, "nameplate-ratiometric-adc24");
}

TEST(ScaleChoice, ATedsNameplateComesBeforeAStoredPortableTable)
{
    PortableSetup setup;
    ScriptedSession session({setup.primary, setup.companion});
    session.source->setPortable(true, setup.record);
    // The template is in kN while the stored record is in N, so the unit at the end shows which
    // calibration was chosen.
    TedsReadout teds;
    teds.present = true;
    teds.templateId = 33;
    TedsBridgeTemplate bridge;
    bridge.unitCode = 47;  // kN
    bridge.fullScale = 2.0;
    bridge.sensitivityMvPerV = 2.0;
    bridge.valid = true;
    teds.bridge = bridge;
    session.source->setTeds(true, teds);
    // The source only offers the TEDS at this point; AUTO passes it over and takes the portable
    // table until tamrel_daq_apply_teds puts the TEDS in force.
    ASSERT_EQ(tamrel_daq_set_scaling_mode(session.handle, TAMREL_DAQ_SCALING_AUTO), TAMREL_DAQ_OK);
    ASSERT_EQ(session.handle->activeScalingMode, TAMREL_DAQ_SCALING_PORTABLE);
    ASSERT_EQ(tamrel_daq_apply_teds(session.handle), TAMREL_DAQ_OK);
    ASSERT_EQ(tamrel_daq_set_scaling_mode(session.handle, TAMREL_DAQ_SCALING_AUTO), TAMREL_DAQ_OK);
    TamrelDaqInfo info;
    ASSERT_EQ(tamrel_daq_get_info(session.handle, &info), TAMREL_DAQ_OK);
    EXPECT_EQ(info.scaling_mode, TAMREL_DAQ_SCALING_NAMEPLATE);
    EXPECT_STREQ(info.unit, "kN");
}

TEST(ScaleChoice, AValidScaleWithoutItsInputGivesNotFiniteSamples)
{
    // The electrical nameplate reads the companion; a block without one has no value.
    PortableSetup setup;
    ScriptedSession session({setup.primary, setup.companion});
    ASSERT_TRUE(session.handle->scale.electricalInput);
    // Shortens the wait of the tare at the end, which finds no valid sample and runs into its
    // time-out.
    session.handle->tareGrace = std::chrono::milliseconds(20);
    ASSERT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_OK);
    session.source->push(rampBlock("test/ch1", 0, 1, 2));
    ASSERT_TRUE(session.source->waitUntilConsumed());
    TamrelDaqSample samples[2];
    uint32_t count = 0;
    ASSERT_EQ(tamrel_daq_read(session.handle, samples, 2, &count, 0), TAMREL_DAQ_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(samples[0].flags, uint32_t{TAMREL_DAQ_SAMPLE_NOT_FINITE});
    // The samples are delivered, not dropped: the raw code is intact and the flag marks the value
    // as unusable. Both count in samples_invalid.
    EXPECT_EQ(samples[1].raw, 2);
    TamrelDaqStats stats{};
    ASSERT_EQ(tamrel_daq_get_stats(session.handle, &stats), TAMREL_DAQ_OK);
    EXPECT_EQ(stats.samples_invalid, 2u);
    // Nothing valid arrived, so there is nothing to tare from.
    EXPECT_EQ(tamrel_daq_tare(session.handle, nullptr, 0.0), TAMREL_DAQ_ERR_TIMEOUT);
}

// Samples left from a run stay queued while the scale changes hands.
TEST_P(OnEverySource, ADifferentScaleClearsTareAndQueueTheSameOneKeepsThem)
{
    LiveSession session(GetParam());
    // Leaves at least five samples in the queue of a stopped session. Stopping matters: with the
    // reader still running, the queue length could move between two looks. The lambda returns
    // nothing because ASSERT_* needs a void function.
    const auto fill = [&] {
        ASSERT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_OK) << tamrel_daq_last_error();
        ASSERT_TRUE(session.waitForQueued(5));
        ASSERT_EQ(tamrel_daq_stop(session.handle), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    };
    // Returns a value, so it has to use EXPECT_* rather than ASSERT_*. Comparing the pair checks
    // queue length and tare at once.
    const auto queuedAndTare = [&] {
        TamrelDaqStats stats{};
        EXPECT_EQ(tamrel_daq_get_stats(session.handle, &stats), TAMREL_DAQ_OK);
        TamrelDaqInfo info;
        EXPECT_EQ(tamrel_daq_get_info(session.handle, &info), TAMREL_DAQ_OK);
        return std::make_pair(stats.queued, info.tare_offset);
    };

    fill();
    ASSERT_EQ(tamrel_daq_set_tare_offset(session.handle, 3.0), TAMREL_DAQ_OK);
    const auto left = queuedAndTare();
    ASSERT_GE(left.first, 5u);
    ASSERT_EQ(tamrel_daq_set_scaling_mode(session.handle, TAMREL_DAQ_SCALING_NAMEPLATE), TAMREL_DAQ_OK);
    EXPECT_EQ(queuedAndTare(), left);  // auto had chosen the nameplate already

    ASSERT_EQ(tamrel_daq_set_scaling_mode(session.handle, TAMREL_DAQ_SCALING_RAW), TAMREL_DAQ_OK);
    EXPECT_EQ(queuedAndTare(), std::make_pair(0u, 0.0));

    // The queue is empty and the tare zero after the switch, so both need new content before the
    // repeated RAW request can show that it keeps them.
    fill();
    ASSERT_EQ(tamrel_daq_set_tare_offset(session.handle, 1.0), TAMREL_DAQ_OK);
    const auto again = queuedAndTare();
    ASSERT_EQ(tamrel_daq_set_scaling_mode(session.handle, TAMREL_DAQ_SCALING_RAW), TAMREL_DAQ_OK);
    EXPECT_EQ(queuedAndTare(), again);

    // A failed request changes nothing and is not kept: none of the sources
    // has a stored portable calibration.
    EXPECT_EQ(tamrel_daq_set_scaling_mode(session.handle, TAMREL_DAQ_SCALING_PORTABLE),
              TAMREL_DAQ_ERR_INVALID_STATE);
    EXPECT_EQ(queuedAndTare(), again);
    // The request is stored apart from the active mode, so it needs its own check: it has to stay
    // RAW after the refusal.
    EXPECT_EQ(session.handle->requestedScalingMode, TAMREL_DAQ_SCALING_RAW);
}

TEST(ScaleCommit, AStoredTableWithOtherPointsIsADifferentScale)
{
    PortableSetup setup;
    ScriptedSession session({setup.primary, setup.companion});
    session.source->setPortable(true, setup.record);
    ASSERT_EQ(tamrel_daq_set_scaling_mode(session.handle, TAMREL_DAQ_SCALING_PORTABLE), TAMREL_DAQ_OK);
    ASSERT_EQ(tamrel_daq_set_tare_offset(session.handle, 3.0), TAMREL_DAQ_OK);
    // The same record again: the same scale, the tare stays.
    ASSERT_EQ(tamrel_daq_set_scaling_mode(session.handle, TAMREL_DAQ_SCALING_PORTABLE), TAMREL_DAQ_OK);
    EXPECT_EQ(session.handle->tareOffset, 3.0);
    // Same label and unit, one point moved: a new scale, so the tare goes.
    setup.record.points[1].value = 501.0;
    // Hands the changed record to the source; the next request picks it up although the mode stays
    // PORTABLE.
    session.source->setPortable(true, setup.record);
    ASSERT_EQ(tamrel_daq_set_scaling_mode(session.handle, TAMREL_DAQ_SCALING_PORTABLE), TAMREL_DAQ_OK);
    EXPECT_EQ(session.handle->tareOffset, 0.0);
    // A different rated range changes only the full scale: still a new scale.
    ASSERT_EQ(tamrel_daq_set_tare_offset(session.handle, 3.0), TAMREL_DAQ_OK);
    // Needed for the next line: under bench-a a range of 400 would be refused against the
    // channel's 500 instead of giving a new scale.
    setup.record.label = "multipoint/bench-a";
    setup.record.nameplate.range = 400.0;
    session.source->setPortable(true, setup.record);
    ASSERT_EQ(tamrel_daq_set_scaling_mode(session.handle, TAMREL_DAQ_SCALING_PORTABLE), TAMREL_DAQ_OK);
    EXPECT_EQ(session.handle->tareOffset, 0.0);
}


// What a refused configuration call must leave exactly as it was.
struct Observed {
    TamrelDaqSensorConfig sensor{};
    TamrelDaqInfo info{};
    TamrelDaqScalingMode requested = 0;
    std::vector<TamrelDaqSample> queued;
    // Keeps its defaults when the source reports no channels, as in the TEDS case below that
    // empties them.
    ChannelDescriptor sourceChannel;
};

// Takes a snapshot through the getters and, for what they do not show, from the session and the
// source directly. The getters clear the thread's last error, so a caller has to check that text
// first.
Observed observe(ScriptedSession &session)
{
    Observed o;
    EXPECT_EQ(tamrel_daq_get_sensor(session.handle, &o.sensor), TAMREL_DAQ_OK);
    EXPECT_EQ(tamrel_daq_get_info(session.handle, &o.info), TAMREL_DAQ_OK);
    o.requested = session.handle->requestedScalingMode;
    // The queue is copied in place, since tamrel_daq_read would take the samples out; dataMutex is
    // held while the count and the entries are walked.
    std::lock_guard data(session.handle->dataMutex);
    for (std::uint64_t k = 0; k < session.handle->queueCount; ++k)
        o.queued.push_back(session.handle->queued(k));
    const auto channels = session.source->channels();
    if (!channels.empty())
        o.sourceChannel = channels.front();
    return o;
}

void expectUnchanged(const Observed &before, const Observed &after)
{
    EXPECT_EQ(std::memcmp(&before.sensor, &after.sensor, sizeof before.sensor), 0) << "nameplate in force";
    EXPECT_EQ(std::memcmp(&before.info, &after.info, sizeof before.info), 0) << "mode, unit, rate or tare";
    EXPECT_EQ(before.requested, after.requested);
    // Must be an ASSERT: the loop indexes both vectors by the length of the first.
    ASSERT_EQ(before.queued.size(), after.queued.size());
    for (std::size_t k = 0; k < before.queued.size(); ++k)
        EXPECT_EQ(std::memcmp(&before.queued[k], &after.queued[k], sizeof(TamrelDaqSample)), 0) << "sample " << k;
    EXPECT_EQ(before.sourceChannel.settings.sampleRate, after.sourceChannel.settings.sampleRate);
    EXPECT_EQ(before.sourceChannel.sensor.nameplate.range, after.sourceChannel.sensor.nameplate.range);
}

// A valid bridge template that differs from PortableSetup in unit, range and sensitivity (200 kgf
// at 1.5 mV/V against 500 N at 2 mV/V), so losing it would show in the snapshot.
TedsReadout kgfTeds()
{
    TedsReadout r;
    r.present = true;
    r.templateId = 33;
    TedsBridgeTemplate b;
    b.unitCode = 6;  // kgf
    b.fullScale = 200.0;
    b.sensitivityMvPerV = 1.5;
    b.valid = true;
    r.bridge = b;
    return r;
}

// Each call is refused after a step that used to change the session already:
// the nameplate in force (the TEDS one included), the requested and active
// mode, the scale, the tare, the queued samples and the source's settings
// stay as they were.
TEST(RefusedChange, LeavesTheSessionAsItWas)
{
    // Asks for a range of 400, where the setup's channel and stored record have 500.
    const TamrelDaqSensorConfig otherRange{1, 4, 0, 0, 0, 2.0, 400.0};
    const struct Case {
        const char *what;
        std::function<void(ScriptedSession &)> arrange;
        std::function<int32_t(TamrelDaqHandle)> call;
        int32_t status;
        const char *message;
    } cases[] = {
        {"a sensor the source refuses, with a TEDS nameplate in force",
         [](ScriptedSession &s) {
             s.source->setTeds(true, kgfTeds());
             ASSERT_EQ(tamrel_daq_apply_teds(s.handle), TAMREL_DAQ_OK);
             // The text holds neither the time-out nor the busy word, so the runtime_error maps to
             // FAILED and its text reaches the caller unchanged.
             s.source->setConfigureFailure(std::make_exception_ptr(std::runtime_error("传感器参数回读不一致")));
         },
         [&](TamrelDaqHandle h) { return tamrel_daq_set_sensor(h, &otherRange); }, TAMREL_DAQ_ERR_FAILED,
         "传感器参数回读不一致"},
        {"a sensor the portable calibration in use does not match",
         [](ScriptedSession &s) {
             ASSERT_EQ(tamrel_daq_set_scaling_mode(s.handle, TAMREL_DAQ_SCALING_PORTABLE), TAMREL_DAQ_OK);
         },
         [&](TamrelDaqHandle h) { return tamrel_daq_set_sensor(h, &otherRange); }, TAMREL_DAQ_ERR_INVALID_STATE,
         "Stored portable calibration does not match current nameplate unit, sensitivity, or range"},
        {"a rate the portable calibration in use cannot follow",
         [](ScriptedSession &s) {
             ASSERT_EQ(tamrel_daq_set_scaling_mode(s.handle, TAMREL_DAQ_SCALING_PORTABLE), TAMREL_DAQ_OK);
         },
         [](TamrelDaqHandle h) { return tamrel_daq_set_sample_rate(h, 600.0); }, TAMREL_DAQ_ERR_INVALID_STATE,
         "Portable calibration requires valid dual-bank electrical calibration matching current gain"},
        {"a TEDS whose rescaling fails",
         [](ScriptedSession &s) {
             s.source->setTeds(true, kgfTeds());
             // The TEDS can be read, but choosing a scale afterwards fails for want of a channel,
             // so the failure comes late in the call.
             s.source->setChannels({});
         },
         [](TamrelDaqHandle h) { return tamrel_daq_apply_teds(h); }, TAMREL_DAQ_ERR_FAILED,
         "DAQ session reported no channels"},
        {"a scaling mode without a usable calibration",
         [](ScriptedSession &s) { s.source->setPortable(false, std::nullopt); },
         [](TamrelDaqHandle h) { return tamrel_daq_set_scaling_mode(h, TAMREL_DAQ_SCALING_PORTABLE); },
         TAMREL_DAQ_ERR_INVALID_STATE, "Device firmware does not support portable multi-point calibration"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PortableSetup setup;
        ScriptedSession session({setup.primary, setup.companion});
        session.source->setPortable(true, setup.record);
        // Samples left from before a stop, read under a tare.
        ASSERT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_OK);
        // Without a companion block these five samples are not finite under the electrical
        // nameplate; the byte comparison in expectUnchanged still matches them, where == on a NaN
        // would not.
        session.source->push(rampBlock("test/ch1", 0, 1000, 5));
        ASSERT_TRUE(session.source->waitUntilConsumed());
        ASSERT_EQ(tamrel_daq_stop(session.handle), TAMREL_DAQ_OK);
        ASSERT_EQ(tamrel_daq_set_tare_offset(session.handle, 1.5), TAMREL_DAQ_OK);
        c.arrange(session);
        // A failed ASSERT_* in arrange only leaves the lambda, so the loop has to look for it
        // here.
        if (::testing::Test::HasFatalFailure())
            return;

        // Taken after arrange, since a switch to PORTABLE is itself a new scale that clears tare
        // and queue. Only the effect of the refused call may show as a difference.
        const Observed before = observe(session);
        EXPECT_EQ(c.call(session.handle), c.status);
        // Comes before the second observe, whose getter calls clear the text.
        EXPECT_STREQ(tamrel_daq_last_error(), c.message);
        expectUnchanged(before, observe(session));
    }
}

}  // namespace
