// HDF5 recordings of 'tamrel-daq stream', run in a child process as a user
// runs it, and read back in this process through the HDF5 library and, where
// a Python with h5py is at hand, the way users read them: while the tool is
// still writing, and after it was killed. Waits are on conditions (a file
// appears, a column grows), bounded by a number of tries.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "child_process.h"

#ifdef TAMREL_DAQ_HAVE_HDF5
#include "hdf5_reading.h"
#endif

namespace {

using namespace clitest;

#ifdef TAMREL_DAQ_HAVE_HDF5

// The host's wall clock in nanoseconds since the epoch, the scale of the start_utc_ns attribute,
// so that two readings taken around a child process bracket the start it records.
std::int64_t realTimeNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The cast comes before the multiplication so that the product is formed in 64 bits:
    // 1'700'000'000 s gives 1.7e18, which fits.
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Samples in time order without a repeat, each marked as simulated; with
// `complete`, every column holds each of them.
void expectOrderedSimulatedSamples(const Columns &c, bool complete = true)
{
    // A failed ASSERT leaves only this helper; the calling test goes on with its own checks,
    // though it is marked as failed.
    if (complete) {
        ASSERT_EQ(c.value.size(), c.time.size());
        ASSERT_EQ(c.raw.size(), c.time.size());
        ASSERT_EQ(c.flags.size(), c.time.size());
    }
    // Starting at 1 lets an empty or one-sample column pass, so callers check the count
    // themselves.
    for (std::size_t i = 1; i < c.time.size(); ++i)
        ASSERT_GT(c.time[i], c.time[i - 1]) << "sample " << i;
    // This loop is bounded by the flags column alone, since without `complete` it may differ in
    // length from time. The mask lets other flag bits be set beside the simulated one.
    for (std::size_t i = 0; i < c.flags.size(); ++i)
        ASSERT_TRUE(c.flags[i] & TAMREL_DAQ_SAMPLE_SIMULATED) << "sample " << i;
}

// Nanoseconds since the epoch of "2024-05-01T12:00:00.123456Z", or -1.
std::int64_t parseIsoUtc(const std::string &text)
{
    // strptime fills only the fields its format names, so the others have to start at zero.
    std::tm utc{};
    const char *rest = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &utc);
    long micro = -1;
    int used = 0;
    // `rest` is ".123456Z" here. %n is not counted in sscanf's result, so 1 means the digits were
    // read; without the Z, `used` stays 0 and rest[0] is the dot, which fails. The length of 8
    // insists on six digits: ".5Z" would otherwise pass as 5 microseconds.
    if (!rest || std::sscanf(rest, ".%6ldZ%n", &micro, &used) != 1 || rest[used] != '\0' || std::strlen(rest) != 8)
        return -1;
    // timegm reads the fields as UTC, where mktime would apply the local zone. The fraction 123456
    // adds 123'456'000 ns.
    return static_cast<std::int64_t>(::timegm(&utc)) * 1'000'000'000 + micro * 1000;
}

