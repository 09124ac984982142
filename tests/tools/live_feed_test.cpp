// The live page's feed: whatever the rate, a window holds at most about
// 2,000 points, and thinning keeps peaks, gaps and flagged samples.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "live/feed.h"

namespace {

using tamrel::PlotPoint;
using tamrel::live::Feed;
using tamrel::live::kWindowsS;

constexpr std::size_t kMostPoints = tamrel::live::kColumnPoints * (tamrel::live::kColumns + 1);

// Feeds `seconds` of a slow sine at rateHz, in blocks as the recorder
// writes them; `touch` may change sample i.
template <typename Touch>
void feedSine(Feed &feed, double rateHz, double seconds, Touch touch)
{
    const auto n = static_cast<std::size_t>(seconds * rateHz);
    std::vector<TamrelDaqSample> block;
    for (std::size_t i = 0; i < n; ++i) {
        TamrelDaqSample s{};
        s.time_s = static_cast<double>(i) / rateHz;
        s.value = std::sin(s.time_s);
        touch(i, s);
        block.push_back(s);
        if (block.size() == 4096 || i + 1 == n) {
            feed.add(block);
            block.clear();
        }
    }
}

void feedSine(Feed &feed, double rateHz, double seconds)
{
    feedSine(feed, rateHz, seconds, [](std::size_t, TamrelDaqSample &) {});
}

TEST(LiveFeed, AWindowHoldsAtMostAboutTwoThousandPointsAtAnyRate)
{
    const struct {
        double rateHz;
        double seconds;
    } cases[] = {{2.5, 320.0}, {1200.0, 320.0}, {38400.0, 31.0}};
    for (const auto &c : cases) {
        Feed feed;
        feedSine(feed, c.rateHz, c.seconds);
        for (std::size_t w = 0; w < kWindowsS.size() && kWindowsS[w] < c.seconds; ++w) {
            const auto points = feed.history(w);
            EXPECT_LE(points.size(), kMostPoints) << c.rateHz << " Hz, window " << kWindowsS[w];
            // The window is covered: from its start to the newest column.
            ASSERT_FALSE(points.empty());
            EXPECT_NEAR(points.back().x - points.front().x, kWindowsS[w], 2 * kWindowsS[w] / 500 + 1 / c.rateHz)
                << c.rateHz << " Hz, window " << kWindowsS[w];
            for (std::size_t i = 1; i < points.size(); ++i)
                ASSERT_GE(points[i].x, points[i - 1].x) << "window " << kWindowsS[w] << ", point " << i;
        }
    }
}

// One sample out of 38400 a second stands out in every window: a spike, a
// sample after a gap (the pen lifts before it), an alarm.
TEST(LiveFeed, ThinningKeepsPeaksGapsAndFlags)
{
    constexpr double kRate = 38400.0;
    constexpr std::size_t kSpike = 200'000;
    constexpr std::size_t kGap = 300'000;
    constexpr std::size_t kAlarm = 400'000;
    Feed feed;
    feedSine(feed, kRate, 12.0, [](std::size_t i, TamrelDaqSample &s) {
        if (i == kSpike)
            s.value = 50.0;
        if (i == kGap)
            s.flags = TAMREL_DAQ_SAMPLE_GAP | TAMREL_DAQ_SAMPLE_SIMULATED;
        if (i == kAlarm)
            s.flags = TAMREL_DAQ_SAMPLE_ALARM | TAMREL_DAQ_SAMPLE_SIMULATED;
        if (i != kAlarm && i != kGap)
            s.flags = TAMREL_DAQ_SAMPLE_SIMULATED;
    });
    for (std::size_t w = 1; w < kWindowsS.size(); ++w) {
        const auto points = feed.history(w);
        bool spike = false;
        int breaks = 0;
        int flagged = 0;
        for (const PlotPoint &p : points) {
            spike = spike || p.value == 50.0;
            breaks += p.breakFlag;
            flagged += p.flags != 0;
        }
        EXPECT_TRUE(spike) << "window " << kWindowsS[w];
        EXPECT_EQ(breaks, 1) << "window " << kWindowsS[w];
        // The alarm, and nothing for the simulated samples or the gap.
        EXPECT_EQ(flagged, 1) << "window " << kWindowsS[w];
    }
}

// What each turn hands on, put together, is the window's history: a reader
// that hears every update draws what a new reader's snapshot shows.
TEST(LiveFeed, FreshPointsAddUpToTheHistory)
{
    Feed feed;
    std::vector<PlotPoint> heard;
    for (int turn = 0; turn < 50; ++turn) {
        std::vector<TamrelDaqSample> block(480);
        for (std::size_t i = 0; i < block.size(); ++i) {
            block[i].time_s = (turn * 480.0 + static_cast<double>(i)) / 4800.0;
            block[i].value = static_cast<double>(i % 7);
        }
        feed.add(block);
        heard.insert(heard.end(), feed.fresh(0).begin(), feed.fresh(0).end());
        feed.takeFresh();
    }
    const auto history = feed.history(0);
    ASSERT_LE(history.size(), heard.size());
    const std::vector<PlotPoint> tail(heard.end() - static_cast<std::ptrdiff_t>(history.size()), heard.end());
    for (std::size_t i = 0; i < history.size(); ++i) {
        ASSERT_EQ(tail[i].x, history[i].x) << i;
        ASSERT_EQ(tail[i].value, history[i].value) << i;
    }
}

TEST(LiveFeed, TheMeanForATareIsOverTheLastSecondsOrTheNewestValue)
{
    Feed feed;
    EXPECT_FALSE(feed.mean(1.0));
    // 2 s at 1000 Hz: 1 for the first second, 3 for the second, then NaN.
    std::vector<TamrelDaqSample> block(2001);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i].time_s = static_cast<double>(i) / 1000.0;
        block[i].value = i < 1000 ? 1.0 : i < 2000 ? 3.0 : NAN;
    }
    feed.add(block);
    EXPECT_NEAR(*feed.mean(1.0), 3.0, 1e-9);
    EXPECT_NEAR(*feed.mean(2.0), 2.0, 0.01);
    EXPECT_EQ(*feed.mean(0.0), 3.0);  // the newest finite value
    // A tare of 3: what was recorded now reads 3 less.
    feed.shift(-3.0);
    EXPECT_NEAR(*feed.mean(1.0), 0.0, 1e-9);
    EXPECT_NEAR(*feed.mean(2.0), -1.0, 0.01);
    EXPECT_EQ(*feed.mean(0.0), 0.0);
}

}  // namespace
