// The reader converts the instrument's blocks (codes timed by a sample period
// from an anchor) under no scale or a linear one without a call per sample.
// Whatever the block and the scale, what reaches tamrel_daq_read() must be
// what the core's per-sample functions give: rawAt, scaleInputAt,
// scaledValue, outsideScale and secondsAt.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/session_fixture.h"
#include "core/scale.h"

using namespace tamrel;
using namespace tamrel::testing;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The same double, NaN included, bit for bit otherwise.
bool same(double a, double b)
{
    // NaNs can differ in their bits, so any two count as equal. Everything else is compared by its
    // bytes, which also tells 0.0 from -0.0, unlike the == operator.
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A valid model without calibration points. An empty fullScale means that the scale states no
// band; callers add points, a reference frequency or electrical input afterwards.
ScaleModel linear(double gain, double offset, std::optional<double> fullScale, double nominalOffset)
{
    ScaleModel m;
    m.source = "test-linear";
    m.valid = true;
    m.gain = gain;
    m.offset = offset;
    m.fullScale = fullScale;
    m.nominalOffset = nominalOffset;
    return m;
}

struct Scales {
    const char *name;
    ScaleModel model;
};

// One scale for each property that could send the conversion down a different path: band or none,
// full scale 0, no points, one or several, a reference frequency, and code or electrical input. A
// new kind of scale belongs in this list, where it is tried on all the blocks.
std::vector<Scales> scales()
{
    ScaleModel onePoint = linear(0.5, -2.0, std::nullopt, 0.0);
    // The point lies on the line: 0.5 × 100 − 2 = 48. The same holds for the next scale, where 0.5
    // × −20 − 2 = −12.
    onePoint.points = {{100.0, 48.0}};
    ScaleModel zeroFullScale = linear(0.5, -2.0, 0.0, 0.0);
    zeroFullScale.points = {{-20.0, -12.0}};
    ScaleModel referenced = linear(2.0, 1.0, 10.0, 0.0);
    referenced.referenceFrequencyHz = 1000.0;
    // These points do not lie on the line given by gain 2 and offset 1, so a conversion that mixes
    // up points and line gives visibly different values.
    referenced.points = {{0.0, 0.0}, {10.0, 5.0}};
    ScaleModel table = linear(1.0, 0.25, std::nullopt, 0.0);
    // The slope changes at 0, from 2 per 1000 below to 3 per 1000 above, so no single line fits
    // this table.
    table.points = {{-1000.0, -2.0}, {0.0, 0.0}, {1000.0, 3.0}};
    ScaleModel electrical = linear(0.001, 0.5, 2.0, 0.25);
    electrical.electricalInput = true;
    ScaleModel electricalNoBand = linear(0.001, 0.0, std::nullopt, 0.0);
    electricalNoBand.electricalInput = true;
    return {
        {"raw", ScaleModel{}},
        {"nameplate band", linear(0.001, 3.0, 4.5, 1.0)},
        {"linear, no band, no points", linear(-0.25, 7.0, std::nullopt, 0.0)},
        {"linear, one point", onePoint},
        {"full scale 0 and one point", zeroFullScale},
        {"reference frequency", referenced},
        {"loading table", table},
        {"electrical band", electrical},
        {"electrical, no band", electricalNoBand},
    };
}

// A block of integer codes that starts at index 1000, not 0, so a conversion that forgets the
// first index shows up in the times. It has no anchor or period until timed() adds them.
std::shared_ptr<SampleBlock> codes(std::vector<std::int32_t> values, std::uint32_t flags)
{
    auto b = std::make_shared<SampleBlock>();
    b->channelId = "test/ch1";
    b->firstIndex = 1000;
    b->sampleRate = {38400, 1};
    b->flags = flags;
    b->samples = std::move(values);
    return b;
}

// Changes the block it is given and returns the same pointer, so it must be called before the
// block is handed to a session.
std::shared_ptr<SampleBlock> timed(std::shared_ptr<SampleBlock> b, double anchor, double period)
{
    b->timeAnchor = anchor;
    b->samplePeriod = period;
    return b;
}

// The companion is copied from the block before being attached, so it shares index, rate and
// timing, and only its channel, flags and samples differ. Pass as many voltages as the block has
// codes.
std::shared_ptr<const SampleBlock> withCompanion(std::shared_ptr<SampleBlock> b, std::vector<double> nanovolts,
                                                 std::uint32_t flags)
{
    auto c = std::make_shared<SampleBlock>(*b);
    c->channelId = "test/ch1-voltage";
    c->flags = flags;
    c->samples = std::move(nanovolts);
    b->companion = std::move(c);
    return b;
}

struct Blocks {
    const char *name;
    std::shared_ptr<const SampleBlock> block;
};

// Covers the ways a block can be timed, flagged and stored. The first ones carry both an anchor
// and a period; the later ones lack one or both, or hold doubles instead of codes.
std::vector<Blocks> blocks()
{
    // Includes the limits of signed 24-bit and 32-bit integers, and 99, 100 and 101 on either side
    // of the one-point scale's point at 100.
    const std::vector<std::int32_t> wide{0, 1, -1, 1500, -1500, 4000, 6000, -8388608, 8388607,
                                         std::numeric_limits<std::int32_t>::min(),
                                         std::numeric_limits<std::int32_t>::max(), 100, 99, 101};
    // One voltage for each of the 14 codes. NaN and infinity make the electrical scales produce
    // results that are not finite, while the codes beside them are ordinary numbers.
    const std::vector<double> nanovolts{0.0, 1e3, -1e3, 1.5e6, -1.5e6, 4e6, kNaN, 2.5e6, -2.5e6,
                                        1e300, -1e300, 1e5, std::numeric_limits<double>::infinity(), 0.5};
    auto rateTimed = codes(wide, 0);
    // Copies an empty code block for its channel, index and rate, then replaces the samples with
    // doubles.
    auto doubles = std::make_shared<SampleBlock>(*codes({}, 0));
    doubles->samples = std::vector<double>{1.0, -3.0, 5000.0};
    doubles->timeAnchor = 1.0;
    doubles->samplePeriod = 0.5;
    return {
        {"device-timed codes", timed(codes(wide, 0), 12.5, 1.0 / 38400.0)},
        {"device-timed codes flagged out of range and alarm",
         timed(codes(wide, kSampleOutOfRange | kSampleAlarm), 0.0, 0.001)},
        {"device-timed codes with their voltages", withCompanion(timed(codes(wide, 0), 3.0, 0.25), nanovolts, 0)},
        {"voltages flagged out of range",
         withCompanion(timed(codes(wide, kSampleGap), 3.0, 0.25), nanovolts, kSampleOutOfRange)},
        {"timed by the rate", rateTimed},
        {"anchor only", [&] {
             auto b = codes({5, 6}, 0);
             b->timeAnchor = 2.0;
             return std::shared_ptr<const SampleBlock>(b);
         }()},
        {"samples as doubles", doubles},
    };
}

// One sample as the per-sample functions make it; the tare is 0.
TamrelDaqSample expected(const SampleBlock &b, std::size_t i, const ScaleModel &m)
{
    const double r = b.rawAt(i);
    double v = r;
    std::uint32_t flags = b.flags;
    // The voltages' flags count only when the scale takes its input from them; under any other
    // scale a flagged companion leaves the sample's flags alone.
    if (m.electricalInput && b.companion)
        flags |= b.companion->flags;
    // Without a valid scale the value stays the raw reading, and no band is checked.
    if (m.valid) {
        const double x = b.scaleInputAt(i, m);
        v = scaledValue(x, m);
        // A result that is not finite is flagged as such and skips the band check, so this step
        // adds at most one of the two flags.
        if (!std::isfinite(v))
            flags |= kSampleNotFinite;
        else if (b.outsideScale(x, m))
            flags |= kSampleOutOfRange;
    }
    return TamrelDaqSample{b.secondsAt(i), v, static_cast<std::int32_t>(r), flags};
}

// Runs all 63 pairs of nine scales and seven blocks, each in a new session so that the statistics
// start from zero, and compares every sample with expected().
TEST(Conversion, EveryScaleAndBlockAsTheSampleFunctionsGiveIt)
{
    for (const Scales &s : scales()) {
        for (const Blocks &k : blocks()) {
            SCOPED_TRACE(std::string(s.name) + " / " + k.name);
            ScriptedSession session;
            {
                // The scale is shared session data, so it is set under its mutex, and before the
                // start so that the whole block is converted with it.
                std::lock_guard data(session.handle->dataMutex);
                session.handle->scale = s.model;
            }
            ASSERT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_OK);
            session.source->push(k.block);
            // The read below does not wait, so the block must have been taken in full by now or
            // the count would fall short.
            ASSERT_TRUE(session.source->waitUntilConsumed());
            std::vector<TamrelDaqSample> got(64);
            uint32_t count = 0;
            ASSERT_EQ(tamrel_daq_read(session.handle, got.data(), 64, &count, 0), TAMREL_DAQ_OK)
                << tamrel_daq_last_error();
            ASSERT_EQ(count, k.block->size());
            std::uint64_t invalid = 0;
            for (std::size_t i = 0; i < count; ++i) {
                const TamrelDaqSample want = expected(*k.block, i, s.model);
                EXPECT_TRUE(same(got[i].time_s, want.time_s)) << i << ": " << got[i].time_s;
                EXPECT_TRUE(same(got[i].value, want.value)) << i << ": " << got[i].value << " " << want.value;
                EXPECT_EQ(got[i].raw, want.raw) << i;
                EXPECT_EQ(got[i].flags, want.flags) << i;
                // Only alarms and results that are not finite count as invalid; a sample outside
                // the band is flagged but not counted.
                invalid += (want.flags & (kSampleAlarm | kSampleNotFinite)) ? 1 : 0;
            }
            TamrelDaqStats stats{};
            ASSERT_EQ(tamrel_daq_get_stats(session.handle, &stats), TAMREL_DAQ_OK);
            EXPECT_EQ(stats.samples_invalid, invalid);
            EXPECT_EQ(stats.samples_total, count);
        }
    }
}

