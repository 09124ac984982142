// The parts of a long recording, in this process: calendar times, the wall
// clock's steps, and the series of files rotation makes, on fake outputs.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "calendar.h"
#include "sinks/rotation.h"

namespace {

using namespace tamrel::cli;

TEST(Calendar, IsoTimesTruncateToTheMicrosecondTowardThePast)
{
    const struct {
        std::int64_t ns;
        const char *text;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000000Z"},
        {1'797'443'101'123'456'789, "2026-12-16T17:45:01.123456Z"},
        {1'797'443'101'999'999'999, "2026-12-16T17:45:01.999999Z"},
        {-1, "1969-12-31T23:59:59.999999Z"},
        {951'782'400'000'000'000, "2000-02-29T00:00:00.000000Z"},
    };
    // One formatter serves all cases, so it meets the same second twice, then jumps back by
    // decades and forward again; a cached second that was not renewed would show.
    UtcFormatter rows;
    for (const auto &c : cases) {
        EXPECT_EQ(isoUtc(c.ns), c.text) << c.ns;
        EXPECT_EQ(rows.format(c.ns), c.text) << c.ns;  // the cached second follows
    }
}

// A pair holds the wall clock and the monotonic clock, both in nanoseconds. The watch compares
// their difference with the one it remembers, so time passing on both clocks alike is no step.
TEST(Calendar, AStepIsAChangeOfTheDistanceBetweenTheClocks)
{
    WallClockWatch watch({1'000'000'000'000, 5'000});
    // Both clocks moved alike, or the wall clock within the threshold.
    EXPECT_FALSE(watch.check({1'000'900'000'000, 900'005'000}));
    // The wall clock gained 2.000999 s and the monotonic clock 2 s: 0.999 ms apart, still no step.
    EXPECT_FALSE(watch.check({1'002'000'999'000, 2'000'005'000}));
    const auto back = watch.check({1'001'000'000'000, 3'000'005'000});
    ASSERT_TRUE(back);
    // Measured from the distance at the start: the wall clock gained 1 s while 3 s passed. The
    // 0.999 ms of the check before were not taken into the remembered distance, or the result
    // would differ by them.
    EXPECT_EQ(*back, -2'000'000'000);
    // The next comparison starts from the new distance.
    EXPECT_FALSE(watch.check({1'002'000'000'000, 4'000'005'000}));
    const ClockPair pair = readClockPair();
    EXPECT_GT(pair.realNs, 0);
    // The pair was read first, and the monotonic clock never goes back.
    EXPECT_LE(pair.monotonicNs, monotonicNs());
}

// The number has at least four digits and grows beyond them without being cut. Only the last dot
// of the file name starts an extension: a dot in a folder's name does not count, nor does one that
// begins the name.
TEST(Rotation, FilesAreNumberedBeforeTheExtension)
{
    const struct {
        const char *output;
        std::uint64_t number;
        const char *file;
    } cases[] = {
        {"run.csv", 1, "run-0001.csv"},
        {"data/run.h5", 12, "data/run-0012.h5"},
        {"run", 3, "run-0003"},
        {".run", 3, ".run-0003"},
        {"v1.2/run", 4, "v1.2/run-0004"},
        {"run.tar.gz", 5, "run.tar-0005.gz"},
        {"run.csv", 12345, "run-12345.csv"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(numberedPath(c.output, c.number), c.file) << c.output;
}

// An output that logs what it was given.
struct Log {
    std::vector<std::string> events;
    std::vector<std::string> refused;  // paths the factory cannot create
};

// Writes every call into a log shared by all files of a series, so the tests can check the order
// of calls across files. The log is held by reference and has to outlive the sinks.
class LoggingSink final : public Sink {
public:
    LoggingSink(Log &sinkLog, std::string sinkPath) : log(sinkLog), path(std::move(sinkPath)) {}
    const std::string &name() const override { return path; }
    bool begin(const RunInfo &) override
    {
        log.events.push_back("begin " + path);
        return true;
    }
    bool write(std::span<const TamrelDaqSample> block) override
    {
        for (const TamrelDaqSample &s : block)
            log.events.push_back(path + " " + std::to_string(s.raw));
        // A fixed 10 bytes a sample makes the size at which a file is full easy to work out.
        bytes += 10 * block.size();
        return true;
    }
    void outage(const Outage &o) override { log.events.push_back("outage " + o.reason); }
    bool end(const RunEnd &end) override
    {
        // RunEnd tells a file that closes because the next one follows from the last file of the
        // run; the log keeps the two apart.
        log.events.push_back(std::string(end.continues ? "rotate " : "end ") + path);
        return true;
    }
    void discard() noexcept override { log.events.push_back("discard " + path); }
    std::uint64_t bytesWritten() const override { return bytes; }

private:
    Log &log;
    std::string path;
    std::uint64_t bytes = 0;
};

RotatingSink::Factory factoryFor(Log &log)
{
    // A refused path returns null and sets the error without logging anything, so 'create' in the
    // log always means that a sink was made.
    return [&log](const std::string &path, int &error) -> std::unique_ptr<Sink> {
        for (const std::string &r : log.refused) {
            if (r == path) {
                error = ENOSPC;
                return nullptr;
            }
        }
        log.events.push_back("create " + path);
        return std::make_unique<LoggingSink>(log, path);
    };
}

std::vector<TamrelDaqSample> samples(int from, int count)
{
    std::vector<TamrelDaqSample> block;
    for (int i = from; i < from + count; ++i)
        block.push_back({i / 100.0, 0.0, i, 0});
    return block;
}

TEST(Rotation, EachSampleGoesToExactlyOneFileAndAFullFileClosesWhenTheNextSampleComes)
{
    Log log;
    RotationPlan plan;
    plan.samplesPerFile = 2;
    RotatingSink files("r.csv", plan, factoryFor(log));
    ASSERT_TRUE(files.createFirst());
    ASSERT_TRUE(files.begin(RunInfo{}));
    // One block of three is split: samples 0 and 1 fill the first file, sample 2 opens the second.
    ASSERT_TRUE(files.write(samples(0, 3)));
    files.outage(Outage{0, 0, "unplugged", 0});
    ASSERT_TRUE(files.write(samples(3, 1)));
    ASSERT_TRUE(files.end(RunEnd{}));
    // The next file is created before the full one closes and begins only afterwards. The second
    // file is full after sample 3, but no sample follows, so no empty third file is made.
    EXPECT_EQ(log.events, (std::vector<std::string>{
                              "create r-0001.csv", "begin r-0001.csv", "r-0001.csv 0", "r-0001.csv 1",
                              "create r-0002.csv", "rotate r-0001.csv", "begin r-0002.csv", "r-0002.csv 2",
                              "outage unplugged", "r-0002.csv 3", "end r-0002.csv"}));
}

TEST(Rotation, BySizeAFileClosesOnceItReachesTheSize)
{
    Log log;
    RotationPlan plan;
    plan.bytesPerFile = 25;  // 10 bytes a sample in the fake
    RotatingSink files("r", plan, factoryFor(log));
    ASSERT_TRUE(files.createFirst());
    ASSERT_TRUE(files.begin(RunInfo{}));
    // The size is checked between slices, not after each sample, so this file ends up with 40
    // bytes although its limit is 25.
    ASSERT_TRUE(files.write(samples(0, 4)));
    ASSERT_TRUE(files.end(RunEnd{}));
    // Written in slices of up to 64 samples: the block of 4 goes whole to the first.
    EXPECT_EQ(log.events, (std::vector<std::string>{"create r-0001", "begin r-0001", "r-0001 0", "r-0001 1",
                                                    "r-0001 2", "r-0001 3", "end r-0001"}));
    log.events.clear();
    RotatingSink again("s", plan, factoryFor(log));
    ASSERT_TRUE(again.createFirst());
    ASSERT_TRUE(again.begin(RunInfo{}));
    // Written one at a time, the samples bring the file to 20 bytes, then 30. That reaches 25, so
    // the fourth sample goes to a new file.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(again.write(samples(i, 1)));
    ASSERT_TRUE(again.end(RunEnd{}));
    EXPECT_EQ(log.events, (std::vector<std::string>{"create s-0001", "begin s-0001", "s-0001 0", "s-0001 1",
                                                    "s-0001 2", "create s-0002", "rotate s-0001", "begin s-0002",
                                                    "s-0002 3", "end s-0002"}));
}

// The next file cannot be made: the full one still closes whole, the run
// stops there, and nothing of the files closed so far is discarded.
TEST(Rotation, AFileThatCannotBeMadeEndsTheSeriesAfterClosingTheFullOne)
{
    Log log;
    log.refused = {"r-0002.csv"};
    RotationPlan plan;
    plan.samplesPerFile = 2;
    RotatingSink files("r.csv", plan, factoryFor(log));
    ASSERT_TRUE(files.createFirst());
    ASSERT_TRUE(files.begin(RunInfo{}));
    EXPECT_FALSE(files.write(samples(0, 3)));
    EXPECT_EQ(files.error(), ENOSPC);
    // After the failure the name is that of the file that could not be made, so an error message
    // built from name() and error() points to the right path.
    EXPECT_EQ(files.name(), "r-0002.csv");
    // The first file is already closed and belongs to the recording, so discarding adds no event
    // to the log.
    files.discard();
    EXPECT_EQ(log.events, (std::vector<std::string>{"create r-0001.csv", "begin r-0001.csv", "r-0001.csv 0",
                                                    "r-0001.csv 1", "rotate r-0001.csv"}));
}

}  // namespace
