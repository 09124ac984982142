#include "core/envelope.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "support/throws.h"

namespace tamrel {
namespace {

using test::throwsExactly;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Points at x = 0, 1, 2, ... with these values and no markers.
std::vector<PlotPoint> trace(const std::vector<double> &values)
{
    std::vector<PlotPoint> points;
    for (std::size_t i = 0; i < values.size(); ++i)
        points.push_back({static_cast<double>(i), values[i], 0, 0});
    return points;
}

std::vector<double> xsOf(const std::vector<PlotPoint> &points)
{
    std::vector<double> xs;
    for (const PlotPoint &p : points)
        xs.push_back(p.x);
    return xs;
}

const std::vector<double> kTwelve{5, 1, 9, 3, 3, 7, 2, 8, 4, 6, 0, 5};

TEST(PeakEnvelope, KeepsTheFirstLargestAndSmallestValueOfEachBucket)
{
    const auto points = trace(kTwelve);
    struct Case {
        std::size_t maxPoints;
        std::vector<double> xs;
    };
    const Case cases[] = {
        {4, {0, 2, 10, 11}},
        {6, {0, 1, 2, 7, 10, 11}},
        {7, {0, 1, 2, 7, 10, 11}},
        {12, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {1000, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.maxPoints);
        EXPECT_EQ(xsOf(peakEnvelope(points, c.maxPoints)), c.xs);
    }
    EXPECT_TRUE(throwsExactly<std::invalid_argument>([&] { peakEnvelope(points, 3); },
                                                     "Envelope needs at least four points"));
    EXPECT_TRUE(throwsExactly<std::invalid_argument>([] { peakEnvelope({}, 0); },
                                                     "Envelope needs at least four points"));
    EXPECT_TRUE(peakEnvelope({}, 4).empty());

    // Ties go to the first index; a flat bucket gives one point.
    EXPECT_EQ(xsOf(peakEnvelope(trace({0, 3, 3, 1, 1, 3, 1, 0}), 4)), (std::vector<double>{0, 1, 3, 7}));
    EXPECT_EQ(xsOf(peakEnvelope(trace({0, 2, 2, 2, 2, 2, 2, 0}), 4)), (std::vector<double>{0, 1, 7}));
}

TEST(PeakEnvelope, CarriesTheMarkersOfSkippedPointsToTheNextPointItKeeps)
{
    auto points = trace(kTwelve);
    points[3].flags = 8;
    points[5].breakFlag = 1;
    points[8].breakFlag = 1;
    const auto out = peakEnvelope(points, 6);
    ASSERT_EQ(xsOf(out), (std::vector<double>{0, 1, 2, 7, 10, 11}));
    EXPECT_EQ(out[3].flags, 1);  // x = 7: flags of x = 3, the break of x = 5
    EXPECT_EQ(out[3].breakFlag, 1);
    EXPECT_EQ(out[4].flags, 0);  // x = 10: the break of x = 8 is not repeated after x = 7
    EXPECT_EQ(out[4].breakFlag, 0);
    for (std::size_t i : {0u, 1u, 2u, 5u}) {
        EXPECT_EQ(out[i].flags, 0);
        EXPECT_EQ(out[i].breakFlag, 0);
    }

    // A kept point keeps its own markers; its flags read as set.
    points = trace(kTwelve);
    points[2].flags = 16;
    points[2].breakFlag = 1;
    points[11].breakFlag = 1;
    const auto own = peakEnvelope(points, 6);
    EXPECT_EQ(own[2].flags, 1);
    EXPECT_EQ(own[2].breakFlag, 1);
    EXPECT_EQ(own[5].breakFlag, 1);
    // Nothing is thinned when everything fits: markers stay as given.
    EXPECT_EQ(peakEnvelope(points, 12)[2].flags, 16);
}

TEST(PeakEnvelope, SeeksExtremesAmongNumbersOnly)
{
    // A NaN at the start of a bucket orders against nothing; were it the
    // bucket's first candidate it would stand for the bucket and hide 9 and -4.
    const auto out = peakEnvelope(trace({0, kNaN, 1, 9, 2, kNaN, -4, 0}), 4);
    EXPECT_EQ(xsOf(out), (std::vector<double>{0, 3, 6, 7}));
    // A bucket of NaN alone is represented by its first point.
    const auto holes = peakEnvelope(trace({0, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, 0}), 4);
    EXPECT_EQ(xsOf(holes), (std::vector<double>{0, 1, 7}));
}

// On long random traces with scattered markers: the size bound, both ends,
// the order, the global extremes, and no marker lost.
TEST(PeakEnvelope, KeepsPeaksAndMarkersOfLongTraces)
{
    std::mt19937 random(20240613);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::uniform_int_distribution<int> percent(0, 99);
    for (std::size_t n : {5u, 1000u, 100003u}) {
        for (std::size_t maxPoints : {4u, 5u, 64u, 2200u}) {
            SCOPED_TRACE(testing::Message() << n << " points to " << maxPoints);
            std::vector<PlotPoint> points;
            for (std::size_t i = 0; i < n; ++i) {
                const int p = percent(random);
                points.push_back({static_cast<double>(i), noise(random), std::uint8_t(p < 2 ? 8 : 0),
                                  std::uint8_t(p == 99 ? 1 : 0)});
            }
            const auto out = peakEnvelope(points, maxPoints);
            ASSERT_LE(out.size(), maxPoints);
            if (n <= maxPoints) {
                EXPECT_EQ(out.size(), n);
                continue;
            }
            EXPECT_EQ(out.front().x, 0.0);
            EXPECT_EQ(out.back().x, static_cast<double>(n - 1));
            const auto globalMax = std::max_element(points.begin(), points.end(),
                                                    [](auto &a, auto &b) { return a.value < b.value; });
            const auto globalMin = std::min_element(points.begin(), points.end(),
                                                    [](auto &a, auto &b) { return a.value < b.value; });
            EXPECT_NE(std::find_if(out.begin(), out.end(), [&](auto &p) { return p.x == globalMax->x; }), out.end());
            EXPECT_NE(std::find_if(out.begin(), out.end(), [&](auto &p) { return p.x == globalMin->x; }), out.end());

            std::size_t previous = 0;
            for (std::size_t k = 0; k < out.size(); ++k) {
                const auto index = static_cast<std::size_t>(out[k].x);
                ASSERT_TRUE(k == 0 || index > previous) << "order at " << k;
                EXPECT_EQ(out[k].value, points[index].value);
                bool flagged = points[index].flags != 0;
                bool skippedBreak = false;
                for (std::size_t j = (k == 0 ? 0 : previous + 1); j < index; ++j) {
                    flagged = flagged || points[j].flags != 0;
                    skippedBreak = skippedBreak || points[j].breakFlag != 0;
                }
                EXPECT_EQ(out[k].flags, flagged ? 1 : 0) << "at x = " << index;
                // A break is never lost: it is on this point, or on the one before.
                if (skippedBreak) {
                    EXPECT_TRUE(out[k].breakFlag != 0 || out[k - 1].breakFlag != 0) << "at x = " << index;
                }
                if (points[index].breakFlag != 0) {
                    EXPECT_EQ(out[k].breakFlag, 1);
                }
                previous = index;
            }
        }
    }
}

}  // namespace
}  // namespace tamrel