// A run longer than the room left in the ring: the oldest samples are lost,
// counted, and the oldest kept says so.
TEST(Conversion, ARunLongerThanTheRingDropsTheOldestAndFlagsTheNewOldest)
{
    constexpr std::size_t kOver = 5;
    ScriptedSession session;
    {
        std::lock_guard data(session.handle->dataMutex);
        session.handle->scale = linear(0.001, 0.0, 4.5, 0.0);
    }
    ASSERT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_OK);
    // Each code equals its position in the block, so a raw value read back tells exactly which
    // samples survived.
    std::vector<std::int32_t> values(api::kSampleQueueCapacity + kOver);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<std::int32_t>(i);
    session.source->push(timed(codes(std::move(values), 0), 0.0, 0.001));
    ASSERT_TRUE(session.source->waitUntilConsumed());
    TamrelDaqStats stats{};
    ASSERT_EQ(tamrel_daq_get_stats(session.handle, &stats), TAMREL_DAQ_OK);
    EXPECT_EQ(stats.samples_dropped, kOver);
    // The total includes the dropped samples, so it is the capacity plus 5 although only the
    // capacity can be read.
    EXPECT_EQ(stats.samples_total, api::kSampleQueueCapacity + kOver);
    std::vector<TamrelDaqSample> got(api::kSampleQueueCapacity);
    uint32_t count = 0;
    ASSERT_EQ(tamrel_daq_read(session.handle, got.data(), static_cast<uint32_t>(got.size()), &count, 0),
              TAMREL_DAQ_OK);
    ASSERT_EQ(count, api::kSampleQueueCapacity);
    // Codes 0 to 4 are lost, so the oldest one kept is 5. It alone carries the gap flag, and the
    // newest code must still be at the end.
    EXPECT_EQ(got[0].raw, static_cast<int32_t>(kOver));
    EXPECT_EQ(got[0].flags, uint32_t{TAMREL_DAQ_SAMPLE_GAP});
    EXPECT_EQ(got[1].flags, 0u);
    EXPECT_EQ(got.back().raw, static_cast<int32_t>(api::kSampleQueueCapacity + kOver - 1));
}

