// Long recordings with tamrel-daq stream, in a child process: calendar time,
// files in a rotating series, and a run that reopens its instrument after an
// unplug. Times are checked against each other and against the test's own
// clock reads, never against how fast anything ran.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

using namespace clitest;

// One recorded sample, as far as these tests compare it. rowsOf parses the value and raw columns
// too, but only to prove the row's shape.
struct Row {
    double time = 0.0;
    unsigned flags = 0;
    std::string utc;  // empty without the column
};

// The rows of a CSV recording after its header; fails the test on a row of
// another shape.
std::vector<Row> rowsOf(const std::vector<std::string> &lines, bool utcColumn)
{
    std::vector<Row> rows;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        Row row;
        double value = 0.0;
        int raw = 0;
        char utc[64] = {};
        int used = 0;
        // %n stores how many characters were consumed and does not count as a field, hence 5 or 4
        // below. The width 63 leaves room for the terminating zero in utc[64].
        const int fields = utcColumn ? std::sscanf(lines[i].c_str(), "%lf,%lf,%d,%u,%63[^,]%n", &row.time, &value,
                                                   &raw, &row.flags, utc, &used)
                                     : std::sscanf(lines[i].c_str(), "%lf,%lf,%d,%u%n", &row.time, &value, &raw,
                                                   &row.flags, &used);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function must
        // return its rows.
        EXPECT_EQ(fields, utcColumn ? 5 : 4) << "row " << i << ": " << lines[i];
        // The field count alone would accept trailing text: "0.1,2,3,0,x" read without the utc
        // column still gives 4 fields, but used stops before ",x". If the scan breaks off early,
        // used stays 0 and fails here as well.
        EXPECT_EQ(static_cast<std::size_t>(used), lines[i].size()) << "row " << i << ": " << lines[i];
        row.utc = utc;
        rows.push_back(row);
    }
    return rows;
}

// "2026-12-16T17:45:01.123456Z" in nanoseconds since the epoch; -1 when it
// has another shape.
long long utcNs(const std::string &text)
{
    tm parts{};
    int micro = 0;
    int used = 0;
    // The shape is 10 characters of date, T, 8 of time, a dot, 6 digits and Z, 27 in all. sscanf
    // returns 7 even when the closing Z is absent, because literal text is not counted; only used
    // reaching 27 proves that the Z was matched.
    if (text.size() != 27 ||
        std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &micro, &used) != 7 ||
        used != 27)
        return -1;
    // tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    // timegm reads the fields as UTC whatever the machine's time zone, where mktime would shift
    // them by the local offset. The widening comes before the multiplication so that the product
    // is computed in long long.
    return static_cast<long long>(::timegm(&parts)) * 1'000'000'000LL + micro * 1000LL;
}

// The same unit and epoch as utcNs, so a printed stamp and a clock read can be subtracted
// directly.
long long wallNs()
{
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

// Sorting makes the comparison independent of the order in which entries() returns the names. With
// numbers padded to four digits, name order is also the order of the series.
std::vector<std::string> sortedEntries(const Folder &folder)
{
    auto names = folder.entries();
    std::sort(names.begin(), names.end());
    return names;
}

// Consecutive samples one period apart: none lost, none twice.
void expectContinuous(const std::vector<Row> &rows, double rateHz)
{
    // Fewer than two rows pass without a check, so callers also check how many rows there are. The
    // flag of the first row is not looked at.
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const double step = rows[i].time - rows[i - 1].time;
        // At 600 Hz a step must be 1.667 ms give or take 0.417 ms. A lost sample doubles it to
        // 3.333 ms and a repeated one makes it 0, both outside. The ASSERT leaves this function at
        // the first break, so one fault does not print thousands of messages.
        ASSERT_NEAR(step, 1.0 / rateHz, 0.25 / rateHz) << "between rows " << i - 1 << " and " << i;
        ASSERT_EQ(rows[i].flags & TAMREL_DAQ_SAMPLE_GAP, 0u) << "row " << i;
    }
}

