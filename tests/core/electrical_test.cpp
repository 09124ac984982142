/*
 * Checks how the host turns raw bridge codes into a voltage block, how a voltage block is matched
 * to its primary block, and whether a delivered block equals what the host computes. The fixture
 * holds a primary and a companion descriptor that fit together. A test alters one of them or the
 * block and converts again; a null result means that no voltage can be formed. Codes go in as
 * integers, the table gives microvolts, and the results are nanovolts held as doubles.
 */
#include "core/electrical.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace tamrel {
namespace {

// A bridge channel at 4800 Hz, gain 32, and its voltage companion with a
// three-point table of +-100 mV over +-4000000 codes taken at 4800 Hz.
class Reconstruction : public testing::Test {
protected:
    // The table's rate and gain must agree with the primary's settings: 4800000 mHz is 4800 Hz.
    // Its slope is 100000 uV over 4000000 codes, or 25 nV per code, the factor behind most
    // expected values below.
    Reconstruction()
    {
        primary.id = "rx/ch1";
        primary.settings.sampleRate = {4800, 1};
        primary.settings.gain = 32;
        companion.id = "rx/ch1/voltage";
        companion.voltageCompanion = true;
        companion.derived = true;
        ElectricalCalibration table;
        table.tableId = 7;
        table.rateMilliHz = 4800000;
        table.gain = 32;
        table.points = {{-4000000, -100000}, {0, 0}, {4000000, 100000}};
        companion.electricalCalibration = table;
    }

    // The simulated flag is set unless the caller passes other flags, so tests that compare result
    // flags have to expect it.
    SampleBlock block(std::vector<std::int32_t> codes, std::uint32_t flags = kSampleSimulated) const
    {
        SampleBlock b;
        b.channelId = primary.id;
        b.firstIndex = 480;
        b.sampleRate = {4800, 1};
        b.flags = flags;
        b.samples = std::move(codes);
        return b;
    }

    // Reads the descriptors at the time of the call, so a change to primary or companion takes
    // effect on the next conversion.
    std::shared_ptr<const SampleBlock> reconstruct(const SampleBlock &b) const
    {
        return reconstructElectricalVoltage(b, primary, companion);
    }

    // The reference points into the block, so the caller must keep the shared pointer alive.
    // std::get throws if the block holds codes.
    static const std::vector<double> &values(const std::shared_ptr<const SampleBlock> &b)
    {
        return std::get<std::vector<double>>(b->samples);
    }

    // googletest builds a new fixture for each test, so changes to these do not reach the next
    // one.
    ChannelDescriptor primary;
    ChannelDescriptor companion;
};

// At 25 nV per code, code 1000 gives 25000 nV. Beyond the table the slope of the end segment
// continues: 5000000 gives 125000000 nV and is flagged out of range, while the end points
// themselves count as inside. The lowest and highest 24-bit codes mean clipping, so they give NaN
// and the not-finite flag, without the out-of-range flag although they lie beyond the table.
TEST_F(Reconstruction, InterpolatesInFixedPointExtrapolatesInFloatAndRefusesClipCodes)
{
    struct Case {
        std::int32_t code;
        double nanovolts;  // NaN: no value
        std::uint32_t flags;
    };
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {1000, 25000, 0},
        {3999999, 99999975, 0},
        {4000000, 100000000, 0},
        {-4000000, -100000000, 0},
        {0, 0, 0},
        {5000000, 125000000, kSampleOutOfRange},
        {-5000000, -125000000, kSampleOutOfRange},
        {-8388607, -209715175, kSampleOutOfRange},  // the lowest code that is no clip code
        {8388606, 209715150, kSampleOutOfRange},
        {8388607, kNaN, kSampleNotFinite},
        {-8388608, kNaN, kSampleNotFinite},
    };
    std::vector<std::int32_t> codes;
    for (const Case &c : cases)
        codes.push_back(c.code);
    // With all cases in one block the flags are joined over the samples, so one bad sample marks
    // the whole block.
    const auto v = reconstruct(block(codes));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->flags, kSampleSimulated | kSampleOutOfRange | kSampleNotFinite);  // 0x1C
    for (std::size_t i = 0; i < codes.size(); ++i) {
        SCOPED_TRACE(cases[i].code);
        const double got = values(v)[i];
        if (std::isnan(cases[i].nanovolts))
            EXPECT_TRUE(std::isnan(got));
        else
            EXPECT_DOUBLE_EQ(got, cases[i].nanovolts);
        // Each sample alone shows which bit it brings.
        const auto one = reconstruct(block({cases[i].code}));
        ASSERT_NE(one, nullptr);
        EXPECT_EQ(one->flags, kSampleSimulated | cases[i].flags);
    }
}

