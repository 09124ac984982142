// What tamrel-daq says, run as a user runs it: failures as one English
// sentence with the status and the library's text, the rates a session
// offers, exact sample counts, the --json documents (read back with Python's
// json module) and the info texts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

using namespace clitest;

// A pseudo-terminal that is no instrument: a port nobody answers on.
struct Pty {
    // If openpty fails, the constructor throws with no descriptor opened and the destructor does
    // not run. Otherwise both ends stay open for the object's life, which keeps the path valid
    // while a tool is pointed at it.
    Pty()
    {
        char name[256];
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0)
            throw std::system_error(errno, std::generic_category(), "openpty");
        path = name;
    }
    ~Pty()
    {
        ::close(slave);
        ::close(master);
    }
    int master = -1;
    int slave = -1;
    // The slave's device path, passed to the tool as its port.
    std::string path;
};

// "tamrel-daq: cannot open P: REASON (STATUS; library: TEXT)", alone on its line.
void expectPortFailure(const std::string &err, const std::string &port, const std::string &reason)
{
    const std::string start = "tamrel-daq: cannot open " + port + ": " + reason + " (";
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test: text before the program's name fails it.
    ASSERT_EQ(err.rfind(start, 0), 0u) << err;
    // Then the status name and the library's own text, to the end of the line.
    const std::string rest = err.substr(start.size());
    const std::size_t library = rest.find("; library: ");
    // Fatal, because the checks below cut the text at this position. It ends only this helper; the
    // calling test goes on.
    ASSERT_NE(library, std::string::npos) << err;
    const std::set<std::string> statuses{"BUSY", "FAILED", "TIMEOUT", "NOT_FOUND", "INVALID_ARGUMENT"};
    // Everything between the bracket and the separator must be one of these names, so extra words
    // there fail as well.
    EXPECT_EQ(statuses.count(rest.substr(0, library)), 1u) << err;
    // The separator is 11 characters and the closing bracket with its newline 2, so the library's
    // text must have at least one character. "BUSY; library: x" with that ending is 18 long, just
    // over 4 + 11 + 2 = 17.
    EXPECT_GT(rest.size(), library + 11 + 2) << err;
    EXPECT_TRUE(rest.ends_with(")\n")) << err;
    // Together with the ending checked above, a single newline means that nothing else was printed
    // to standard error.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// Every reason a port cannot be opened, told apart from the path and errno.
TEST(CliMessages, APortThatCannotBeOpenedIsNamedInPlainEnglish)
{
    const Folder folder;
    Pty held;
    // Held as a session holds it: the lock, and exclusive mode.
    const int holder = ::open(held.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // Taken without blocking, so an unexpected holder fails the test instead of hanging it.
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    // Exclusive mode makes further opens fail with EBUSY, except for a process with CAP_SYS_ADMIN
    // such as root. The lock above is held in either case.
    ASSERT_EQ(::ioctl(holder, TIOCEXCL), 0);
    Pty closed;
    // Removes all permissions from the device node. The slave descriptor is already open and keeps
    // working.
    ASSERT_EQ(::fchmod(closed.slave, 0), 0);

    const struct {
        std::string port;
        const char *reason;
        // Needed where the refusal comes from file permissions, which root bypasses. A test run as
        // root would otherwise open the closed port.
        bool unprivileged;
    } cases[] = {
        {"/dev/tamrel-no-such-port", "no such serial port", false},
        {"/dev/null", "not a serial port", false},
        {"/etc/passwd", "not a serial port", false},
        {folder.path.string(), "not a serial port", false},
        {held.path, "in use by another program", false},
        {closed.path, "permission denied (add yourself to the dialout group)", true},
        {"NO-SUCH-SERIAL", "no such serial port, nor an attached instrument with this USB serial number", false},
    };
    // Seven ports with three commands each make 21 runs, and the wording must be the same
    // whichever command meets the port.
    for (const auto &c : cases) {
        for (const char *command : {"info", "stream", "teds"}) {
            // Names the command and port in a failure message, since the assertions are shared by
            // all the runs.
            SCOPED_TRACE(std::string(command) + " " + c.port);
            Launch launch({command, "--port", c.port});
            launch.unprivileged = c.unprivileged;
            Tool tool(launch);
            EXPECT_EQ(tool.finish().code, kFailure);
            // The failure belongs on standard error alone, so a redirected output file gets no
            // stray text.
            EXPECT_EQ(tool.out, "");
            expectPortFailure(tool.err, c.port, c.reason);
        }
    }
    ::close(holder);
}

#ifdef TAMREL_DAQ_EMULATOR_TOOL
// The port of an instrument that a running stream holds.
TEST(CliMessages, AnInstrumentInUseByAnotherStreamIsNamedSo)
{
    Emulator emulator({});
    ASSERT_FALSE(emulator.port.empty()) << emulator.tool.err;
    Tool first({{"stream", "--port", emulator.port}});
    // Waits until a frame has been sent, which shows that the first stream has the port open.
    // Without this the second tool could get there first.
    ASSERT_TRUE(emulator.streamed(1));
    Tool second({{"info", "--port", emulator.port}});
    EXPECT_EQ(second.finish().code, kFailure);
    expectPortFailure(second.err, emulator.port, "in use by another program");
    // The helper accepts any of its five status names; here it has to be this one.
    EXPECT_NE(second.err.find("(BUSY; library: "), std::string::npos) << second.err;
    // This stream has no sample limit, so it runs until it is interrupted. The expected exit
    // status 130 is 128 plus 2, the number of SIGINT.
    first.signal(SIGINT);
    EXPECT_EQ(first.finish().code, kInterrupted) << first.err;
    emulator.stop();
}
#endif

TEST(CliRates, TheSessionsRatesAreTakenAndAnotherIsRefusedWithItsList)
{
    Tool listed({{"info", "--simulator", "--rates"}});
    EXPECT_EQ(listed.finish().code, 0) << listed.err;
    // Compared as a whole, so the order, one rate per line and the absence of a heading are all
    // fixed.
    EXPECT_EQ(listed.out, "600\n1200\n2400\n4800\n");

    Tool slow({{"stream", "--simulator", "--rate", "600", "--samples", "600"}});
    EXPECT_EQ(slow.finish().code, 0) << slow.err;
    const auto lines = linesOf(slow.out);
    // The header line plus 600 rows.
    ASSERT_EQ(lines.size(), 601u);
    expectCompleteRows(lines);
    // Index 0 is the header and index 1 the row at time zero, so this is sample 1 at 1/600 =
    // 0.001667 s. The last row is sample 599, at 599/600 = 0.998333 s. Nine characters take in the
    // comma, so a longer number would not match.
    EXPECT_EQ(lines[2].substr(0, 9), "0.001667,");  // 1/600 s apart
    EXPECT_EQ(lines.back().substr(0, 9), "0.998333,");

    // Refused once the session is open: nothing recorded, a file of the same
    // name left as it was.
    Folder folder;
    // The temporary stream closes at the end of the statement, so the old content is on disk
    // before the tool starts.
    std::ofstream(folder.path / "run.csv") << "an older recording\n";
    Tool refused({{"stream", "--simulator", "--rate", "38400", "--output", (folder.path / "run.csv").string(),
                   "--plot", (folder.path / "run.svg").string()}});
    // A rate the session does not offer counts as a usage error, status 2, although it is found
    // only after opening.
    EXPECT_EQ(refused.finish().code, kUsage);
    EXPECT_EQ(refused.err, "tamrel-daq: --rate '38400': expected a rate this session offers: 600, 1200, 2400 or "
                           "4800 Hz\nRun 'tamrel-daq stream --help' for usage.\n");
    // The folder holds just the old file, so the refused run left no plot and no temporary file
    // behind.
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"run.csv"});
    EXPECT_EQ(contentOf(folder.path / "run.csv"), "an older recording\n");
}

