/*
 * Tests how a block of samples is dated, read and judged against a scale. Rates are compared and
 * turned into seconds first; SampleBlock then adds its first index, anchor and period, and last
 * come raw values, scale input and the out-of-scale verdict. The timing tests build a new block
 * per row through timedBlock, while the scale tests share the blocks of a fixture.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "core/model.h"
#include "core/scale.h"
#include "support/throws.h"

namespace tamrel {
namespace {

using test::throwsExactly;

// As a double this rounds up to 2^64, 18446744073709551616, because a double holds 53 significant
// bits; the expected values below rely on that.
constexpr std::uint64_t kMaxIndex = std::numeric_limits<std::uint64_t>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Two rates with no zero part are equal when they reduce to the same fraction: 5/2 and 2500/1000
// both give 2.5. With a zero part there is no fraction to reduce, so 0/1 differs from 0/2. The
// rows near 2^64 need exact integers: as doubles, kMaxIndex and kMaxIndex - 1 would be the same
// number.
TEST(SampleRateEquality, ComparesReducedFractionsAndInvalidRatesFieldByField)
{
    struct Case {
        SampleRate a, b;
        bool equal;
    };
    const Case cases[] = {
        {{5, 2}, {2500, 1000}, true},
        {{4800, 1}, {9600, 2}, true},
        {{6, 4}, {3, 2}, true},
        {{3, 2}, {2, 3}, false},
        {{7, 1}, {14, 3}, false},
        {{0, 1}, {0, 1}, true},
        {{0, 1}, {0, 2}, false},
        {{5, 2}, {0, 1}, false},
        {{5, 0}, {5, 0}, true},
        {{5, 0}, {10, 0}, false},
        {{5, 2}, {5, 0}, false},
        {{kMaxIndex, kMaxIndex}, {1, 1}, true},
        {{std::uint64_t{1} << 63, std::uint64_t{1} << 62}, {2, 1}, true},
        {{kMaxIndex, 1}, {kMaxIndex - 1, 1}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.a.numerator << "/" << c.a.denominator << " vs "
                                        << c.b.numerator << "/" << c.b.denominator);
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.b == c.a, c.equal);
        EXPECT_EQ(c.a != c.b, !c.equal);
    }
}

TEST(SampleRate, HertzAndSecondsTreatPartsAndIndexAsUnsigned)
{
    EXPECT_EQ((SampleRate{2500, 1000}.hertz()), 2.5);
    EXPECT_EQ((SampleRate{5, 2}.secondsAt(5)), 2.0);
    // Read as signed, the all-ones value would be -1 and the rate negative.
    EXPECT_EQ((SampleRate{kMaxIndex, 1}.hertz()), 18446744073709551616.0);
    EXPECT_EQ((SampleRate{1, kMaxIndex}.secondsAt(1)), 18446744073709551616.0);
    EXPECT_EQ((SampleRate{1, 1}.secondsAt(std::uint64_t{1} << 63)), 9223372036854775808.0);
}

TEST(SampleRate, ZeroPartIsRefusedBeforeAnyDivision)
{
    for (const SampleRate rate : {SampleRate{0, 1}, SampleRate{1, 0}, SampleRate{0, 0}}) {
        SCOPED_TRACE(testing::Message() << rate.numerator << "/" << rate.denominator);
        EXPECT_TRUE(throwsExactly<std::invalid_argument>([&] { rate.hertz(); }, "Invalid sample rate"));
        EXPECT_TRUE(throwsExactly<std::invalid_argument>([&] { rate.secondsAt(0); }, "Invalid sample rate"));
    }
}

// Inputs of one secondsAt call. An empty anchor or period means the block has none, which is
// different from 0.0: a zero anchor is a valid time, a zero period is an error.
struct TimingCase {
    const char *name;
    std::uint64_t firstIndex;
    SampleRate rate;
    std::optional<double> anchor;
    std::optional<double> period;
    std::size_t index;
};

SampleBlock timedBlock(const TimingCase &c)
{
    SampleBlock block;
    block.firstIndex = c.firstIndex;
    block.sampleRate = c.rate;
    block.timeAnchor = c.anchor;
    block.samplePeriod = c.period;
    // The sixteen samples only give the block some content: rows below ask for index 50 and expect
    // a time, so secondsAt does not limit the index to size().
    block.samples = std::vector<std::int32_t>(16);
    return block;
}

TEST(SampleBlockSeconds, CountsFromAcquisitionStartOrFromTheAnchor)
{
    struct Case {
        TimingCase timing;
        double seconds;
    };
    const Case cases[] = {
        {{"rate only: from acquisition start", 1000, {100, 1}, {}, {}, 0}, 10.0},
        {{"rate only, later sample", 1000, {100, 1}, {}, {}, 50}, 10.5},
        {{"fractional rate", 0, {5, 2}, {}, {}, 5}, 2.0},
        {{"anchor: block-relative index", 1000, {100, 1}, 3.0, {}, 0}, 3.0},
        {{"anchor, later sample", 1000, {100, 1}, 3.0, {}, 50}, 3.5},
        {{"anchor and period", 1000, {100, 1}, 3.0, 0.02, 10}, 3.2},
        {{"period ignores the rate", 0, {0, 0}, 1.0, 0.5, 2}, 2.0},
        {{"last representable index", kMaxIndex, {1, 1}, {}, {}, 0}, 18446744073709551616.0},
        {{"last index, with anchor", kMaxIndex, {1, 1}, 1.0, {}, 0}, 1.0},
        {{"zero anchor", 0, {100, 1}, 0.0, {}, 0}, 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.timing.name);
        EXPECT_DOUBLE_EQ(timedBlock(c.timing).secondsAt(c.timing.index), c.seconds);
    }
}

// Rows with several bad inputs at once fix the order of the checks through the text that wins.
// kMaxIndex + 1 does not fit in 64 bits and is refused even with an anchor, where firstIndex would
// not enter the time. An invalid rate raises invalid_argument; the other refusals here are
// runtime_error.
TEST(SampleBlockSeconds, RefusesUnusableTimingInCheckOrder)
{
    struct Case {
        TimingCase timing;
        bool invalidArgument;  // else runtime_error
        const char *text;
    };
    const Case cases[] = {
        // The anchor is checked first, then the index, then the period.
        {{"period without anchor", kMaxIndex, {100, 1}, {}, 0.0, 1}, false,
         "Sample period requires time anchor"},
        {{"period: index overflow", kMaxIndex, {100, 1}, 0.0, 0.0, 1}, false, "Sample index overflow"},
        {{"rate: index overflow", kMaxIndex, {100, 1}, {}, {}, 1}, false, "Sample index overflow"},
        {{"rate and anchor: index overflow", kMaxIndex, {100, 1}, 5.0, {}, 1}, false,
         "Sample index overflow"},
        {{"index overflow before invalid rate", kMaxIndex, {0, 1}, {}, {}, 1}, false,
         "Sample index overflow"},
        {{"zero period", 0, {100, 1}, 1.0, 0.0, 0}, false, "Invalid sample period"},
        {{"negative period", 0, {100, 1}, 1.0, -0.01, 0}, false, "Invalid sample period"},
        {{"NaN period", 0, {100, 1}, 1.0, kNaN, 0}, false, "Invalid sample period"},
        {{"infinite period", 0, {100, 1}, 1.0, kInf, 0}, false, "Invalid sample period"},
        {{"negative anchor", 0, {100, 1}, -1.0, {}, 0}, false, "Invalid sample timestamp"},
        {{"negative anchor with period", 0, {100, 1}, -1.0, 0.02, 10}, false, "Invalid sample timestamp"},
        {{"NaN anchor", 0, {100, 1}, kNaN, {}, 0}, false, "Invalid sample timestamp"},
        {{"infinite anchor", 0, {100, 1}, kInf, 0.02, 0}, false, "Invalid sample timestamp"},
        {{"zero rate", 0, {0, 1}, {}, {}, 0}, true, "Invalid sample rate"},
        {{"zero rate with anchor", 0, {100, 0}, 1.0, {}, 0}, true, "Invalid sample rate"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.timing.name);
        const SampleBlock block = timedBlock(c.timing);
        const auto call = [&] { block.secondsAt(c.timing.index); };
        if (c.invalidArgument)
            EXPECT_TRUE(throwsExactly<std::invalid_argument>(call, c.text));
        else
            EXPECT_TRUE(throwsExactly<std::runtime_error>(call, c.text));
    }
}

// The values come back as double, which holds every 32-bit integer exactly, so EXPECT_EQ is right
// here even at both ends of the int32 range.
TEST(SampleBlockRaw, ReturnsStoredValuesExactlyAndChecksTheIndex)
{
    SampleBlock ints;
    ints.samples = std::vector<std::int32_t>{-8388608, 8388607, std::numeric_limits<std::int32_t>::min(),
                                             std::numeric_limits<std::int32_t>::max()};
    ASSERT_EQ(ints.size(), 4u);
    EXPECT_EQ(ints.rawAt(0), -8388608.0);
    EXPECT_EQ(ints.rawAt(1), 8388607.0);
    EXPECT_EQ(ints.rawAt(2), -2147483648.0);
    EXPECT_EQ(ints.rawAt(3), 2147483647.0);
    EXPECT_THROW(ints.rawAt(4), std::out_of_range);

    SampleBlock doubles;
    doubles.samples = std::vector<double>{0.25, -1.5e9};
    ASSERT_EQ(doubles.size(), 2u);
    EXPECT_EQ(doubles.rawAt(0), 0.25);
    EXPECT_EQ(doubles.rawAt(1), -1.5e9);
    EXPECT_THROW(doubles.rawAt(2), std::out_of_range);
    // The largest index would slip past a check written as index + 1 <= size(), since the sum
    // wraps to 0.
    EXPECT_THROW(doubles.rawAt(std::numeric_limits<std::size_t>::max()), std::out_of_range);
}

// A bridge block of raw codes with its electrical companion in nanovolts.
class BlockWithCompanion : public testing::Test {
protected:
    BlockWithCompanion()
    {
        primary.samples = std::vector<std::int32_t>{100, 200, 300};
        auto electrical = std::make_shared<SampleBlock>();
        electrical->samples = std::vector<double>{9.0, 1500000.0, -2500.0};
        companion = electrical;
        // primary and the fixture point at the same companion block, so flags set through the
        // fixture's pointer show up in primary, and a test that resets primary's pointer can put
        // it back.
        primary.companion = electrical;
    }

    static ScaleModel electricalModel()
    {
        ScaleModel m;
        m.valid = true;
        m.electricalInput = true;
        return m;
    }

    SampleBlock primary;
    std::shared_ptr<SampleBlock> companion;
};

// A model without electricalInput gets the raw code, 200 at index 1. With it, the companion's
// nanovolts are divided by 1000: 1500000 gives 1500 and -2500 gives -2.5.
TEST_F(BlockWithCompanion, ScaleInputIsTheRawCodeOrTheCompanionInMicrovolts)
{
    ScaleModel codes;
    codes.valid = true;
    EXPECT_EQ(primary.scaleInputAt(1, codes), 200.0);
    EXPECT_EQ(primary.scaleInputAt(1, electricalModel()), 1500.0);
    EXPECT_EQ(primary.scaleInputAt(2, electricalModel()), -2.5);
    EXPECT_EQ(primary.scaleInputAt(0, electricalModel()), 0.009);  // 9 × 0.001 would round up

    primary.companion.reset();
    // A missing companion gives NaN rather than the raw code, which would be a number in the wrong
    // unit.
    EXPECT_TRUE(std::isnan(primary.scaleInputAt(1, electricalModel())));
    EXPECT_EQ(primary.scaleInputAt(1, codes), 200.0);
}

// An input is outside when it exceeds the rated range (600 against 500) or the table (400 against
// 300), even with no flag set. kSampleOutOfRange counts only from the block that supplied the
// input: primary for codes, the companion for electrical input. For codes, a table that covers the
// input overrides the flag; for electrical input it does not.
TEST_F(BlockWithCompanion, OutsideScaleCombinesRangeAndExtrapolationFlags)
{
    ScaleModel linear;  // nameplate-like: no points, range 500
    linear.valid = true;
    linear.fullScale = 500.0;
    ScaleModel table = loadingScale({{0, 0}, {300, 50}}, "table");
    ScaleModel electricalTable = table;
    electricalTable.electricalInput = true;
    ScaleModel electricalLinear = linear;
    electricalLinear.electricalInput = true;

    struct Case {
        const char *name;
        const ScaleModel *model;
        std::uint32_t blockFlags;
        std::optional<std::uint32_t> companionFlags;  // absent: no companion
        double input;
        bool outside;
    };
    const Case cases[] = {
        {"inside everything", &linear, 0, 0, 100, false},
        {"beyond the rated range", &linear, 0, 0, 600, true},
        {"beyond the table", &table, 0, 0, 400, true},
        {"no table, block extrapolated", &linear, kSampleOutOfRange, 0, 100, true},
        {"raw model, block extrapolated", nullptr, kSampleOutOfRange, {}, 100, true},
        {"table covers an extrapolated block", &table, kSampleOutOfRange, 0, 100, false},
        {"code input ignores the companion", &linear, 0, kSampleOutOfRange, 100, false},
        {"electrical input, companion extrapolated", &electricalLinear, 0, kSampleOutOfRange, 100, true},
        {"electrical table, companion extrapolated", &electricalTable, 0, kSampleOutOfRange, 100, true},
        {"electrical table, only block flagged", &electricalTable, kSampleOutOfRange, 0, 100, false},
        {"electrical input, no companion", &electricalTable, 0, {}, 100, false},
        {"other companion flags", &electricalLinear, 0, kSampleGap | kSampleNotFinite, 100, false},
    };
    const ScaleModel raw = rawScale();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // primary lives through all rows, so each pass must set both its flags and its companion;
        // otherwise a row without a companion would leave the next one without it.
        primary.flags = c.blockFlags;
        if (c.companionFlags) {
            companion->flags = *c.companionFlags;
            primary.companion = companion;
        } else {
            primary.companion.reset();
        }
        EXPECT_EQ(primary.outsideScale(c.input, c.model ? *c.model : raw), c.outside);
    }
}

}  // namespace
}  // namespace tamrel