TEST(CliRecordingUsage, EveryBadValueIsRefusedBeforeAnythingIsOpened)
{
    const struct {
        // Appended at the very end, so in the cases that stop at a bare option, such as "--time",
        // nothing follows that could be taken for its value.
        std::vector<std::string> args;  // after "stream --simulator --output FILE"
        const char *named;
    } cases[] = {
        {{"--time", "local"}, "--time 'local': expected utc"},
        {{"--time"}, "--time needs a value: utc"},
        {{"--rotate", "abc"}, "--rotate 'abc': expected a duration above 0, e.g. 30s, 15m, 1h or 1d"},
        {{"--rotate", "0"}, "--rotate '0'"},
        {{"--rotate", "0s"}, "--rotate '0s'"},
        {{"--rotate", "-5m"}, "--rotate '-5m'"},
        {{"--rotate", "5x"}, "--rotate '5x'"},
        {{"--rotate", "m"}, "--rotate 'm'"},
        {{"--rotate", "1e99h"}, "--rotate '1e99h'"},
        {{"--rotate-size", "100"}, "--rotate-size '100': expected a size of at least 1k, e.g. 64k, 100M or 1G"},
        {{"--rotate-size", "1Q"}, "--rotate-size '1Q'"},
        {{"--rotate-size", "G"}, "--rotate-size 'G'"},
        {{"--rotate-size", "-1G"}, "--rotate-size '-1G'"},
        {{"--rotate", "1s", "--keep", "0"}, "--keep '0': expected a positive whole number of files"},
        {{"--rotate", "1s", "--keep", "1.5"}, "--keep '1.5'"},
        {{"--rotate", "1s", "--keep", "-2"}, "--keep '-2'"},
        {{"--keep", "3"}, "--keep needs --rotate or --rotate-size"},
        {{"--reconnect=0"}, "--reconnect '0': expected a duration above 0"},
        {{"--reconnect", "soon"}, "--reconnect 'soon'"},
        {{"--rotate", "1s", "--rotate", "2s"}, "--rotate is given twice"},
    };
    for (const auto &c : cases) {
        // A folder for each case, so that the check for an empty one at the end speaks for that
        // case alone.
        Folder folder;
        // --output is part of the base command because --rotate is refused without it, which would
        // hide the message a case is after.
        std::vector<std::string> args{"stream", "--simulator", "--output", (folder.path / "run.csv").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(::testing::PrintToString(args));
        Tool tool(args);
        EXPECT_EQ(tool.finish().code, kUsage);
        EXPECT_EQ(tool.out, "");
        const auto lines = linesOf(tool.err);
        // ASSERT, because the lines are indexed next.
        ASSERT_EQ(lines.size(), 2u) << tool.err;
        EXPECT_EQ(lines[0].rfind("tamrel-daq: ", 0), 0u) << tool.err;
        EXPECT_NE(lines[0].find(c.named), std::string::npos) << tool.err;
        EXPECT_EQ(lines[1], "Run 'tamrel-daq stream --help' for usage.");
        EXPECT_EQ(folder.entries(), std::vector<std::string>{});
    }
    // Rotation numbers the files of --output; standard output has none.
    Tool toStandardOutput({{"stream", "--simulator", "--rotate", "1s"}});
    EXPECT_EQ(toStandardOutput.finish().code, kUsage);
    EXPECT_NE(toStandardOutput.err.find("tamrel-daq: --rotate needs --output"), std::string::npos)
        << toStandardOutput.err;
}

// The utc column follows time_s to the microsecond from one anchor, which
// the test's own clock reads bracket (with room for a slow machine).
TEST(CliRecording, TheUtcColumnIsAnchoredOnceAtTheFirstSample)
{
    for (const char *format : {"csv", "text"}) {
        SCOPED_TRACE(format);
        // Read before the child starts and again after it has ended, so the first sample's stamp
        // must lie between the two.
        const long long before = wallNs();
        Tool tool({{"stream", "--simulator", "--samples", "600", "--time", "utc", "--format", format}});
        EXPECT_EQ(tool.finish().code, 0) << tool.err;
        const long long after = wallNs();
        const auto lines = linesOf(tool.out);
        ASSERT_EQ(lines.size(), 601u);
        std::vector<Row> rows;
        if (std::string_view(format) == "csv") {
            EXPECT_EQ(lines.front(), "time_s,value,raw,flags,utc");
            rows = rowsOf(lines, true);
        } else {
            // The text format is aligned with spaces, so the header is checked by its last two
            // column names only.
            EXPECT_TRUE(lines.front().ends_with("flags  utc")) << lines.front();
            for (std::size_t i = 1; i < lines.size(); ++i) {
                // The stamp contains no space, so it is whatever follows the last one. stod takes
                // the time from the front of the line and stops where the number ends; the flags
                // are not read and stay 0.
                const auto last = lines[i].rfind(' ');
                rows.push_back({std::stod(lines[i]), 0, lines[i].substr(last + 1)});
            }
        }
        const long long first = utcNs(rows.front().utc);
        // utcNs returns -1 for another shape, which ends the test here instead of producing odd
        // differences below.
        ASSERT_GT(first, 0) << rows.front().utc;
        EXPECT_GE(first, before - 2'000'000'000LL);
        EXPECT_LE(first, after + 2'000'000'000LL);
        for (const Row &row : rows) {
            const long long at = utcNs(row.utc);
            ASSERT_GT(at, 0) << row.utc;
            // Subtracting as integers first matters: nanoseconds since the epoch need more digits
            // than a double holds. The stamps carry whole microseconds, so their difference can
            // already be off by almost one, hence a tolerance of two. A stamp taken from a fresh
            // clock read per block would drift past it.
            EXPECT_NEAR(static_cast<double>(at - first) / 1e9, row.time - rows.front().time, 2e-6) << row.utc;
        }
    }
}

// One-second files over ten seconds: ten complete files, each with its
// header and one second of samples, joining without a gap or an overlap.
TEST(CliRecording, RotationByDurationSplitsBetweenSamplesAtTheSessionsRate)
{
    Folder folder;
    Tool tool({{"stream", "--simulator", "--rate", "600", "--seconds", "10", "--rotate", "1s", "--output",
                (folder.path / "run.csv").string()}});
    EXPECT_EQ(tool.finish().code, 0) << tool.err;
    std::vector<std::string> expected;
    // 10 s in files of 1 s give run-0001.csv to run-0010.csv. The run ends exactly where a file
    // does, and no empty eleventh file may appear.
    for (int i = 1; i <= 10; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "run-%04d.csv", i);
        expected.push_back(name);
    }
    ASSERT_EQ(sortedEntries(folder), expected);
    std::vector<Row> all;
    for (const std::string &name : expected) {
        SCOPED_TRACE(name);
        const auto lines = linesOf(contentOf(folder.path / name));
        // 600 samples and the header.
        ASSERT_EQ(lines.size(), 601u);
        EXPECT_EQ(lines.front(), "time_s,value,raw,flags");
        const auto rows = rowsOf(lines, false);
        // Joined in series order, so the step from the last row of one file to the first of the
        // next is checked like one inside a file.
        all.insert(all.end(), rows.begin(), rows.end());
    }
    expectContinuous(all, 600.0);
    const auto stats = statsOf(tool.err);
    ASSERT_TRUE(stats) << tool.err;
    EXPECT_EQ(stats->received, 6000u);
}

TEST(CliRecording, RotationBySizeAndKeepingTheNewestFiles)
{
    Folder folder;
    Tool bySize({{"stream", "--simulator", "--rate", "4800", "--samples", "10000", "--rotate-size", "64k",
                  "--output", (folder.path / "big.csv").string()}});
    EXPECT_EQ(bySize.finish().code, 0) << bySize.err;
    const auto names = sortedEntries(folder);
    // At least three files mean that at least two were closed by the size limit and go through the
    // bounds below.
    ASSERT_GE(names.size(), 3u);
    std::vector<Row> all;
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const std::string content = contentOf(folder.path / names[i]);
        // Full files close once they reach the size, within a slice of rows.
        if (i + 1 < names.size()) {
            EXPECT_GE(content.size(), 65536u);
            // 64k is 65536 bytes, and a file may pass it by less than 4096. The last file is left
            // out because it holds whatever remained.
            EXPECT_LT(content.size(), 65536u + 64 * 64);
        }
        const auto lines = linesOf(content);
        EXPECT_EQ(lines.front(), "time_s,value,raw,flags");
        const auto rows = rowsOf(lines, false);
        all.insert(all.end(), rows.begin(), rows.end());
    }
    EXPECT_EQ(all.size(), 10000u);
    expectContinuous(all, 4800.0);

    Folder kept;
    // 1200 samples at 600 Hz last 2 s, which makes eight files of 0.25 s. Keeping three leaves
    // numbers 6 to 8, so numbering goes on after the older ones are removed. The name has no
    // extension, and the number is then simply appended.
    Tool keep({{"stream", "--simulator", "--rate", "600", "--samples", "1200", "--rotate", "0.25s", "--keep", "3",
                "--output", (kept.path / "run").string()}});
    EXPECT_EQ(keep.finish().code, 0) << keep.err;
    EXPECT_EQ(sortedEntries(kept), (std::vector<std::string>{"run-0006", "run-0007", "run-0008"}));
    // 0.25 s at 600 Hz is 150 samples, plus the header.
    EXPECT_EQ(linesOf(contentOf(kept.path / "run-0006")).size(), 151u);
}

#ifdef TAMREL_DAQ_EMULATOR_TOOL
// Unplugged and plugged back in: one recording, one outage, the gap flag on
// the first sample after it, which stands later than the one before by at
// least the time it took.
TEST(CliRecording, ARunReopensItsInstrumentAfterAnUnplug)
{
    Folder folder;
    // The run is given the link and not the port behind it, so the same path can be opened again
    // after the replug.
    const std::string link = (folder.path / "instrument").string();
    Emulator emulator({"--rate", "100", "--link", link});
    ASSERT_FALSE(emulator.port.empty()) << emulator.tool.err;
    Tool tool({{"stream", "--port", link, "--reconnect", "--samples", "300"}});
    // 30 of 301 lines put the unplug well inside the run, with samples still to come on the other
    // side.
    ASSERT_TRUE(tool.waitForLines(30)) << tool.err;
    ASSERT_EQ(emulator.ask("unplug"), "ok unplug");
    // Read after the emulator has answered, so the outage may have begun slightly earlier; the
    // check below therefore allows a difference both ways.
    const long long unpluggedAt = wallNs();
    ASSERT_EQ(emulator.ask("replug").rfind("ok replug ", 0), 0u);
    EXPECT_EQ(tool.finish().code, 0) << tool.err;

    const auto lines = linesOf(tool.out);
    ASSERT_EQ(lines.size(), 301u) << tool.err;
    const auto rows = rowsOf(lines, false);
    std::vector<std::size_t> gaps;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        ASSERT_GT(rows[i].time, rows[i - 1].time) << "row " << i;
        // A step across the outage has no fixed length, so it is collected here, while unflagged
        // steps must keep to the 10 ms period.
        if (rows[i].flags & TAMREL_DAQ_SAMPLE_GAP)
            gaps.push_back(i);
        else
            EXPECT_NEAR(rows[i].time - rows[i - 1].time, 0.01, 0.0025) << "row " << i;
    }
    ASSERT_EQ(gaps.size(), 1u) << tool.out;
    // One and a half periods, more than the 12.5 ms the loop accepts for an unflagged step.
    EXPECT_GT(rows[gaps[0]].time - rows[gaps[0] - 1].time, 0.015);

    const auto stats = statsOf(tool.err);
    ASSERT_TRUE(stats) << tool.err;
    // The outage takes nothing from --samples: the run still delivers all 300.
    EXPECT_EQ(stats->received, 300u);
    EXPECT_EQ(stats->outages, 1u);
    EXPECT_NE(tool.err.find("tamrel-daq: acquisition failed: "), std::string::npos) << tool.err;
    EXPECT_NE(tool.err.find("; reopening the instrument\n"), std::string::npos) << tool.err;
    const auto at = tool.err.find("\noutage: ");
    ASSERT_NE(at, std::string::npos) << tool.err;
    // "\noutage: " is 9 characters long, so the first stamp starts at 9 and ends before 36; four
    // characters separate it from the second, at 40. A stamp of another shape becomes -1 and fails
    // one of the two checks that follow.
    const long long start = utcNs(tool.err.substr(at + 9, 27));
    const long long end = utcNs(tool.err.substr(at + 40, 27));
    EXPECT_LE(start, end) << tool.err;
    EXPECT_NEAR(static_cast<double>(start - unpluggedAt) / 1e9, 0.0, 5.0) << tool.err;
    emulator.stop();
}