TEST(CliStream, SamplesGiveExactlyThatMany)
{
    // Within one read, across reads, and beyond the tool's read block.
    for (const char *count : {"1", "7", "4096", "10000"}) {
        // Shows in a failure message which of the four counts was running.
        SCOPED_TRACE(count);
        Tool tool({{"stream", "--simulator", "--samples", count}});
        EXPECT_EQ(tool.finish().code, 0) << tool.err;
        const auto lines = linesOf(tool.out);
        // One more than the count, for the header line.
        ASSERT_EQ(lines.size(), std::stoul(count) + 1);
        expectCompleteRows(lines);
        const auto stats = statsOf(tool.err);
        ASSERT_TRUE(stats) << tool.err;
        EXPECT_EQ(stats->received, std::stoul(count));
        // Samples that were queued beyond the requested number must be accounted for. With 7
        // requested and, say, 48 queued, the statistics have to report 41 after the end.
        EXPECT_EQ(stats->received + stats->pastEnd, stats->total);
    }
}

// Python's json module reads the document back; each value comes out as
// "path<TAB>type<TAB>value" (type: object, array, string, number, bool, null).
const char *kFlatten = R"(
import json, sys
def walk(path, v):
    if isinstance(v, dict):
        print(path + "\tobject\t" + str(len(v)))
        for k, x in v.items():
            walk(path + "." + k if path else k, x)
    elif isinstance(v, list):
        print(path + "\tarray\t" + str(len(v)))
        for i, x in enumerate(v):
            walk(path + "[" + str(i) + "]", x)
    elif isinstance(v, bool):
        print(path + "\tbool\t" + ("true" if v else "false"))
    elif v is None:
        print(path + "\tnull\t")
    elif isinstance(v, (int, float)):
        print(path + "\tnumber\t" + repr(v))
    else:
        print(path + "\tstring\t" + v)