// A timestamp the checks refuse part-way through a device-timed block: the
// samples before it are delivered, then the reader's failure.
TEST(Conversion, ATimestampPastTheDoubleRangeEndsTheRunAfterTheSamplesBeforeIt)
{
    ScriptedSession session;
    {
        std::lock_guard data(session.handle->dataMutex);
        session.handle->scale = linear(0.001, 0.0, 4.5, 0.0);
    }
    ASSERT_EQ(tamrel_daq_start(session.handle), TAMREL_DAQ_OK);
    session.source->push(timed(codes({7, 8, 9, 10}, 0), 0.0, 1e308));  // 2e308 is no double
    TamrelDaqSample samples[8];
    uint32_t count = 0;
    // The times are 0, 1e308 and then infinity, since the largest double is about 1.8e308. The
    // first read still succeeds with the two samples queued before the failure; the error is
    // reported by the next one. Codes 9 and 10 are never delivered.
    ASSERT_EQ(tamrel_daq_read(session.handle, samples, 8, &count, 10000), TAMREL_DAQ_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(samples[1].raw, 8);
    EXPECT_EQ(samples[1].time_s, 1e308);
    EXPECT_EQ(tamrel_daq_read(session.handle, samples, 8, &count, 10000), TAMREL_DAQ_ERR_FAILED);
    EXPECT_STREQ(tamrel_daq_last_error(), "Invalid sample timestamp");
}

}  // namespace
