// Sample rate, sensor nameplate, preheat and TEDS calls. OnEverySource tests
// run on every data source; preheat, TEDS contents, serial texts and refusals
// differ by source (or need a scripted one) and run over a scripted source.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "api/session_fixture.h"

using namespace tamrel;
using namespace tamrel::testing;

namespace {

// A short buffer is an error, yet it still gets the entries that fit, and the count reports the
// full 15. With room for 10, rates[9] is the last one written and rates[10] keeps its initial
// zero.
TEST(SupportedRates, LibraryListWithShortBuffers)
{
    double rates[15] = {};
    uint32_t count = 0;
    EXPECT_EQ(tamrel_daq_supported_rates(rates, 10, &count), TAMREL_DAQ_ERR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(tamrel_daq_last_error(), "Rate buffer holds fewer than 15 entries");
    EXPECT_EQ(count, 15u);
    EXPECT_EQ(rates[0], 2.5);
    EXPECT_EQ(rates[9], 2400.0);
    EXPECT_EQ(rates[10], 0.0);  // nothing written past the capacity

    // No buffer and a capacity of 0 is the way to ask for the count alone, so it succeeds where a
    // short buffer fails.
    EXPECT_EQ(tamrel_daq_supported_rates(nullptr, 0, &count), TAMREL_DAQ_OK);
    EXPECT_EQ(count, 15u);
    ASSERT_EQ(tamrel_daq_supported_rates(rates, 15, &count), TAMREL_DAQ_OK);
    EXPECT_EQ(rates[14], 38400.0);
    EXPECT_EQ(tamrel_daq_supported_rates(rates, 15, nullptr), TAMREL_DAQ_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(tamrel_daq_last_error(), "out_count must not be NULL");
}

// Works from whatever rates the source lists, so that one test fits them all. The first two
// entries serve as the rates to switch between, and exact counts are checked only where a scripted
// source is behind the session.
TEST_P(OnEverySource, SessionRatesAndTolerance)
{
    LiveSession session(GetParam());
    double rates[32] = {};
    uint32_t count = 0;
    ASSERT_EQ(tamrel_daq_get_supported_rates(session.handle, rates, 32, &count), TAMREL_DAQ_OK);
    ASSERT_GE(count, 3u);
    const double lowest = rates[0], second = rates[1];
    // Room for two of at least three rates: the call fails, but the two entries are filled and the
    // count is still the full one.
    EXPECT_EQ(tamrel_daq_get_supported_rates(session.handle, rates, 2, &count), TAMREL_DAQ_ERR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(tamrel_daq_last_error(), "Rate buffer smaller than session supported rate count");
    EXPECT_GE(count, 3u);
    EXPECT_EQ(rates[0], lowest);
    EXPECT_EQ(rates[1], second);
    if (session.source) {
        EXPECT_EQ(count, 3u);  // it offers 5/2, 600/1 and 4800/1
    }

    // A request close to an offered rate selects that rate, and the session then reports the
    // offered value, not the requested one. The tolerance lies between 0.04 and 0.06 Hz: for the
    // scripted source 2.54 becomes 2.5, while 2.56 is refused.
    ASSERT_EQ(tamrel_daq_set_sample_rate(session.handle, lowest + 0.04), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    double rate = 0.0;
    ASSERT_EQ(tamrel_daq_get_sample_rate(session.handle, &rate), TAMREL_DAQ_OK);
    EXPECT_EQ(rate, lowest);
    EXPECT_EQ(tamrel_daq_set_sample_rate(session.handle, lowest + 0.06), TAMREL_DAQ_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(tamrel_daq_last_error(),
                 "Unsupported sample rate for this session; query tamrel_daq_get_supported_rates(handle, ...)");
    // Numbers that cannot be a rate get a message of their own, distinct from that of a plausible
    // rate which is not on the list.
    for (double bad : {0.0, -4800.0, double(NAN), double(INFINITY)}) {
        EXPECT_EQ(tamrel_daq_set_sample_rate(session.handle, bad), TAMREL_DAQ_ERR_INVALID_ARGUMENT);
        EXPECT_STREQ(tamrel_daq_last_error(), "Sample rate must be a positive number");
    }
    if (session.source) {
        // The single configuration is the accepted request for lowest + 0.04. The five refused
        // requests must not add to it.
        EXPECT_EQ(session.source->configureCount(), 1);  // refused rates reach nothing
    }

    // Moves to the second rate before starting, so that the request for the lowest one below would
    // be a real change. It was accepted earlier, so only the running acquisition can be the reason
    // for its refusal.
    ASSERT_EQ(tamrel_daq_set_sample_rate(session.handle, second), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    ASSERT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    EXPECT_EQ(tamrel_daq_set_sample_rate(session.handle, lowest), TAMREL_DAQ_ERR_INVALID_STATE);
    EXPECT_STREQ(tamrel_daq_last_error(), "Stop acquisition before changing sample rate");
    ASSERT_EQ(tamrel_daq_get_sample_rate(session.handle, &rate), TAMREL_DAQ_OK);
    EXPECT_EQ(rate, second);
}

// The source offers 600 Hz, so the request passes the session's own checks and fails only in the
// source. The exception's text reaches the caller unchanged under the general failure code, and
// the session goes on reporting 4800 Hz.
TEST(SampleRate, SourceRefusalIsTranslatedAndKeepsTheRate)
{
    ScriptedSession session;
    session.source->setConfigureFailure(std::make_exception_ptr(std::runtime_error("采样率回读不一致")));
    EXPECT_EQ(tamrel_daq_set_sample_rate(session.handle, 600.0), TAMREL_DAQ_ERR_FAILED);
    EXPECT_STREQ(tamrel_daq_last_error(), "采样率回读不一致");
    double rate = 0.0;
    ASSERT_EQ(tamrel_daq_get_sample_rate(session.handle, &rate), TAMREL_DAQ_OK);
    EXPECT_EQ(rate, 4800.0);
}

// A nameplate counts as enabled when its flag is set or when it has a nonzero sensitivity and a
// positive range. It is then checked in a fixed order, unit, sensitivity, range, and the first
// fault decides the message. The cases pin down that order and the edges of the rules.
TEST_P(OnEverySource, SensorFlagRulesAndValidationOrder)
{
    struct Case {
        const char *what;
        TamrelDaqSensorConfig config;
        const char *message;
    };
    // The second case is wrong in all three values, and only the unit is reported. In the third,
    // NaN compares unequal to 0 and the range of 10 is positive, so the nameplate is enabled and
    // then fails on its sensitivity. The last exceeds the largest range by 0.001.
    const Case cases[] = {
        {"range 0 without the configured flag leaves the nameplate disabled", {0, 4, 0, 0, 0, 2.0, 0.0},
         "请选择传感器单位"},
        {"unit is checked first", {1, 59, 0, 0, 0, 500.0, -1.0}, "请选择传感器单位"},
        {"a NaN sensitivity counts as given", {0, 4, 0, 0, 0, NAN, 10.0},
         "传感器灵敏度须为非零数，范围 -100 至 100 mV/V"},
        {"range above the limit", {1, 4, 0, 0, 0, 2.0, 16777.216}, "量程须大于 0，最大为 16777.215（所选单位）"},
    };
    LiveSession session(GetParam());
    // Taken before the refusals, because the sources differ in the nameplate they start with; the
    // test compares against this instead of fixed values.
    TamrelDaqSensorConfig before{};
    ASSERT_EQ(tamrel_daq_get_sensor(session.handle, &before), TAMREL_DAQ_OK);
    for (const Case &c : cases) {
        EXPECT_EQ(tamrel_daq_set_sensor(session.handle, &c.config), TAMREL_DAQ_ERR_INVALID_ARGUMENT) << c.what;
        EXPECT_STREQ(tamrel_daq_last_error(), c.message) << c.what;
    }
    // A rejected nameplate reaches nothing.
    TamrelDaqSensorConfig after{};
    ASSERT_EQ(tamrel_daq_get_sensor(session.handle, &after), TAMREL_DAQ_OK);
    // Compares the whole records, so a change in any field shows. Both start zeroed, which keeps
    // bytes the call may leave alone from differing.
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    if (session.source) {
        EXPECT_EQ(session.source->configureSensorCount(), 0);
    }

    // Its flag is 0, yet it must read back as configured, because 2.0 and 500.0 enable it.
    const TamrelDaqSensorConfig good{0, 4, 1, 0, 77, 2.0, 500.0};  // enabled because S != 0 and R > 0
    ASSERT_EQ(tamrel_daq_set_sensor(session.handle, &good), TAMREL_DAQ_OK);
    TamrelDaqSensorConfig out{};
    ASSERT_EQ(tamrel_daq_get_sensor(session.handle, &out), TAMREL_DAQ_OK);
    EXPECT_EQ(out.configured, 1);
    EXPECT_EQ(out.unit_code, 4);
    EXPECT_EQ(out.sensitivity_mv_per_v, 2.0);
    EXPECT_EQ(out.range, 500.0);
    EXPECT_EQ(out.sensor_serial, 77u);
    EXPECT_EQ(out.direction, 0);
    TamrelDaqScalingMode mode = 0;
    ASSERT_EQ(tamrel_daq_get_scaling_mode(session.handle, &mode), TAMREL_DAQ_OK);
    EXPECT_EQ(mode, TAMREL_DAQ_SCALING_NAMEPLATE);

    ASSERT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_OK);
    // The same record was accepted a moment ago, so the refusal can come only from the running
    // acquisition.
    EXPECT_EQ(tamrel_daq_set_sensor(session.handle, &good), TAMREL_DAQ_ERR_INVALID_STATE);
    EXPECT_STREQ(tamrel_daq_last_error(), "Stop acquisition before updating sensor parameters");
}

// The sensor's serial is a text, while the C record has a 32-bit number. Leading zeros and spaces
// are accepted, and text that is no number or is far too long gives 0. A number that is merely
// wider than 32 bits keeps its low part: 4294967297 is 2^32 + 1 and gives 1.
TEST(Sensor, SerialTextIsReportedAsANumberWhenItIsOne)
{
    const std::pair<const char *, uint32_t> cases[] = {
        {"unknown", 0}, {"00123", 123}, {"  42", 42}, {"abc", 0}, {"", 0}, {"99999999999999999999999", 0},
        {"4294967297", 1},  // truncated to 32 bits
    };
    for (const auto &[text, expected] : cases) {
        // The sensor is part of the channel description a session is created with, so each text
        // needs a session of its own.
        ChannelDescriptor channel = bridgeChannel();
        channel.sensor.valid = true;
        channel.sensor.serial = text;
        channel.sensor.direction = 1;
        channel.sensor.nameplate = {4, 2.0, 500.0, true};
        ScriptedSession session({channel});
        TamrelDaqSensorConfig out{};
        ASSERT_EQ(tamrel_daq_get_sensor(session.handle, &out), TAMREL_DAQ_OK);
        EXPECT_EQ(out.sensor_serial, expected) << '"' << text << '"';
        EXPECT_EQ(out.direction, 1);
    }
    ScriptedSession unconfigured;  // no nameplate: all zeros, still success
    TamrelDaqSensorConfig out;
    // Filled with a pattern first, so the zeros found afterwards must have been written by the
    // call and are not left over from initialisation.
    std::memset(&out, 0xAB, sizeof out);
    ASSERT_EQ(tamrel_daq_get_sensor(unconfigured.handle, &out), TAMREL_DAQ_OK);
    EXPECT_EQ(out.configured, 0);
    EXPECT_EQ(out.range, 0.0);
    EXPECT_EQ(tamrel_daq_get_sensor(unconfigured.handle, nullptr), TAMREL_DAQ_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(tamrel_daq_last_error(), "out_config must not be NULL");
    EXPECT_EQ(tamrel_daq_set_sensor(unconfigured.handle, nullptr), TAMREL_DAQ_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(tamrel_daq_last_error(), "config must not be NULL");
}

// Covers both kinds of instrument in one session. Without the feature, setting fails but asking
// succeeds and answers 0, so a caller can query without knowing whether the feature exists.
TEST(Preheat, InstrumentWithAndWithoutTheFeature)
{
    ScriptedSession session;
    // Neither 0 nor 1, so the check after the query shows that the call really stored an answer.
    int enabled = 7;
    EXPECT_EQ(tamrel_daq_set_excitation_preheat(session.handle, 1), TAMREL_DAQ_ERR_UNSUPPORTED);
    EXPECT_STREQ(tamrel_daq_last_error(), "Device firmware does not support excitation preheat");
    ASSERT_EQ(tamrel_daq_get_excitation_preheat(session.handle, &enabled), TAMREL_DAQ_OK);
    EXPECT_EQ(enabled, 0);

    // Support is switched on after the session was opened and must take effect, so it may not be
    // remembered from the earlier refusal.
    session.source->setPreheatSupported(true);
    ASSERT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_OK);  // allowed while acquiring
    // Any nonzero value means on: 5 goes in, and 1 is read back.
    ASSERT_EQ(tamrel_daq_set_excitation_preheat(session.handle, 5), TAMREL_DAQ_OK);
    ASSERT_EQ(tamrel_daq_get_excitation_preheat(session.handle, &enabled), TAMREL_DAQ_OK);
    EXPECT_EQ(enabled, 1);
    EXPECT_EQ(tamrel_daq_get_excitation_preheat(session.handle, nullptr), TAMREL_DAQ_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(tamrel_daq_last_error(), "out_enabled must not be NULL");
}

// A complete, valid bridge readout that can be applied as it stands. The tests below take copies
// and spoil one property each, so a refusal can be traced to that property.
TedsReadout bridgeTeds()
{
    TedsReadout r;
    r.present = true;
    r.templateId = 33;
    r.manufacturerId = 43;
    r.modelNumber = 1201;
    r.serialNumber = 0xABCDEF;
    TedsBridgeTemplate b;
    b.unitCode = 6;  // kgf
    b.fullScale = 200.0;
    b.sensitivityMvPerV = 1.5;
    b.bridgeType = 2;
    b.impedanceOhms = 350.0;
    b.excitationNominalVolts = 5.0;
    b.calibrationDateText = "2024-03-01";
    b.manufacturerText = "ACME";
    // Deliberately longer than the C record's model field, for the check that long texts are cut.
    b.modelText = std::string(60, 'M');
    b.valid = true;
    r.bridge = b;
    return r;
}

// The simulator offers no TEDS, like a scripted source by default; the
// emulated instrument does (its behaviour is in the instrument's tests).
class WithoutTeds : public ::testing::TestWithParam<Backend> {};

// Having no TEDS is an answer when reading, reported through present and error_code with an OK
// status, but an error when applying, since there is nothing to apply.
TEST_P(WithoutTeds, ReadReportsNoneAndApplyIsUnsupported)
{
    LiveSession session(GetParam());
    TamrelDaqTeds teds;
    // The pattern makes sure that the zeros and the empty model text checked below were written by
    // the call.
    std::memset(&teds, 0x55, sizeof teds);
    ASSERT_EQ(tamrel_daq_read_teds(session.handle, &teds), TAMREL_DAQ_OK);
    EXPECT_EQ(teds.present, 0);
    EXPECT_EQ(teds.error_code, 2);
    EXPECT_EQ(teds.bridge_type, 0xFF);
    EXPECT_EQ(teds.template_id, 0);
    EXPECT_EQ(teds.full_scale, 0.0);
    EXPECT_STREQ(teds.model, "");
    EXPECT_EQ(tamrel_daq_apply_teds(session.handle), TAMREL_DAQ_ERR_UNSUPPORTED);
    EXPECT_STREQ(tamrel_daq_last_error(), "TEDS is not available on this session");
    EXPECT_EQ(tamrel_daq_read_teds(session.handle, nullptr), TAMREL_DAQ_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(tamrel_daq_last_error(), "out_teds must not be NULL");
}

// Follows each field of the readout into the C record and then checks that both TEDS calls are
// refused while acquiring.
TEST(Teds, ReadFillsTheRecordAndCutsLongTexts)
{
    ScriptedSession session;
    session.source->setTeds(true, bridgeTeds());
    TamrelDaqTeds teds;
    ASSERT_EQ(tamrel_daq_read_teds(session.handle, &teds), TAMREL_DAQ_OK);
    EXPECT_EQ(teds.present, 1);
    EXPECT_EQ(teds.error_code, 0);
    EXPECT_EQ(teds.template_id, 33);
    EXPECT_EQ(teds.unit_code, 6);
    EXPECT_EQ(teds.bridge_type, 2);
    EXPECT_EQ(teds.manufacturer_id, 43);
    EXPECT_EQ(teds.model_number, 1201);
    EXPECT_EQ(teds.serial_number, 0xABCDEFu);
    EXPECT_EQ(teds.full_scale, 200.0);
    EXPECT_EQ(teds.sensitivity_mv_per_v, 1.5);
    EXPECT_EQ(teds.impedance_ohms, 350.0);
    EXPECT_EQ(teds.excitation_volts, 5.0);
    EXPECT_STREQ(teds.unit, "kgf");
    EXPECT_STREQ(teds.calibration_date, "2024-03-01");
    EXPECT_STREQ(teds.manufacturer, "ACME");
    // The 60 characters come back as 47, followed by a terminator. Building the string from the
    // field relies on that terminator being there.
    EXPECT_EQ(std::string(teds.model), std::string(47, 'M'));

    ASSERT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_OK);
    EXPECT_EQ(tamrel_daq_read_teds(session.handle, &teds), TAMREL_DAQ_ERR_INVALID_STATE);
    EXPECT_STREQ(tamrel_daq_last_error(), "Stop acquisition before reading TEDS");
    EXPECT_EQ(tamrel_daq_apply_teds(session.handle), TAMREL_DAQ_ERR_INVALID_STATE);
    EXPECT_STREQ(tamrel_daq_last_error(), "Stop acquisition before applying TEDS");
}

// Three readouts that cannot be applied: a different template without bridge data, a read error,
// and a bridge marked invalid. Reading still succeeds for each and passes on the identification,
// while applying reports that no usable sensor was found.
TEST(Teds, OtherTemplatesAndErrorsAreNotApplied)
{
    TedsReadout otherTemplate = bridgeTeds();
    otherTemplate.templateId = 30;
    otherTemplate.bridge.reset();
    TedsReadout readError = bridgeTeds();
    readError.errorCode = 3;
    TedsReadout invalidBridge = bridgeTeds();
    invalidBridge.bridge->valid = false;
    for (const TedsReadout &readout : {otherTemplate, readError, invalidBridge}) {
        ScriptedSession session;
        session.source->setTeds(true, readout);
        TamrelDaqTeds teds;
        ASSERT_EQ(tamrel_daq_read_teds(session.handle, &teds), TAMREL_DAQ_OK);
        EXPECT_EQ(teds.template_id, readout.templateId);
        EXPECT_EQ(teds.manufacturer_id, 43);
        // The read error overrides the readout's own present flag, which is still true in that
        // copy: error 3 gives present 0.
        EXPECT_EQ(teds.present, readout.errorCode == 0 ? 1 : 0);
        EXPECT_EQ(teds.error_code, readout.errorCode);
        // The read-error copy keeps its valid bridge data, so the blank bridge fields are expected
        // of the other two only.
        if (!readout.bridge || !readout.bridge->valid) {
            EXPECT_EQ(teds.bridge_type, 0xFF);
            EXPECT_EQ(teds.unit_code, 0);
            EXPECT_STREQ(teds.unit, "");
        }
        EXPECT_EQ(tamrel_daq_apply_teds(session.handle), TAMREL_DAQ_ERR_NOT_FOUND);
        EXPECT_STREQ(tamrel_daq_last_error(), "No valid IEEE 1451.4 Template #33 TEDS sensor detected");
    }
}

// Follows the nameplate in force through three owners: the instrument's own in N, the TEDS one in
// kgf, then the caller's in lb. After each change, the sensor record and the displayed unit must
// agree.
TEST(Teds, AppliedNameplateScalesUntilASensorIsSet)
{
    ChannelDescriptor channel = bridgeChannel();
    channel.sensor.valid = true;
    channel.sensor.nameplate = {4, 2.0, 500.0, true};
    ScriptedSession session({channel});
    // Starts from raw scaling, so that the nameplate mode seen after applying must have been set
    // by the apply call.
    ASSERT_EQ(tamrel_daq_set_scaling_mode(session.handle, TAMREL_DAQ_SCALING_RAW), TAMREL_DAQ_OK);
    session.source->setTeds(true, bridgeTeds());

    ASSERT_EQ(tamrel_daq_apply_teds(session.handle), TAMREL_DAQ_OK);
    TamrelDaqScalingMode mode = 0;
    ASSERT_EQ(tamrel_daq_get_scaling_mode(session.handle, &mode), TAMREL_DAQ_OK);
    EXPECT_EQ(mode, TAMREL_DAQ_SCALING_NAMEPLATE);
    TamrelDaqInfo info;
    ASSERT_EQ(tamrel_daq_get_info(session.handle, &info), TAMREL_DAQ_OK);
    EXPECT_STREQ(info.unit, "kgf");
    TamrelDaqSensorConfig sensor{};
    ASSERT_EQ(tamrel_daq_get_sensor(session.handle, &sensor), TAMREL_DAQ_OK);
    EXPECT_EQ(sensor.unit_code, 6);
    EXPECT_EQ(sensor.range, 200.0);
    EXPECT_EQ(sensor.sensitivity_mv_per_v, 1.5);
    EXPECT_EQ(session.source->configureSensorCount(), 0);  // never written to the instrument

    // A nameplate given by the caller replaces the TEDS one.
    const TamrelDaqSensorConfig own{1, 5, 0, 0, 0, 3.0, 100.0};
    ASSERT_EQ(tamrel_daq_set_sensor(session.handle, &own), TAMREL_DAQ_OK);
    ASSERT_EQ(tamrel_daq_get_sensor(session.handle, &sensor), TAMREL_DAQ_OK);
    EXPECT_EQ(sensor.unit_code, 5);
    EXPECT_EQ(sensor.range, 100.0);
    ASSERT_EQ(tamrel_daq_get_info(session.handle, &info), TAMREL_DAQ_OK);
    EXPECT_STREQ(info.unit, "lb");
}

// The bridge is marked valid, so it gets past the detection that stops the readouts above and is
// refused by the same sensitivity rule, with the same message, as a nameplate from the caller.
TEST(Teds, AnUnusableTedsNameplateChangesNothing)
{
    TedsReadout readout = bridgeTeds();
    readout.bridge->sensitivityMvPerV = 0.0;
    ScriptedSession session;
    session.source->setTeds(true, readout);
    EXPECT_EQ(tamrel_daq_apply_teds(session.handle), TAMREL_DAQ_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(tamrel_daq_last_error(), "传感器灵敏度须为非零数，范围 -100 至 100 mV/V");
    TamrelDaqSensorConfig sensor{};
    ASSERT_EQ(tamrel_daq_get_sensor(session.handle, &sensor), TAMREL_DAQ_OK);
    EXPECT_EQ(sensor.configured, 0);
    // Read from the session itself: a refused apply must not leave the scaling mode switched to
    // nameplate.
    EXPECT_EQ(session.handle->requestedScalingMode, TAMREL_DAQ_SCALING_AUTO);
}

INSTANTIATE_TEST_SUITE_P(SourcesWithoutTeds, WithoutTeds, ::testing::Values(Backend::Scripted, Backend::Simulator),
                         backendName);

}  // namespace