with open(sys.argv[1], encoding="utf-8") as f:
    walk("", json.load(f))
)";

// The interpreter's path, or an empty string when none was configured at build time or the
// configured one cannot be executed. REQUIRE_PYTHON acts on the empty result, so tests call it
// before jsonOf.
std::string python()
{
#ifdef TAMREL_DAQ_PYTHON
    if (::access(TAMREL_DAQ_PYTHON, X_OK) == 0)
        return TAMREL_DAQ_PYTHON;
#endif
    return {};
}

// A macro because FAIL and GTEST_SKIP return from the function they stand in, which has to be the
// test body itself. With CI set in the environment a missing interpreter is a failure, so the JSON
// checks cannot drop out unnoticed there.
#define REQUIRE_PYTHON()                                                                \
    do {                                                                                \
        if (python().empty()) {                                                         \
            if (std::getenv("CI"))                                                      \
                FAIL() << "python3 is needed to read the JSON documents back";          \
            GTEST_SKIP() << "python3 is missing: the JSON documents are not read back"; \
        }                                                                               \
    } while (0)

// Runs tamrel-daq with args; its standard output must be one JSON document.
// Returns the flattened values, or a failure.
std::vector<std::string> jsonOf(const std::vector<std::string> &args, int code = 0)
{
    Tool tool(args);
    // The caller gives the expected status because a command may print its document and still
    // fail, as applying a missing TEDS does.
    EXPECT_EQ(tool.finish().code, code) << tool.err;
    const Folder folder;
    const fs::path document = folder.path / "out.json";
    // Written and closed within this statement, so the interpreter sees the complete document.
    // Binary mode keeps the bytes as the tool printed them.
    std::ofstream(document, std::ios::binary) << tool.out;
    // With -c, sys.argv[0] is "-c" itself, so the document's path arrives as sys.argv[1].
    Launch launch({"-c", kFlatten, document.string()});
    // Launch keeps only a pointer to the program name, so this string has to outlive the run.
    const std::string interpreter = python();
    launch.program = interpreter.c_str();
    Tool reader(launch);
    // Malformed JSON, or a second document after the first, makes json.load raise and the
    // interpreter exit with an error.
    EXPECT_EQ(reader.finish().code, 0) << reader.err << "\nthe document:\n" << tool.out;
    return linesOf(reader.out);
}

// Each expected line must match a whole flattened line, type included, while order and additional
// lines do not matter. Numbers compare as Python prints them, so an expected 32 is not met by
// 32.0.
void expectValues(const std::vector<std::string> &values, const std::vector<std::string> &expected)
{
    for (const std::string &line : expected)
        EXPECT_NE(std::find(values.begin(), values.end(), line), values.end()) << "missing: " << line;
}

// The number at `path`; NaN when there is none.
double numberAt(const std::vector<std::string> &values, const std::string &path)
{
    // The tab after the path stops a longer path with the same beginning from matching, and the
    // type excludes a number written as a string.
    const std::string start = path + "\tnumber\t";
    for (const std::string &line : values) {
        if (line.starts_with(start))
            return std::stod(line.substr(start.size()));
    }
    // A non-fatal failure, since a function that returns a value cannot use the fatal kind. The
    // NaN then fails a later EXPECT_NEAR too.
    ADD_FAILURE() << "no number at " << path;
    return std::numeric_limits<double>::quiet_NaN();
}