TEST(Hdf5Recording, HoldsEverySampleAndDescribesTheRun)
{
    // `samples` is an exact count: 0.5 s at 4800 Hz is 2400. `origin` is the expected attribute
    // and also selects, through `sensor` below, which set of nameplate values to expect.
    const struct Case {
        const char *name;
        std::vector<std::string> args;  // after the output
        std::string file;
        std::size_t samples;
        const char *origin;
    } cases[] = {
        {"--samples", {"--samples", "5000"}, "run.h5", 5000, "none"},
        {"--seconds at 4800 Hz", {"--seconds", "0.5"}, "run.hdf5", 2400, "none"},
        {"--format hdf5 with another extension", {"--samples", "300", "--format", "hdf5"}, "run.dat", 300, "none"},
        {"a nameplate", {"--samples", "1000", "--sensor", "kN,2,5", "--rate", "600"}, "run.h5", 1000, "set"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        std::vector<std::string> args{"stream", "--simulator", "--output", (folder.path / c.file).string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const std::int64_t before = realTimeNs();
        Tool tool(args);
        ASSERT_EQ(tool.finish().code, 0) << tool.err;
        const std::int64_t after = realTimeNs();
        EXPECT_EQ(tool.out, "");
        // The finished file stands alone under its final name, with no temporary left beside it.
        EXPECT_EQ(folder.entries(), std::vector<std::string>{c.file});

        const Recording recording(folder.path / c.file);
        ASSERT_TRUE(recording.opened());
        Columns columns;
        ASSERT_TRUE(recording.columns(columns));
        EXPECT_EQ(columns.time.size(), c.samples);
        expectOrderedSimulatedSamples(columns);
        EXPECT_EQ(columns.outages, 0u);

        const bool sensor = std::string(c.origin) == "set";
        EXPECT_EQ(recording.text("source"), "simulator://rx7200");
        EXPECT_EQ(recording.text("device_serial"), "SIM-0001");
        // text() answers "<missing>" for an absent attribute, so these two checks ask only for
        // presence. In the same way number() answers -12345.0, so a 0.0 expected below also proves
        // that the attribute exists.
        EXPECT_NE(recording.text("model"), "<missing>");
        EXPECT_NE(recording.text("vendor"), "<missing>");
        EXPECT_EQ(recording.text("firmware").find_first_not_of("0123456789."), std::string::npos);
        EXPECT_EQ(recording.text("unit"), sensor ? "kN" : "N");
        EXPECT_EQ(recording.number("rate_hz"), sensor ? 600.0 : 4800.0);
        EXPECT_EQ(recording.text("scaling_mode"), "nameplate");
        EXPECT_EQ(recording.number("tare_offset"), 0.0);
        EXPECT_EQ(recording.text("sensor_origin"), c.origin);
        EXPECT_EQ(recording.text("sensor_unit"), sensor ? "kN" : "");
        EXPECT_EQ(recording.number("sensor_sensitivity_mv_per_v"), sensor ? 2.0 : 0.0);
        EXPECT_EQ(recording.number("sensor_range"), sensor ? 5.0 : 0.0);
        EXPECT_EQ(recording.text("library_version"), tamrel_daq_sdk_version());
        EXPECT_NE(recording.text("tool_version"), "<missing>");
        // The expected line is the bare program name and the arguments joined by single spaces,
        // without quoting.
        std::string line = "tamrel-daq";
        for (const std::string &a : args)
            line += " " + a;
        EXPECT_EQ(recording.text("command_line"), line);

        // The anchor: the host's clock at the first sample, less its time.
        const std::int64_t start = recording.startNs();
        // Taking the first sample's time off the clock can put the anchor a little before the run
        // began, hence one second of slack; the upper bound needs none. A failed read gives -1 and
        // fails here.
        EXPECT_GE(start, before - 1'000'000'000) << "the run started before the test's clock read";
        EXPECT_LE(start, after);
        // The text stops at microseconds, so both sides drop the rest: a start ending in
        // 123'456'789 ns and a text ending in .123456Z both end in 123'456. An unreadable text
        // gives -1 / 1000, which is 0, and cannot match.
        EXPECT_EQ(parseIsoUtc(recording.text("start_utc")) / 1000, start / 1000) << recording.text("start_utc");

        EXPECT_EQ(recording.text("stop_reason"), "completed");
        EXPECT_EQ(recording.number("samples_written"), static_cast<double>(c.samples));
        // The totals the tool printed on standard error are a second source to hold the file's
        // attributes against.
        const auto stats = statsOf(tool.err);
        ASSERT_TRUE(stats) << tool.err;
        EXPECT_EQ(recording.number("samples_total"), static_cast<double>(stats->total));
        EXPECT_EQ(recording.number("samples_dropped"), static_cast<double>(stats->dropped));
        EXPECT_EQ(recording.number("outage_count"), 0.0);
    }
}

TEST(Hdf5Recording, AnInterruptedRunIsKeptWithItsStopReason)
{
    Folder folder;
    const fs::path path = folder.path / "run.h5";
    Tool tool(Launch({"stream", "--simulator", "--output", path.string()}));
    std::optional<fs::path> temporary;
    // Each try opens the file anew. Until it can be read, length() is 0 and the wait goes on, so
    // the signal comes only once 4800 samples, 1 s at the default rate, are visible to a reader.
    ASSERT_TRUE(eventually([&] {
        temporary = temporaryOf(folder, "run.h5");
        return temporary && Recording(*temporary).length() >= 4800;
    }));
    tool.signal(SIGINT);
    EXPECT_EQ(tool.finish().code, kInterrupted) << tool.err;
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"run.h5"});
    const Recording recording(path);
    Columns columns;
    ASSERT_TRUE(recording.columns(columns));
    expectOrderedSimulatedSamples(columns);
    EXPECT_GE(columns.time.size(), 4800u);
    EXPECT_EQ(recording.text("stop_reason"), "interrupted");
    // The run had no sample limit, so the count written at the end can only be checked against the
    // columns themselves.
    EXPECT_EQ(recording.number("samples_written"), static_cast<double>(columns.time.size()));
}

// h5py follows the file while the tool writes it.
TEST(Hdf5Recording, H5pyReadsItWhileItGrows)
{
    // The macro returns from the function it stands in, so it belongs in the test body, ahead of
    // the tool's start.
    REQUIRE_H5PY();
    Folder folder;
    Tool tool(Launch({"stream", "--simulator", "--output", (folder.path / "run.h5").string()}));
    std::optional<fs::path> temporary;
    // Only the name is awaited here; the file may not be readable yet, and the Python reader
    // retries its open for that reason.
    ASSERT_TRUE(eventually([&] { return (temporary = temporaryOf(folder, "run.h5")).has_value(); }));
    // The program waits until time_s has shown three growing lengths, such as 480, 960 and 1440,
    // refreshing the dataset before each look because a reader beside a writer sees no growth
    // without it. One deadline of 30 s covers both opening and growing; on failure it prints the
    // reason and exits with 1.
    const char *reader = R"(
import sys, time, h5py
path = sys.argv[1]
deadline = time.monotonic() + 30
def give_up(why):
    print(why)
    sys.exit(1)
f = None
while f is None:  # the writer lets readers in at its first sample
    try:
        f = h5py.File(path, 'r', libver='latest', swmr=True)
    except OSError as e:
        if time.monotonic() > deadline:
            give_up('cannot open: %s' % e)
        time.sleep(0.02)
t = f['time_s']
seen = []
while len(seen) < 3:
    t.refresh()
    if t.shape[0] > (seen[-1] if seen else 0):
        seen.append(t.shape[0])
    if time.monotonic() > deadline:
        give_up('did not grow: %s' % seen)
    time.sleep(0.02)
times = t[:seen[-1]]
if not (times[1:] > times[:-1]).all():
    give_up('times go back')
print('grew', f.attrs['unit'], f.attrs['rate_hz'], f.attrs['source'])
)";
    std::string output;
    const Exit python = runPython(reader, {temporary->string()}, output);
    EXPECT_EQ(python.code, 0) << output;
    // runPython appends standard error to the output, so a mere warning from Python would also
    // fail this comparison.
    EXPECT_EQ(output, "grew N 4800.0 simulator://rx7200\n");
    tool.signal(SIGINT);
    EXPECT_EQ(tool.finish().code, kInterrupted) << tool.err;
}