TEST_F(Reconstruction, DividesTheFixedPointPartTruncating)
{
    // Codes 0 and 3 carry 0 and 2 nV: 2/3 nV per code in between. The
    // instrument's integers give 0 at code 1 and -2 at code -2 (-2 + 0.67
    // truncated), where rounding the exact values would give 1 and -1.
    companion.electricalCalibration->points = {{-3, -0.002}, {0, 0}, {3, 0.002}};
    // The division starts from the left point of the segment: code 2 is 4/3, cut to 1, and code -1
    // is -2 plus 4/3 cut to 1, which gives -1.
    const auto v = reconstruct(block({1, 2, -1, -2}));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(values(v), (std::vector<double>{0, 1, -1, -2}));
}

// Without the alarm, 1000 would have a value and 5000000 would be flagged out of range. The alarm
// turns both into NaN, and the out-of-range flag is not raised.
TEST_F(Reconstruction, AnAlarmLeavesNoValue)
{
    const auto v = reconstruct(block({1000, 5000000}, kSampleAlarm | kSampleSimulated));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->flags, kSampleAlarm | kSampleSimulated | kSampleNotFinite);
    for (double x : values(v))
        EXPECT_TRUE(std::isnan(x));
}

TEST_F(Reconstruction, TheVoltageBlockTakesThePrimaryBlocksPlaceAndTime)
{
    // The out-of-range bit is about the primary's own values and is not taken over; both codes lie
    // inside the voltage table.
    SampleBlock b = block({1000, 2000}, kSampleGap | kSampleOutOfRange | 0x40);
    b.timeAnchor = 0.25;
    b.samplePeriod = 1.0 / 4801;
    b.deviceCounter = 99;
    b.companion = std::make_shared<SampleBlock>();
    const auto v = reconstruct(b);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->channelId, "rx/ch1/voltage");
    EXPECT_EQ(v->firstIndex, 480u);
    EXPECT_EQ(v->sampleRate, (SampleRate{4800, 1}));
    EXPECT_EQ(v->timeAnchor, 0.25);
    EXPECT_EQ(v->samplePeriod, 1.0 / 4801);
    EXPECT_EQ(v->deviceCounter, 99u);
    EXPECT_EQ(v->companion, nullptr);
    EXPECT_EQ(v->flags, kSampleGap);  // only the primary's low three bits, and its own
    EXPECT_TRUE(isVoltageCompanion(b, *v));
}