// The names directly below a prefix, with an empty prefix meaning the top level. Deeper lines
// collapse into their first name: "sensor.unit" and "sensor.range" both give "sensor", which the
// set holds once.
std::set<std::string> membersOf(const std::vector<std::string> &values, const std::string &prefix)
{
    std::set<std::string> names;
    for (const std::string &line : values) {
        // Skips the line of the container itself. The root object's path is empty, so with an
        // empty prefix its line starts with the tab.
        if (!line.starts_with(prefix) || line.size() == prefix.size() || line[prefix.size()] == '\t')
            continue;
        const std::string rest = line.substr(prefix.size());
        // Cuts at a nested member, an array index or the end of the path, so
        // "supported_rates_hz[0]" yields "supported_rates_hz".
        names.insert(rest.substr(0, rest.find_first_of(".[\t")));
    }
    return names;
}

TEST(CliJson, ListInfoAndTedsPrintOneDocumentWithTheDocumentedKeys)
{
    REQUIRE_PYTHON();
    const auto list = jsonOf({"list", "--json"});
    EXPECT_EQ(membersOf(list, ""), std::set<std::string>{"instruments"});
    const auto isList = [](const std::string &l) { return l.starts_with("instruments\tarray\t"); };
    // Only the type is checked. The length after it depends on which instruments are attached to
    // the machine.
    EXPECT_EQ(std::count_if(list.begin(), list.end(), isList), 1);

    const auto info = jsonOf({"info", "--simulator", "--json"});
    // Sets are compared for equality, so an added key fails here just as a missing one does.
    EXPECT_EQ(membersOf(info, ""),
              (std::set<std::string>{"uri", "model", "vendor", "serial_number", "firmware", "simulated", "acquiring",
                                     "scaling_mode", "scaling_basis", "unit", "input_gain", "sample_rate_hz",
                                     "supported_rates_hz", "sensor", "tare_offset", "teds_present",
                                     "portable_calibration_stored", "preheat_supported", "preheat_enabled"}));
    // An absent sensor is an explicit null rather than a missing key. The four rates agree with
    // the list that the --rates option prints.
    expectValues(info, {"uri\tstring\tsimulator://rx7200", "model\tstring\tRX7200-SIM", "firmware\tstring\t1.0.1",
                        "simulated\tbool\ttrue", "scaling_mode\tstring\tnameplate",
                        "scaling_basis\tstring\tsimulator_calibration", "unit\tstring\tN", "input_gain\tnumber\t32",
                        "sample_rate_hz\tnumber\t4800", "supported_rates_hz\tarray\t4",
                        "supported_rates_hz[0]\tnumber\t600", "supported_rates_hz[3]\tnumber\t4800",
                        "sensor\tnull\t", "tare_offset\tnumber\t0", "teds_present\tbool\tfalse"});

    const auto teds = jsonOf({"teds", "--simulator", "--json"});
    const std::set<std::string> tedsKeys{"present",   "error_code",   "error", "template_id",   "manufacturer_id",
                                         "manufacturer", "model_number", "model", "serial_number", "bridge",
                                         "applied"};
    // The full set of keys is expected even though no TEDS is present, and jsonOf's default status
    // means the command must succeed.
    EXPECT_EQ(membersOf(teds, ""), tedsKeys);
    expectValues(teds, {"present\tbool\tfalse", "error_code\tnumber\t2",
                        "error\tstring\tthe session offers no TEDS", "bridge\tnull\t", "applied\tnull\t"});
}