// A kill -9 leaves the temporary file with every sample up to the last flush;
// the HDF5 library and h5py open it.
TEST(Hdf5Recording, AKilledRunLeavesAFileThatOpensWithItsSamples)
{
    Folder folder;
    Tool tool(Launch({"stream", "--simulator", "--output", (folder.path / "run.h5").string()}));
    std::optional<fs::path> temporary;
    std::size_t seen = 0;
    // `seen` outlives the wait: it is what a reader had already been shown before the kill, and
    // the least that must remain after it.
    ASSERT_TRUE(eventually([&] {
        temporary = temporaryOf(folder, "run.h5");
        seen = temporary ? Recording(*temporary).length() : 0;
        return seen >= 4800;
    }));
    // SIGKILL cannot be caught, so the tool gets no chance to write its closing attributes or give
    // the file its final name.
    tool.signal(SIGKILL);
    EXPECT_EQ(tool.finish().signal, SIGKILL);
    EXPECT_EQ(folder.entries(), std::vector<std::string>{temporary->filename().string()});

    const Recording recording(*temporary);
    ASSERT_TRUE(recording.opened());
    Columns columns;
    ASSERT_TRUE(recording.columns(columns));
    // What a reader saw stays; a column may be a flush ahead of the others.
    const std::size_t kept = recording.length();
    EXPECT_GE(kept, seen);
    // The columns may differ in length after a kill, so only their order and flags are checked.
    expectOrderedSimulatedSamples(columns, false);
    EXPECT_EQ(recording.text("unit"), "N");
    EXPECT_GT(recording.startNs(), 0);
    // The missing stop reason tells a cut recording from one that was ended.
    EXPECT_FALSE(recording.has("stop_reason"));

    // A plain return, not a skip: the checks through the HDF5 library have already run and count.
    if (!h5pyUsable())
        return;
    std::string output;
    const Exit python = runPython(
        "import sys, h5py\n"
        "f = h5py.File(sys.argv[1], 'r', libver='latest', swmr=True)\n"
        "print(min(len(f[n]) for n in ('time_s', 'value', 'raw', 'flags')), f.attrs['unit'])\n",
        {temporary->string()}, output);
    EXPECT_EQ(python.code, 0) << output;
    // The program takes the shortest column as length() does, so both readers must arrive at the
    // same number.
    EXPECT_EQ(output, std::to_string(kept) + " N\n");
}

