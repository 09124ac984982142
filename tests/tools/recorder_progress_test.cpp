// The recording loop's reports of where the run stands, which the outputs
// that show a run as it goes rely on: one before anything else, more while
// samples flow, and a last one, with the run's final figures, before the
// outputs end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calendar.h"
#include "stream.h"

namespace {

using namespace tamrel::cli;

class ProgressLog final : public Sink {
public:
    struct Event {
        std::string what;  // "begin", "end" or a state name
        Progress progress;
    };
    std::vector<Event> events;
    std::uint64_t samples = 0;

    const std::string &name() const override { return path; }
    bool begin(const RunInfo &) override
    {
        events.push_back({"begin", {}});
        return true;
    }
    bool write(std::span<const TamrelDaqSample> block) override
    {
        samples += block.size();
        return true;
    }
    void progress(const Progress &p) override { events.push_back({stateName(p.state), p}); }
    bool end(const RunEnd &) override
    {
        events.push_back({"end", {}});
        return true;
    }
    void discard() noexcept override { events.push_back({"discard", {}}); }

private:
    std::string path = "log";
};

TEST(RecorderProgress, ReportsTheRunFromItsStartToTheFiguresItEndsWith)
{
    TamrelDaqHandle h = nullptr;
    ASSERT_EQ(tamrel_daq_open_simulator(&h), TAMREL_DAQ_OK);
    double rate = 0.0;
    ASSERT_EQ(tamrel_daq_get_sample_rate(h, &rate), TAMREL_DAQ_OK);
    ASSERT_EQ(tamrel_daq_start(h), TAMREL_DAQ_OK);

    Recording recording;
    recording.handle = h;
    recording.startedNs = monotonicNs();
    // Long enough for reports while samples flow (every quarter of a second).
    recording.limit = static_cast<std::uint64_t>(rate * 1.5);
    ProgressLog log;
    Sink *const sinks[] = {&log};
    ASSERT_EQ(record(recording, sinks, RunInfo{}), 0);  // closes the session

    ASSERT_GE(log.events.size(), 4u);
    EXPECT_EQ(log.events.front().what, "acquiring");
    EXPECT_EQ(log.events.front().progress.written, 0u);
    EXPECT_EQ(log.events[1].what, "begin");
    const auto &last = log.events.back();
    const auto &beforeEnd = log.events[log.events.size() - 2];
    EXPECT_EQ(last.what, "end");
    EXPECT_EQ(beforeEnd.what, "stopped");
    EXPECT_EQ(beforeEnd.progress.written, *recording.limit);
    EXPECT_EQ(beforeEnd.progress.written, log.samples);
    EXPECT_GE(beforeEnd.progress.stats.samples_total, *recording.limit);
    EXPECT_EQ(beforeEnd.progress.stats.samples_dropped, 0u);
    EXPECT_TRUE(beforeEnd.progress.reason.empty());

    // In between, only the acquiring state, with counts that never go back.
    std::uint64_t written = 0;
    int whileFlowing = 0;
    for (std::size_t i = 2; i + 2 < log.events.size(); ++i) {
        const auto &e = log.events[i];
        EXPECT_EQ(e.what, "acquiring");
        EXPECT_GE(e.progress.written, written);
        written = e.progress.written;
        whileFlowing += e.progress.written > 0 && e.progress.written < *recording.limit;
    }
    EXPECT_GE(whileFlowing, 1);
}

TEST(RecorderProgress, StateNamesAreThePlainWordsTheOutputsShow)
{
    const struct {
        Progress::State state;
        const char *name;
    } cases[] = {{Progress::State::Acquiring, "acquiring"},
                 {Progress::State::Reconnecting, "reconnecting"},
                 {Progress::State::Stopped, "stopped"},
                 {Progress::State::Failed, "failed"}};
    for (const auto &c : cases)
        EXPECT_STREQ(stateName(c.state), c.name);
}

}  // namespace
