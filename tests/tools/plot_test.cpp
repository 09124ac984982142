// Pictures of recordings: the thinned trace, its flagged stretches, the SVG
// and the CSV reader in this process; the plot command and stream --plot in
// a child process, as a user runs them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "plot/recording.h"
#include "plot/svg.h"
#include "plot/trace.h"
#include "tamrel_daq.h"

// POSIX leaves this declaration to the program. tool() hands it to posix_spawn so that the child
// runs with the environment of the tests.
extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace tamrel;
using namespace tamrel::plot;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The sample flags of the C interface, as unsigned bits.
constexpr std::uint32_t kAlarm = TAMREL_DAQ_SAMPLE_ALARM;
constexpr std::uint32_t kGap = TAMREL_DAQ_SAMPLE_GAP;
constexpr std::uint32_t kOutOfRange = TAMREL_DAQ_SAMPLE_OUT_OF_RANGE;
constexpr std::uint32_t kNotFinite = TAMREL_DAQ_SAMPLE_NOT_FINITE;

// A file that cannot be opened reads as an empty string, without an error, so a caller that
// expects content notices the absence only through its own comparison.
std::string readFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path &path, const std::string &content)
{
    // Opening truncates whatever was there, and the stream's destructor flushes and closes, so the
    // full content is on disk when the function returns.
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// A folder of its own for each test, removed afterwards.
class Scratch : public testing::Test {
protected:
    Scratch()
    {
        // mkdtemp replaces the six X's in place, so the name must be a writable string and is only
        // valid as a path after the call.
        std::string name = (fs::temp_directory_path() / "tamrel-plot-XXXXXX").string();
        if (!::mkdtemp(name.data()))
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        dir = name;
    }
    ~Scratch() override
    {
        // The overload with an error code does not report a failed removal by throwing; an
        // exception leaving a destructor would end the whole test program.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // Names in the folder, sorted: what a run left behind.
    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        // A directory is listed in no specified order; sorting lets the tests compare the result
        // with a literal list.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir;
};

// The rows of a recording: time, value, raw, flags.
std::string recording(std::size_t n, double rateHz = 4800.0)
{
    std::string text = std::string(kRecordingHeader) + "\n";
    char row[96];
    for (std::size_t i = 0; i < n; ++i) {
        // With six decimals, the second row at 4800 Hz is written as 0.000208, so times read back
        // are rounded and the rate computed from them is only nearly 4800.
        const double t = static_cast<double>(i) / rateHz;
        // A 3 Hz sine between 25 and 45. The raw column is the value times 1000 with the fraction
        // cut off, so the first row reads 0.000000,35,35000,4.
        const double v = 35.0 + 10.0 * std::sin(2.0 * M_PI * 3.0 * t);
        std::snprintf(row, sizeof row, "%.6f,%.9g,%d,%u\n", t, v, static_cast<int>(v * 1000.0), 4u);
        text += row;
    }
    return text;
}

// readRecording over a file holding `content`.
Trace readText(const fs::path &path, const std::string &content)
{
    writeFile(path, content);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "open");
    Trace trace;
    try {
        // Throws CsvError at a bad row. The descriptor is not owned by an object here, so it has
        // to be closed on this path as well as on the normal one.
        readRecording(fd, trace);
    } catch (...) {
        ::close(fd);
        // Rethrows the same exception object, so the tests can still catch a CsvError and ask for
        // its line.
        throw;
    }
    ::close(fd);
    return trace;
}

// Tags open and close in order, and the document is one <svg> element.
::testing::AssertionResult wellFormed(const std::string &svg)
{
    // Names of the elements entered and not yet closed, innermost last. A label written without
    // escaping shows up here too: a raw A<1> would push an element named 1, and the next closing
    // tag would not match it.
    std::vector<std::string> open;
    // Scanning starts at the <svg> tag because the XML declaration has no closing tag and would
    // stay on the stack to the end.
    std::size_t at = svg.find("<svg");
    if (svg.rfind("<?xml", 0) != 0 || at == std::string::npos)
        return ::testing::AssertionFailure() << "no XML declaration or <svg> element";
    while ((at = svg.find('<', at)) != std::string::npos) {
        const std::size_t end = svg.find('>', at);
        if (end == std::string::npos)
            return ::testing::AssertionFailure() << "unclosed tag at " << at;
        const std::string tag = svg.substr(at + 1, end - at - 1);
        // The search for the end of the name starts at index 1 to pass over the slash of a closing
        // tag. From 'path d="..."/' it takes 'path', from '/svg' it takes 'svg'. Without a blank
        // or slash after the name the length is huge, and substr stops at the end of the tag.
        const std::string name = tag.substr(tag[0] == '/' ? 1 : 0, tag.find_first_of(" />", 1) - (tag[0] == '/'));
        if (tag[0] == '/') {
            if (open.empty() || open.back() != name)
                return ::testing::AssertionFailure()
                       << "</" << name << "> closes " << (open.empty() ? "nothing" : open.back());
            // Only the innermost open element may close, so overlapping elements fail even if
            // their tags balance in number.
            open.pop_back();
        } else if (tag.back() != '/') {
            // A tag that ends in a slash closes itself and never goes on the stack.
            open.push_back(name);
        }
        at = end + 1;
    }
    if (!open.empty())
        return ::testing::AssertionFailure() << "<" << open.back() << "> never closed";
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// The trace

TEST(Trace, ThinsAnyLengthToThePicturesPointsKeepingPeaksAndGapsEvenly)
{
    // Two million samples of noise with one spike up, one down and one gap.
    Trace trace;
    // A fixed seed repeats the same noise on every run, so a failure can be reproduced.
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    const std::size_t n = 2'000'000;
    for (std::size_t i = 0; i < n; ++i) {
        double v = noise(random);
        if (i == 1'234'567)
            v = 100.0;
        if (i == 345'678)
            v = -100.0;
        // The gap lies on a single sample that has no special value, so thinning may well drop the
        // point itself; only the break it causes has to survive.
        trace.add(static_cast<double>(i) / 4800.0, v, i == 1'500'000 ? kGap : 0u);
    }
    const auto points = trace.points(2000);
    ASSERT_LE(points.size(), 2000u);
    // A lower bound as well: a thinning that kept just the ends and the spikes would pass the
    // other limit but draw a useless line.
    ASSERT_GE(points.size(), 1000u);
    // The comparison is exact because kept points are samples as they were added, not averages of
    // their neighbours.
    const auto has = [&](double value) {
        return std::any_of(points.begin(), points.end(), [&](const PlotPoint &p) { return p.value == value; });
    };
    EXPECT_TRUE(has(100.0));
    EXPECT_TRUE(has(-100.0));
    EXPECT_EQ(points.front().x, 0.0);
    EXPECT_EQ(points.back().x, static_cast<double>(n - 1) / 4800.0);
    // The pen lifts at the gap: on the first point kept from it on.
    const double gapTime = 1'500'000 / 4800.0;
    // The flagged sample is at 312.5 s. The first kept point at or after that time has to carry
    // the break, whichever sample it is.
    const auto after = std::find_if(points.begin(), points.end(), [&](const PlotPoint &p) { return p.x >= gapTime; });
    ASSERT_NE(after, points.end());
    EXPECT_EQ(after->breakFlag, 1);
    // One gap gives one break: the mark must be neither lost nor copied to other points while the
    // trace is thinned.
    EXPECT_EQ(std::count_if(points.begin(), points.end(), [](const PlotPoint &p) { return p.breakFlag != 0; }), 1);
    // Every tenth of the time holds about a tenth of the points: thinning
    // treats the start of a long recording like its end.
    const double duration = points.back().x;
    for (int tenth = 0; tenth < 10; ++tenth) {
        // The intervals include their start and leave out their end, so no point counts twice. The
        // very last point falls in none, which is far below the tolerance.
        const auto inTenth = std::count_if(points.begin(), points.end(), [&](const PlotPoint &p) {
            return p.x >= duration * tenth / 10.0 && p.x < duration * (tenth + 1) / 10.0;
        });
        // A share between 8 and 12 percent passes. Thinning that kept halving the older part would
        // leave the first tenths nearly empty.
        EXPECT_NEAR(static_cast<double>(inTenth) / static_cast<double>(points.size()), 0.1, 0.02) << tenth;
    }
}

// A break belongs to the first point after an interruption. A value that is not finite yields no
// point, so its break moves to the next one; a gap sample has a value and carries the break
// itself.
TEST(Trace, LiftsThePenAtGapsAndValuesThatAreNotFinite)
{
    Trace trace;
    const double values[] = {1, 2, kNaN, 4, 5, 6, 7};
    const std::uint32_t flags[] = {0, 0, kNotFinite, 0, 0, kGap, 0};
    for (int i = 0; i < 7; ++i)
        trace.add(i * 0.5, values[i], flags[i]);
    const auto points = trace.points(100);
    ASSERT_EQ(points.size(), 6u);  // the NaN is no point
    // The points left are 1, 2, 4, 5, 6 and 7: the break before 4 comes from the NaN, the one
    // before 6 from the gap flag.
    const std::uint8_t breaks[] = {0, 0, 1, 0, 1, 0};
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(points[i].breakFlag, breaks[i]) << "at " << points[i].x;
    // The NaN still counts as a sample although it is not drawn.
    EXPECT_EQ(trace.samples(), 7u);
    EXPECT_DOUBLE_EQ(trace.estimatedRateHz(), 2.0);  // the gap's spacing left out
}

// The kinds are tracked independently, so one sample can lie in stretches of several kinds.
// Samples are 0.1 s apart, which makes sample 15 the one at 1.5 s.
TEST(Trace, KeepsFlaggedStretchesOfEachKind)
{
    Trace trace;
    for (int i = 0; i < 40; ++i) {
        std::uint32_t f = 0;
        if (i >= 10 && i < 20)
            f |= kAlarm;
        // Lies inside the alarm on purpose: samples 15 to 17 carry both flags and have to count
        // for both kinds, without splitting the alarm in two.
        if (i >= 15 && i < 18)
            f |= kOutOfRange;
        if (i == 30)
            f |= kGap;
        if (i == 35)
            f |= kNotFinite;
        // Sample 36 is NaN without a flag, right after sample 35, which has the flag but a finite
        // value. Either one is enough for a sample to count as having no value.
        trace.add(i * 0.1, i == 36 ? kNaN : 1.0, f);
    }
    struct Expected {
        Region kind;
        std::vector<Span> spans;
        std::uint64_t flagged;
    };
    // A gap stretches from the sample before the flagged one, 2.9, to the flagged one, 3.0, since
    // the missing time lies between them. The other kinds run from their first to their last
    // flagged sample.
    const Expected expected[] = {
        {Region::Gap, {{2.9, 3.0}}, 1},
        {Region::Alarm, {{1.0, 1.9}}, 10},
        {Region::OutOfRange, {{1.5, 1.7}}, 3},
        {Region::NoValue, {{3.5, 3.6}}, 2},
    };
    for (const Expected &e : expected) {
        SCOPED_TRACE(static_cast<int>(e.kind));
        const auto &spans = trace.spans(e.kind);
        ASSERT_EQ(spans.size(), e.spans.size());
        for (std::size_t i = 0; i < spans.size(); ++i) {
            // Times such as 29 * 0.1 are not exact in binary, so the ends are compared with a
            // tolerance of a few units in the last place.
            EXPECT_DOUBLE_EQ(spans[i].from, e.spans[i].from);
            EXPECT_DOUBLE_EQ(spans[i].to, e.spans[i].to);
        }
        EXPECT_EQ(trace.flagged(e.kind), e.flagged);
    }
}

TEST(Trace, BoundsTheNumberOfStretchesWithoutLosingAFlaggedSample)
{
    // An alarm on every third sample: 100000 stretches, joined where they
    // lie closer than about 1/4096 of the recording.
    Trace trace;
    // With one sample a second, 1/4096 of the recording is about 73 s, while the alarms lie 3 s
    // apart, so neighbouring stretches have to be joined.
    const std::size_t n = 300'000;
    for (std::size_t i = 0; i < n; ++i)
        trace.add(static_cast<double>(i), 0.0, i % 3 == 0 ? kAlarm : 0u);
    const auto &spans = trace.spans(Region::Alarm);
    EXPECT_LE(spans.size(), 4096u);
    // Joined stretches also cover samples without the flag, so the count cannot be derived from
    // them; it has to stay exactly 100000.
    EXPECT_EQ(trace.flagged(Region::Alarm), n / 3);
    // Joining may widen a stretch but never drop a flagged time. Whole seconds are exact as
    // doubles, so the plain comparisons at the ends are reliable.
    for (std::size_t i = 0; i < n; i += 3) {
        const double t = static_cast<double>(i);
        const bool covered =
            std::any_of(spans.begin(), spans.end(), [&](const Span &s) { return s.from <= t && t <= s.to; });
        ASSERT_TRUE(covered) << "sample " << i;
    }
    // Stretches stay in order of time and do not overlap; they may touch.
    for (std::size_t i = 1; i < spans.size(); ++i)
        ASSERT_LE(spans[i - 1].to, spans[i].from);
}

// ---------------------------------------------------------------------------
// The picture

TEST(RenderSvg, LabelsAxesTitleAndLegendOfWhatIsFlagged)
{
    Trace trace;
    for (int i = 0; i < 4800; ++i)
        trace.add(i / 4800.0, std::sin(i / 100.0),
                  i >= 100 && i < 200 ? kOutOfRange : (i == 3000 ? kGap : 0u));
    Labels labels;
    // Holds all the characters that would break the markup if the label were copied into the
    // picture unescaped.
    labels.source = "RX7200 A<1> & \"B\"";
    labels.unit = "N";
    labels.rateHz = 4800;
    const std::string svg = renderSvg(trace, labels);
    EXPECT_TRUE(wellFormed(svg));
    // The bytes C2 B7 are the middle dot in UTF-8, which separates the source from the rate.
    EXPECT_NE(svg.find("RX7200 A&lt;1&gt; &amp; &quot;B&quot; \xC2\xB7 4800 Hz"), std::string::npos);
    // The angle brackets in the searched text tie it to the start and end of an element's content,
    // so a longer label that merely contains these words does not match.
    EXPECT_NE(svg.find(">time [s]<"), std::string::npos);
    EXPECT_NE(svg.find(">value [N]<"), std::string::npos);
    EXPECT_NE(svg.find(">4800 samples over"), std::string::npos);
    EXPECT_NE(svg.find(">out of range (100 samples)<"), std::string::npos);
    EXPECT_NE(svg.find(">gap (1)<"), std::string::npos);
    EXPECT_EQ(svg.find(">alarm ("), std::string::npos);  // only what occurs is listed
    EXPECT_NE(svg.find("<path"), std::string::npos);
}

// Without a rate in the labels, the picture estimates one from the spacing of the samples and
// takes a nominal rate if one is close enough; otherwise it shows the estimate as approximate.
TEST(RenderSvg, NamesTheRateFromTheSamplesWhenNotGiven)
{
    struct Case {
        double rate;
        std::vector<double> nominal;
        const char *text;
    };
    // 4790 is 0.2 percent away from 4800 and takes its name. 1000 is 17 percent away from 1200,
    // its nearest nominal rate, so it stays 'about 1000'.
    const Case cases[] = {
        {4800.0, {1200, 2400, 4800}, "\xC2\xB7 4800 Hz<"},
        {4790.0, {1200, 2400, 4800}, "\xC2\xB7 4800 Hz<"},   // within 1 %
        {1000.0, {1200, 2400, 4800}, "\xC2\xB7 about 1000 Hz<"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rate);
        Trace trace;
        for (int i = 0; i < 1000; ++i)
            trace.add(i / c.rate, 0.0, 0);
        Labels labels;
        labels.source = "run.csv";
        labels.nominalRates = c.nominal;
        EXPECT_NE(renderSvg(trace, labels).find(c.text), std::string::npos);
    }
    // A single sample has no spacing to measure, so no rate can be given, and the time axis has no
    // length; the picture must still be valid.
    Trace single;
    single.add(0.0, 1.0, 0);
    const std::string svg = renderSvg(single, {});
    EXPECT_NE(svg.find("rate unknown"), std::string::npos);
    EXPECT_TRUE(wellFormed(svg));
}

// The size of the picture has to be bounded by its own limits on points and stretches, not by the
// length of the recording.
TEST(RenderSvg, StaysSmallForAnyRecording)
{
    // The worst case for the shading: flags change every few samples, of
    // every kind, over a million samples of noise.
    Trace trace;
    std::mt19937 random(3);
    std::uniform_int_distribution<int> pick(0, 15);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (std::size_t i = 0; i < 1'000'000; ++i) {
        // Of 16 equally likely numbers, three set one flag each, one makes the value NaN, and
        // twelve leave a plain sample, so each kind turns up about 62,500 times.
        const int p = pick(random);
        const std::uint32_t f =
            (p == 0 ? kAlarm : 0u) | (p == 1 ? kOutOfRange : 0u) | (p == 2 ? kGap : 0u);
        trace.add(static_cast<double>(i) * 1e-3, p == 3 ? kNaN : noise(random), f);
    }
    // The labels are filled by position: source, unit, rate, nominal rates. Reordering the fields
    // of Labels would change what this line means.
    const std::string svg = renderSvg(trace, {"noise", "V", 1000.0, {}});
    EXPECT_TRUE(wellFormed(svg));
    EXPECT_LT(svg.size(), 400'000u);

    // Nothing to draw is still a picture.
    Trace empty;
    // Every value is NaN, so there is no smallest or largest value to build an axis from.
    for (int i = 0; i < 3; ++i)
        empty.add(i, kNaN, kNotFinite);
    const std::string blank = renderSvg(empty, {});
    EXPECT_TRUE(wellFormed(blank));
    EXPECT_NE(blank.find("no finite value to draw"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Recordings

class Recording : public Scratch {};

// Covers the variations a valid recording may have: values that are not finite, lines that end in
// CR LF, a single row, and a fifth column.
TEST_F(Recording, ReadsEveryRowOfARecording)
{
    const Trace trace = readText(dir / "run.csv", recording(5000));
    EXPECT_EQ(trace.samples(), 5000u);
    // An exact comparison works because the number in the file and the literal are the same
    // decimal text and give the same double.
    EXPECT_EQ(trace.lastTime(), 1.041458);  // 4999 / 4800 s, as written with six decimals
    // Values with no number in them, carriage returns, a file of one row.
    const std::string text = std::string(kRecordingHeader) + "\r\n0.000000,nan,0,16\r\n0.000208,-inf,0,16\r\n"
                                                             "0.000417,1.5,1500,0\r\n";
    const Trace odd = readText(dir / "odd.csv", text);
    EXPECT_EQ(odd.samples(), 3u);
    EXPECT_EQ(odd.flagged(Region::NoValue), 2u);
    EXPECT_EQ(readText(dir / "one.csv", std::string(kRecordingHeader) + "\n1,2,3,4\n").samples(), 1u);
    // A recording made with --time utc: its calendar column is not drawn.
    const Trace utc = readText(dir / "utc.csv", std::string(kRecordingHeader) +
                                                    ",utc\n0.000000,1,1,0,2026-12-16T18:39:25.230844Z\n"
                                                    "0.000208,2,2,0,2026-12-16T18:39:25.231052Z\n");
    EXPECT_EQ(utc.samples(), 2u);
    EXPECT_EQ(utc.lastTime(), 0.000208);
}

// Each case breaks one rule, and both the line number and the whole message are compared, so a
// change in wording has to be made here too.
TEST_F(Recording, StopsAtTheFirstLineThatIsNoRowOfARecording)
{
    const std::string header = std::string(kRecordingHeader) + "\n";
    const std::string row = "0.000000,35,35000,4\n";
    struct Case {
        const char *name;
        std::string text;
        std::uint64_t line;
        const char *message;
    };
    const Case cases[] = {
        {"empty file", "", 1, "empty file; a recording starts with the line 'time_s,value,raw,flags'"},
        {"foreign header", "time,value\n1,2\n", 1,
         "not a recording of 'tamrel-daq stream': the first line is not 'time_s,value,raw,flags'"},
        {"text format", "    time [s]             value unit          raw  flags\n", 1,
         "not a recording of 'tamrel-daq stream': the first line is not 'time_s,value,raw,flags'"},
        {"header alone", header, 2, "no samples after the header"},
        {"cut in the header", "time_s,val", 1, "the file ends inside this row (truncated?)"},
        {"cut in a row", header + row + "0.000208,35.0", 3, "the file ends inside this row (truncated?)"},
        {"value not a number", header + row + "0.000208,abc,35007,4\n", 3, "value 'abc' is not a number"},
        {"time not a number", header + row + "x,1,1,4\n", 3, "time_s 'x' is not a finite number"},
        {"time NaN", header + "nan,1,1,4\n", 2, "time_s 'nan' is not a finite number"},
        {"raw with a fraction", header + "0,1,1.5,4\n", 2, "raw '1.5' is not a 32-bit integer"},
        {"raw beyond 32 bits", header + "0,1,2147483648,4\n", 2, "raw '2147483648' is not a 32-bit integer"},
        {"negative flags", header + "0,1,1,-4\n", 2, "flags '-4' is not an unsigned 32-bit integer"},
        {"blank in a field", header + "0, 1,1,4\n", 2, "value ' 1' is not a number"},
        {"empty field", header + "0,,1,4\n", 2, "value '' is not a number"},
        {"three fields", header + row + row + "0.1,1,1\n", 4,
         "3 fields where a row holds 4 (time_s,value,raw,flags)"},
        {"five fields", header + "0,1,1,4,5\n", 2, "5 fields where a row holds 4 (time_s,value,raw,flags)"},
        {"no calendar column", std::string(kRecordingHeader) + ",utc\n0,1,1,4\n", 2,
         "4 fields where a row holds 5 (time_s,value,raw,flags,utc)"},
        {"empty line", header + row + "\n" + row, 3, "empty line; every row holds time_s,value,raw,flags"},
        {"time going back", header + "0.5,1,1,4\n0.4,1,1,4\n", 3, "time_s 0.4 is earlier than the row before"},
        {"binary", std::string(5000, '\x01'), 1, "line longer than any row of a recording"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Each case overwrites the same file. An exception of another type than CsvError is
            // not caught below and fails the test.
            readText(dir / "bad.csv", c.text);
            ADD_FAILURE() << "read without complaint";
        } catch (const CsvError &e) {
            EXPECT_EQ(e.line(), c.line);
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST_F(Recording, CountsLinesAcrossTheReadBuffer)
{
    // Far more than one read's worth of rows before the bad one.
    std::string text = recording(200'000);
    // The time lies after the last good row, at about 41.7 s, so the row passes the check of the
    // order of times and the value is what is refused.
    text += "1000.0,oops,0,0\n";
    try {
        readText(dir / "long.csv", text);
        ADD_FAILURE() << "read without complaint";
    } catch (const CsvError &e) {
        EXPECT_EQ(e.line(), 200'002u);
        EXPECT_STREQ(e.what(), "value 'oops' is not a number");
    }
}

// ---------------------------------------------------------------------------
// The command

struct Outcome {
    // Stays -1 if the command could not be started or was ended by a signal; no exit status has
    // this value, so it cannot pass for an expected one.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs tamrel-daq in `dir` with these arguments, standard input from `input`
// (or /dev/null), and waits for it to end.
Outcome tool(const fs::path &dir, std::vector<std::string> args, const fs::path &input = "/dev/null")
{
    args.insert(args.begin(), TAMREL_DAQ_CLI);
    std::vector<char *> argv;
    // The pointers refer to the strings in args, so args must not change from here until the child
    // has been started.
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Files rather than pipes: the child can write any amount without blocking while this process
    // only waits for it.
    const fs::path out = dir / ".stdout";
    const fs::path err = dir / ".stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The actions run in the order they were added. The change of folder comes last, so a relative
    // input path is resolved from the folder of the tests, and the arguments of the command from
    // dir.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, and it does not search PATH,
    // so the first argument has to be a path to the program.
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Outcome run;
    if (spawned != 0)
        return run;
    int status = 0;
    // A signal that arrives in this process can interrupt the wait before the child has ended;
    // only then is it repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = readFile(out);
    run.err = readFile(err);
    // Both have to go before the tests call files(), which lists hidden names as well and is meant
    // to show only what the command left.
    fs::remove(out);
    fs::remove(err);
    return run;
}

class PlotCommand : public Scratch {};

TEST_F(PlotCommand, DrawsARecordingAndLeavesNothingElse)
{
    writeFile(dir / "run.csv", recording(20'000));
    const Outcome run = tool(dir, {"plot", (dir / "run.csv").string(), "-o", (dir / "run.svg").string(), "--unit", "N"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The exact list also shows that no temporary file of the command stays beside the picture.
    EXPECT_EQ(files(), (std::vector<std::string>{"run.csv", "run.svg"}));
    const std::string svg = readFile(dir / "run.svg");
    EXPECT_TRUE(wellFormed(svg));
    EXPECT_NE(svg.find("run.csv \xC2\xB7 4800 Hz"), std::string::npos);  // the rate the instrument offers
    EXPECT_NE(svg.find(">value [N]<"), std::string::npos);

    // From standard input, with a title of its own.
    const Outcome piped = tool(dir, {"plot", "-", "--output=" + (dir / "in.svg").string(), "--title", "bench 3"},
                           dir / "run.csv");
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_NE(readFile(dir / "in.svg").find(">bench 3 \xC2\xB7 4800 Hz<"), std::string::npos);
}

TEST_F(PlotCommand, ABadRecordingStopsWithItsLineAndWritesNoPicture)
{
    const std::string header = std::string(kRecordingHeader) + "\n";
    struct Case {
        const char *name;
        std::string text;
        const char *message;
    };
    // The messages include their line end and are compared whole, so standard error must hold this
    // one line and nothing more.
    const Case cases[] = {
        {"empty", "", "bad.csv:1: empty file; a recording starts with the line 'time_s,value,raw,flags'\n"},
        {"truncated", header + "0.000000,35,35000,4\n0.0002",
         "bad.csv:3: the file ends inside this row (truncated?)\n"},
        {"foreign header", "a,b,c,d\n0,1,2,3\n",
         "bad.csv:1: not a recording of 'tamrel-daq stream': the first line is not 'time_s,value,raw,flags'\n"},
        {"not a number", header + "0.000000,35,35000,4\n0.000208,35.0o7,35007,4\n",
         "bad.csv:3: value '35.0o7' is not a number\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir / "bad.csv", c.text);
        // An older picture under the same name must survive a failed run unchanged, so the command
        // may not truncate it before the recording has been read to its end.
        writeFile(dir / "plot.svg", "the picture from before");
        const Outcome run = tool(dir, {"plot", "bad.csv", "-o", (dir / "plot.svg").string()});
        EXPECT_EQ(run.status, 1);
        // The file is named as given, relative to the tool's folder here.
        EXPECT_EQ(run.err, std::string("tamrel-daq: ") + c.message);
        EXPECT_EQ(readFile(dir / "plot.svg"), "the picture from before");
        EXPECT_EQ(files(), (std::vector<std::string>{"bad.csv", "plot.svg"}));
    }
}

TEST_F(PlotCommand, RefusesWhatItCannotDoWithTheToolsExitStatuses)
{
    writeFile(dir / "run.csv", recording(10));
    const std::string csv = (dir / "run.csv").string();
    const std::string svg = (dir / "run.svg").string();
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        const char *err;  // the first line of standard error
    };
    // Status 2 stands for a command line that makes no sense, status 1 for one that is fine but
    // whose files cannot be read or created. For the latter only the start of the message is
    // compared, not the path or reason.
    const Case cases[] = {
        {"no recording", {"plot", "-o", svg}, 2, "which recording? Give its CSV file (or '-' for standard input)"},
        {"no picture", {"plot", csv}, 2, "-o PICTURE.svg is needed: where to write the picture"},
        {"two recordings", {"plot", csv, csv, "-o", svg}, 2, "one recording at a time"},
        {"unknown option", {"plot", csv, "-o", svg, "--width", "3"}, 2, "unknown option '--width'"},
        {"-o without a value", {"plot", csv, "-o"}, 2, "-o needs a value"},
        {"missing recording", {"plot", (dir / "nope.csv").string(), "-o", svg}, 1, "cannot open"},
        {"a folder", {"plot", dir.string(), "-o", svg}, 1, "cannot read"},
        {"picture in a missing folder", {"plot", csv, "-o", (dir / "no" / "run.svg").string()}, 1, "cannot create"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = tool(dir, c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        // The hint to the help goes only with mistakes in the command line; it would not help with
        // a file that cannot be opened.
        if (c.status == 2) {
            EXPECT_NE(run.err.find("Run 'tamrel-daq plot --help' for usage."), std::string::npos);
        }
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(files(), (std::vector<std::string>{"run.csv"}));
    }
    const Outcome help = tool(dir, {"plot", "--help"});
    EXPECT_EQ(help.status, 0);
    // Searching backwards from position 0 can only match at the start, so this checks that the
    // help begins with the usage line, and on standard output.
    EXPECT_EQ(help.out.rfind("Usage: tamrel-daq plot RECORDING.csv -o PICTURE.svg", 0), 0u);
}

TEST_F(PlotCommand, AStreamDrawsWhatItWrote)
{
    const Outcome run = tool(dir, {"stream", "--simulator", "--seconds", "0.5", "--output", (dir / "run.csv").string(),
                               "--plot", (dir / "run.svg").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(files(), (std::vector<std::string>{"run.csv", "run.svg"}));
    const std::string svg = readFile(dir / "run.svg");
    EXPECT_TRUE(wellFormed(svg));
    EXPECT_NE(svg.find("(simulator://rx7200) \xC2\xB7 4800 Hz<"), std::string::npos);
    EXPECT_NE(svg.find(">value [N]<"), std::string::npos);
    // Half a second at 4800 samples a second gives 2400. Source, rate and unit were not given as
    // options; the stream supplies them itself.
    EXPECT_NE(svg.find(">2400 samples over"), std::string::npos);

    // The recording it wrote plots the same way.
    const Outcome again = tool(dir, {"plot", "run.csv", "-o", (dir / "again.svg").string()});
    EXPECT_EQ(again.status, 0) << again.err;

    // A picture that cannot be created stops the stream before it starts.
    const Outcome nowhere = tool(dir, {"stream", "--simulator", "--seconds", "0.5", "--output",
                                   (dir / "lost.csv").string(), "--plot", (dir / "no" / "x.svg").string()});
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_NE(nowhere.err.find("cannot create"), std::string::npos) << nowhere.err;
    // The picture's path is tried before the recording is created, so a mistake in it costs no
    // samples and leaves no file behind.
    EXPECT_FALSE(fs::exists(dir / "lost.csv"));
    // An empty path counts as a mistake in the command line, status 2, unlike the folder that does
    // not exist above.
    const Outcome usage = tool(dir, {"stream", "--simulator", "--plot", ""});
    EXPECT_EQ(usage.status, 2);
}

}  // namespace