TEST(Hdf5Recording, PlotTakesUnitTitleAndRateFromTheFile)
{
    Folder folder;
    const std::string h5 = (folder.path / "run.h5").string();
    const std::string svg = (folder.path / "run.svg").string();
    // 2400 Hz is not the default rate, so finding it in the title shows that it came from the
    // file.
    Tool stream(Launch({"stream", "--simulator", "--samples", "4800", "--rate", "2400", "--output", h5}));
    ASSERT_EQ(stream.finish().code, 0) << stream.err;

    Tool plot(Launch({"plot", h5, "-o", svg}));
    ASSERT_EQ(plot.finish().code, 0) << plot.err;
    EXPECT_EQ(plot.err, "");
    std::string picture = contentOf(svg);
    // The bytes C2 B7 are a middle dot in UTF-8. The match begins after the model, which is left
    // open, and the '<' pins the end of the title.
    EXPECT_NE(picture.find(" SIM-0001 (simulator://rx7200) \xC2\xB7 2400 Hz<"), std::string::npos);
    EXPECT_NE(picture.find(">value [N]<"), std::string::npos);
    EXPECT_NE(picture.find(">4800 samples over"), std::string::npos);

    // What the command line says comes first.
    Tool titled(Launch({"plot", h5, "-o", svg, "--title", "bench 3", "--unit", "kN"}));
    ASSERT_EQ(titled.finish().code, 0) << titled.err;
    picture = contentOf(svg);
    EXPECT_NE(picture.find(">bench 3 \xC2\xB7 2400 Hz<"), std::string::npos);
    EXPECT_NE(picture.find(">value [kN]<"), std::string::npos);

    // An HDF5 file that is no recording, and one cut short.
    {
        // The inner block closes the new file before the tool is asked to open it.
        tamrel::h5::prepare();
        tamrel::h5::Handle empty(H5Fcreate((folder.path / "empty.h5").c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT),
                                 H5Fclose);
        ASSERT_TRUE(empty);
    }
    const std::string whole = contentOf(h5);
    // The first 200 bytes keep the start of a real recording without its contents. The unnamed
    // stream is closed, and so flushed, at the end of this statement.
    std::ofstream(folder.path / "cut.h5") << whole.substr(0, 200);
    const struct {
        const char *file;
        const char *message;
    } bad[] = {
        {"empty.h5", ": not a recording of 'tamrel-daq stream': it has no dataset 'time_s'\n"},
        {"cut.h5", ": cannot open it as an HDF5 file\n"},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.file);
        const std::string input = (folder.path / b.file).string();
        Tool failed(Launch({"plot", input, "-o", (folder.path / "bad.svg").string()}));
        EXPECT_EQ(failed.finish().code, kFailure);
        EXPECT_EQ(failed.err, "tamrel-daq: " + input + b.message);
        // Both cases name the same picture, and neither may create it.
        EXPECT_FALSE(fs::exists(folder.path / "bad.svg"));
    }
}