TEST_F(Reconstruction, NeedsTheChannelsCompanionAndAUsableTable)
{
    EXPECT_NE(reconstruct(block({1000})), nullptr);
    struct Case {
        const char *name;
        std::function<void(SampleBlock &, ChannelDescriptor &, ChannelDescriptor &)> change;
    };
    // The unchanged inputs convert, so each entry shows one condition whose failure gives null.
    // Adding 0.001 to a code is lost in fixed point, which leaves the first two points on the same
    // code and their segment without width.
    const Case cases[] = {
        {"block of another channel", [](auto &b, auto &, auto &) { b.channelId = "rx/ch2"; }},
        {"companion of another channel", [](auto &, auto &, auto &c) { c.id = "rx/ch2/voltage"; }},
        {"not marked as companion", [](auto &, auto &, auto &c) { c.voltageCompanion = false; }},
        {"no table", [](auto &, auto &, auto &c) { c.electricalCalibration.reset(); }},
        {"values instead of codes", [](auto &b, auto &, auto &) { b.samples = std::vector<double>{1000.0}; }},
        {"empty block", [](auto &b, auto &, auto &) { b.samples = std::vector<std::int32_t>{}; }},
        {"one-point table", [](auto &, auto &, auto &c) { c.electricalCalibration->points.resize(1); }},
        {"table of another gain", [](auto &, auto &p, auto &) { p.settings.gain = 64; }},
        {"table of another rate", [](auto &, auto &p, auto &) { p.settings.sampleRate = {2400, 1}; }},
        {"channel rate invalid", [](auto &, auto &p, auto &) { p.settings.sampleRate = {0, 1}; }},
        {"codes equal in fixed point",
         [](auto &, auto &, auto &c) { c.electricalCalibration->points[1].input = -4000000 + 0.001; }},
        {"NaN in the table",
         [](auto &, auto &, auto &c) { c.electricalCalibration->points[2].value = std::nan(""); }},
        // A table no instrument stores, whose segment products overflow 64 bits.
        {"table beyond the fixed point",
         [](auto &, auto &, auto &c) { c.electricalCalibration->points = {{0, 0}, {1e16, 1e12}}; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SampleBlock b = block({1000});
        ChannelDescriptor p = primary;
        ChannelDescriptor v = companion;
        c.change(b, p, v);
        EXPECT_EQ(reconstructElectricalVoltage(b, p, v), nullptr);
    }
}

TEST_F(Reconstruction, RateIsComparedInMillihertzUnlessTheTableServesEveryRate)
{
    primary.settings.sampleRate = {9600, 2};  // 4800 Hz written otherwise
    EXPECT_NE(reconstruct(block({1000})), nullptr);
    primary.settings.sampleRate = {2400, 1};
    EXPECT_EQ(reconstruct(block({1000})), nullptr);
    // Lifts the rate condition: 2400 Hz, refused a moment ago, now converts with the same table.
    companion.electricalRateIndependent = true;
    EXPECT_NE(reconstruct(block({1000})), nullptr);
    primary.settings.sampleRate = {0, 1};  // not even looked at now
    EXPECT_NE(reconstruct(block({1000})), nullptr);
}

TEST_F(Reconstruction, ACompanionMatchesItsPrimaryInPlaceAndTimeOnly)
{
    SampleBlock p = block({1000, 2000});
    p.timeAnchor = 1.5;
    p.deviceCounter = 10;
    const auto base = reconstruct(p);
    ASSERT_NE(base, nullptr);
    EXPECT_TRUE(isVoltageCompanion(p, *base));

    struct Case {
        const char *name;
        std::function<void(SampleBlock &)> change;
        bool companion;
    };
    // The base block has an anchor and a counter but no period. Optional fields must agree in
    // presence as well as in value, so a missing anchor and an added period both fail. Rates are
    // compared as ratios: 4800000/1000 equals 4800/1.
    const Case cases[] = {
        {"other flags and values",
         [](SampleBlock &c) {
             c.flags = 0x1F;
             c.samples = std::vector<double>{0, 0};
         },
         true},
        {"other channel", [](SampleBlock &c) { c.channelId = "rx/ch1/current"; }, false},
        {"other first index", [](SampleBlock &c) { c.firstIndex += 1; }, false},
        {"other size", [](SampleBlock &c) { c.samples = std::vector<double>{0}; }, false},
        {"other rate", [](SampleBlock &c) { c.sampleRate = {2400, 1}; }, false},
        {"same rate written otherwise", [](SampleBlock &c) { c.sampleRate = {4800000, 1000}; }, true},
        {"no anchor", [](SampleBlock &c) { c.timeAnchor.reset(); }, false},
        {"other anchor", [](SampleBlock &c) { c.timeAnchor = 1.25; }, false},
        {"a period", [](SampleBlock &c) { c.samplePeriod = 1.0 / 4800; }, false},
        {"no device counter", [](SampleBlock &c) { c.deviceCounter.reset(); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SampleBlock candidate = *base;
        c.change(candidate);
        EXPECT_EQ(isVoltageCompanion(p, candidate), c.companion);
    }
}

TEST_F(Reconstruction, ADeliveredBlockMustBeWhatTheHostComputesBitForBit)
{
    // One code inside the table, one beyond it and one clip code, so the block holds an
    // interpolated value, an extrapolated one and a NaN for the cases to alter.
    const SampleBlock p = block({1000, 5000000, 8388607});
    const auto host = reconstruct(p);
    ASSERT_NE(host, nullptr);
    EXPECT_TRUE(canReconstructElectricalVoltage(p, *host, primary, companion));

    SampleBlock otherNaN = *host;
    // The sign bit differs, so a comparison of raw bits would reject this NaN.
    std::get<std::vector<double>>(otherNaN.samples)[2] = -std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(canReconstructElectricalVoltage(p, otherNaN, primary, companion));  // NaN equals NaN

    struct Case {
        const char *name;
        std::function<void(SampleBlock &)> change;
    };
    const Case cases[] = {
        {"one ulp off", [](SampleBlock &c) {
             auto &v = std::get<std::vector<double>>(c.samples);
             // The smallest step a double can take from 125000000 toward zero; a comparison with a
             // tolerance would let it pass.
             v[1] = std::nextafter(v[1], 0.0);
         }},
        {"rounded instead of truncated", [](SampleBlock &c) { std::get<std::vector<double>>(c.samples)[0] += 1; }},
        {"a value where none can be formed", [](SampleBlock &c) { std::get<std::vector<double>>(c.samples)[2] = 0; }},
        {"flag missing", [](SampleBlock &c) { c.flags &= ~kSampleOutOfRange; }},
        {"codes instead of values", [](SampleBlock &c) { c.samples = std::vector<std::int32_t>{1, 2, 3}; }},
        {"other place", [](SampleBlock &c) { c.firstIndex = 0; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SampleBlock candidate = *host;
        c.change(candidate);
        EXPECT_FALSE(canReconstructElectricalVoltage(p, candidate, primary, companion));
    }
    // Nothing to compare with when the host cannot compute.
    primary.settings.gain = 64;
    // The table is for gain 32, so the conversion gives null and even the host's own earlier block
    // is refused.
    EXPECT_FALSE(canReconstructElectricalVoltage(p, *host, primary, companion));
}

}  // namespace
}  // namespace tamrel