#ifdef TAMREL_DAQ_EMULATOR_TOOL
TEST(CliJson, AnInstrumentsNameplateAndTedsAsJson)
{
    REQUIRE_PYTHON();
    // The sensor argument gives unit, sensitivity and range in that order, which come back below
    // as kN, 2.5 and 5.
    Emulator emulator({"--firmware", "0.17.19", "--sensor", "kN,2.5,5", "--teds",
                       "unit kN; min -5; max 5; sensitivity 2.5; manufacturer-text Acme; model-text LC-5K; "
                       "serial 4242; calibration-date 2022-08-23"});
    ASSERT_FALSE(emulator.port.empty()) << emulator.tool.err;

    const auto info = jsonOf({"info", "--port", emulator.port, "--json"});
    // The 7 is the number of members in the sensor object, so adding a field to it means changing
    // this line.
    expectValues(info, {"uri\tstring\t" + emulator.port, "simulated\tbool\tfalse", "sensor\tobject\t7",
                        "sensor.origin\tstring\tinstrument", "sensor.unit\tstring\tkN",
                        "sensor.sensitivity_mv_per_v\tnumber\t2.5", "sensor.range\tnumber\t5",
                        "sensor.direction\tnumber\t0", "teds_present\tbool\ttrue"});

    const auto teds = jsonOf({"teds", "--port", emulator.port, "--apply", "--json"});
    // After the apply, the origin reads "teds", where the info document above said "instrument".
    expectValues(teds, {"present\tbool\ttrue", "error\tnull\t", "template_id\tnumber\t33",
                        "manufacturer\tstring\tAcme", "model\tstring\tLC-5K", "serial_number\tnumber\t4242",
                        "bridge.unit\tstring\tkN", "bridge.full_scale\tnumber\t5",
                        "bridge.bridge_type\tstring\tfull bridge",
                        "bridge.calibration_date\tstring\t2022-08-23", "applied.sensor.origin\tstring\tteds",
                        "applied.sensor.unit\tstring\tkN", "applied.scaling_mode\tstring\tnameplate",
                        "applied.unit\tstring\tkN"});
    // As the TEDS encodes it: the library's value, to the last digit.
    EXPECT_NEAR(numberAt(teds, "bridge.sensitivity_mv_per_v"), 2.5, 1e-6);
    EXPECT_NEAR(numberAt(teds, "applied.sensor.sensitivity_mv_per_v"), 2.5, 1e-6);
    emulator.stop();

    // Without a TEDS the apply fails after the document is printed.
    Emulator bare({"--firmware", "0.17.19"});
    ASSERT_FALSE(bare.port.empty()) << bare.tool.err;
    // The document must still be complete and readable although the command exits with a failure.
    // Its error code is 1, for a memory that did not answer, against 2 for the simulator, whose
    // session offers no TEDS.
    const auto none = jsonOf({"teds", "--port", bare.port, "--apply", "--json"}, kFailure);
    expectValues(none, {"present\tbool\tfalse", "error_code\tnumber\t1", "error\tstring\tno TEDS memory answered",
                        "applied\tnull\t"});
    bare.stop();
}

// info says which scaling is in force and what it rests on, and where the
// nameplate came from; the direction is in words.
TEST(CliInfo, NamesTheScalingInForceAndWhereTheNameplateCameFrom)
{
    Tool simulator({{"info", "--simulator"}});
    EXPECT_EQ(simulator.finish().code, 0) << simulator.err;
    // The match includes the column padding and the newline, so a change to the layout of the info
    // text shows up here.
    EXPECT_NE(simulator.out.find("scaling mode:    nameplate (the simulator's own calibration; no sensor nameplate "
                                 "is set)\n"),
              std::string::npos)
        << simulator.out;
    EXPECT_NE(simulator.out.find("sensor:          no nameplate (the simulator stores none)\n"), std::string::npos)
        << simulator.out;

    // 2 mV/V and 500 N, in the argument's order; the text expected below puts the rated load
    // first.
    Emulator emulator({"--sensor", "N,2,500"});
    ASSERT_FALSE(emulator.port.empty()) << emulator.tool.err;
    Tool instrument({{"info", "--port", emulator.port}});
    EXPECT_EQ(instrument.finish().code, 0) << instrument.err;
    EXPECT_NE(instrument.out.find("scaling mode:    nameplate (values scaled by the sensor nameplate)\n"),
              std::string::npos)
        << instrument.out;
    // Checks in one line the rated load, the sensitivity, the direction in words with its number,
    // the serial and the nameplate's origin. The serial 12345 is not among the arguments above; it
    // comes from the emulator.
    EXPECT_NE(instrument.out.find("sensor:          500 N rated, 2 mV/V, first loading direction (0), sensor "
                                  "serial 12345; stored on the instrument\n"),
              std::string::npos)
        << instrument.out;
    emulator.stop();
}
#endif

}  // namespace