// An output that cannot be made stops the run before anything is acquired,
// with exit 1, and leaves nothing behind: also one without the room to end
// a file (here the file-size limit stands for a full disk).
TEST(Hdf5Recording, AFileThatCannotBeWrittenIsAClearFailure)
{
    // The folder's mode is widened next so that a child without the test's rights can still pass
    // through it to `locked`.
    Folder folder;
    ::chmod(folder.path.c_str(), 0755);
    const fs::path locked = folder.path / "locked";
    fs::create_directory(locked);
    ::chmod(locked.c_str(), 0555);
    const struct Case {
        const char *name;
        fs::path output;
        // Root is not held back by mode bits, so the case that expects "Permission denied" has to
        // give up those rights.
        bool unprivileged;
        std::optional<rlim_t> sizeLimit;
        std::string err;  // the first line
    } cases[] = {
        {"no such folder", folder.path / "none" / "run.h5", false, std::nullopt,
         "tamrel-daq: cannot create " + (folder.path / "none" / "run.h5").string() + ": No such file or directory"},
        {"a folder not writable", locked / "run.h5", true, std::nullopt,
         "tamrel-daq: cannot create " + (locked / "run.h5").string() + ": Permission denied"},
        {"no room to end a file", folder.path / "run.h5", false, 65536,
         "tamrel-daq: cannot create " + (folder.path / "run.h5").string() + ": File too large"},
    };
    // HDF5 needs a file; nothing is opened without one.
    Tool nowhere(Launch({"stream", "--simulator", "--format", "hdf5"}));
    EXPECT_EQ(nowhere.finish().code, kUsage);
    EXPECT_EQ(nowhere.err, "tamrel-daq: --format hdf5 writes a file: give it with --output FILE.h5\n"
                           "Run 'tamrel-daq stream --help' for usage.\n");
    EXPECT_EQ(nowhere.out, "");

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A run of 60 s would be 288'000 samples at the default rate; the refusal has to come at
        // creation, not on the way.
        Launch launch({"stream", "--simulator", "--seconds", "60", "--output", c.output.string()});
        launch.unprivileged = c.unprivileged;
        launch.fileSizeLimit = c.sizeLimit;
        Tool tool(launch);
        EXPECT_EQ(tool.finish().code, kFailure);
        EXPECT_EQ(tool.err.substr(0, tool.err.find('\n')), c.err) << tool.err;
        // The cases share the folder, so a file or temporary left by one would also show in those
        // after it.
        EXPECT_EQ(folder.entries(), std::vector<std::string>{"locked"});
        EXPECT_TRUE(fs::is_empty(locked));
    }
}

#else

// Both ways of asking for HDF5, by extension and by --format, are refused as usage errors before a
// file is made.
TEST(Hdf5Recording, ABuildWithoutHdf5SaysWhichPackageAddsIt)
{
    const std::vector<std::vector<std::string>> asks = {
        {"stream", "--simulator", "--output", "x.h5"},
        {"stream", "--simulator", "--format", "hdf5", "--output", "x.dat"},
    };
    for (const auto &args : asks) {
        Folder folder;
        std::vector<std::string> inFolder = args;
        // The file name has to stay last in each list above: it is the argument moved into the
        // fresh folder, where a stray file would be noticed.
        inFolder[inFolder.size() - 1] = (folder.path / inFolder.back()).string();
        Tool tool(inFolder);
        EXPECT_EQ(tool.finish().code, kUsage);
        EXPECT_EQ(tool.err, "tamrel-daq: this build has no HDF5 support; install libhdf5-dev and rebuild\n");
        EXPECT_TRUE(folder.entries().empty());
    }
}

#endif

}  // namespace