// An instrument that stays away: the run gives up after the time allowed,
// fails, and keeps what it recorded.
TEST(CliRecording, ARunGivesUpReconnectingAfterTheTimeAllowedAndKeepsItsFile)
{
    Folder folder;
    const std::string link = (folder.path / "instrument").string();
    const fs::path file = folder.path / "run.csv";
    Emulator emulator({"--rate", "100", "--link", link});
    ASSERT_FALSE(emulator.port.empty()) << emulator.tool.err;
    Tool tool({{"stream", "--port", link, "--reconnect", "1s", "--output", file.string()}});
    // The rows go to a file here, so progress is asked of the emulator and not read from the
    // tool's output.
    ASSERT_TRUE(emulator.streamed(5));
    ASSERT_EQ(emulator.ask("unplug"), "ok unplug");
    EXPECT_EQ(tool.finish().code, kFailure) << tool.err;

    const auto stats = statsOf(tool.err);
    ASSERT_TRUE(stats) << tool.err;
    // An outage that never ended is counted too.
    EXPECT_EQ(stats->outages, 1u);
    const auto lines = linesOf(contentOf(file));
    expectCompleteRows(lines);
    // The header and one line for each sample the statistics claim, so the file and the report
    // agree after the failure.
    EXPECT_EQ(lines.size(), stats->received + 1);
    // The port is gone, not busy.
    EXPECT_NE(tool.err.find("tamrel-daq: gave up reopening the instrument after 1 s; the last try: cannot open " +
                            link + ": no such serial port ("),
              std::string::npos)
        << tool.err;
    EXPECT_NE(tool.err.find("\nrun: ended in failure after "), std::string::npos) << tool.err;
    // The link went with the port.
    EXPECT_EQ(sortedEntries(folder), (std::vector<std::string>{"run.csv"}));
    emulator.stop();
}
#endif

}  // namespace
