// tamrel-daq-service run as a user runs it, in a child process, against an
// emulated instrument served on a pseudo-terminal by the test itself, so that
// the test sees exactly what reached the instrument.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "instrument.h"
#include "protocol/commands.h"
#include "protocol/portable.h"
#include "pty_server.h"
#include "transport/serial.h"

namespace {

namespace fs = std::filesystem;
using namespace tamrel;
using namespace tamrel::rx7200;

// Exit status for a well-formed request that could not be carried out: a port held by another
// program, a refused or unconfirmed write, a stop that is not acknowledged.
constexpr int kFailure = 1;
// Exit status for a bad command line or input file, and also for a write command run without
// --yes.
constexpr int kUsage = 2;

struct Outcome {
    // A real exit status lies between 0 and 255, so -1 cannot be mistaken for one.
    int code = -1;  // exit status, -1 when ended by a signal
    std::string out;
    std::string err;
};

// Runs the tool to its end with standard input from /dev/null.
Outcome service(std::vector<std::string> args)
{
    // The flag closes these descriptors in the child at execv. The copies that dup2 makes on 1 and
    // 2 do not inherit it, so the tool keeps just its ordinary standard streams and no stray pipe
    // end that would delay end of file.
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    // execv does not search PATH, so this has to be a usable path. The vector is a copy, so the
    // insertion does not reach the caller's arguments.
    args.insert(args.begin(), TAMREL_DAQ_SERVICE);
    std::vector<char *> argv;
    // argv points into the strings of args, so args must stay unchanged from here until execv has
    // run. The null pointer added after the loop is how execv finds the end.
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::system_error(errno, std::generic_category(), "fork");
    // Everything that allocates is done before the fork. The child makes plain system calls only,
    // since a lock held by another thread at the moment of the fork would stay locked here. If
    // execv fails, _exit ends the child with 127, a code no test expects, without flushing the
    // test program's copied output buffers a second time.
    if (pid == 0) {
        const int devNull = ::open("/dev/null", O_RDONLY);
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // With the parent's write ends closed, the pipes reach end of file when the tool ends. Had
    // they stayed open, the loop below would wait forever.
    Outcome run;
    // Both pipes are drained together. Reading one to its end first could hang: the tool would
    // block on the other once it was full, and so never close the first.
    pollfd fds[] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *texts[] = {&run.out, &run.err};
    // Pipes not yet at end of file; the loop ends when both have been closed.
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // poll skips an entry with a negative descriptor and reports no events for it, so a
            // finished pipe drops out. Events other than POLLIN count too: a hang-up with no data
            // left arrives as POLLHUP alone, and the read that follows returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                // The length is passed because read does not terminate the buffer. Output longer
                // than 4096 bytes is gathered over several turns.
                texts[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // Takes the entry out of later polls, so the closed descriptor is neither read nor
                // counted down again.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Waiting comes after the draining, because a tool blocked on a full pipe would not exit. It
    // also reaps the child.
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// A scratch folder for input files, removed with the object.
class Scratch {
public:
    // mkdtemp fills in the six X characters in place, so the pattern has to be a writable string
    // and holds the real folder name afterwards.
    Scratch()
    {
        std::string pattern = (fs::temp_directory_path() / "tamrel-service-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        folder = pattern;
    }
    ~Scratch()
    {
        // The overload with an error code reports a failed removal without throwing; an exception
        // leaving a destructor would end the test program.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    // Not copyable, since the first copy to be destroyed would remove the folder while the other
    // still used it.
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    // Writes the content under the given name and returns the full path. An existing file of that
    // name is replaced, which lets loops reuse a name such as "input" for case after case.
    std::string file(const std::string &name, const std::string &content) const
    {
        const fs::path path = folder / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a child process can read the file.
        std::ofstream(path) << content;
        return path.string();
    }

private:
    fs::path folder;
};

// An emulated instrument on a pseudo-terminal.
struct Bench {
    // The server is built from the instrument, so the instrument must stay declared first: members
    // are initialised in order of declaration, not in the order of this list.
    explicit Bench(emulator::Config config = {})
        : instrument(std::make_shared<emulator::Instrument>(std::move(config))), server(instrument)
    {
    }

    // Returns the arguments with the port of this bench added. It works on a copy, so a test can
    // add --yes to its own list and call again without giving --port twice, which the tool
    // refuses.
    std::vector<std::string> with(std::vector<std::string> args) const
    {
        args.push_back("--port");
        args.push_back(server.path());
        return args;
    }

    // Tells whether the instrument has recorded at least one command with this opcode since the
    // bench was made.
    bool received(std::uint8_t opcode) const
    {
        const auto c = instrument->commands();
        return std::any_of(c.begin(), c.end(), [&](const emulator::CommandRecord &r) { return r.opcode == opcode; });
    }

    // Shared with the server, so tests can inspect the state and inject faults while the tool
    // talks to the same instrument through the terminal.
    std::shared_ptr<emulator::Instrument> instrument;
    emulator::PtyServer server;
};

// The points are not in ascending order here. The tool prints them back sorted by their first
// number: -100000, 0, 200000.
const char *kTable = "direction 3\npoint 0 0\npoint 200000 50\npoint -100000 -25.5\n";
// The end points of the two banks differ by one nanovolt, 37000000 against 37000001, so a test can
// tell that bank 1 received its own points and not those of bank 0.
const char *kBanks = "bank 0 20\npoint -1024000000 -37000000\npoint 0 100\npoint 1024000000 37000000\n"
                     "bank 1 38400\npoint -1024000000 -37000001\npoint 0 100\npoint 1024000000 37000001\n";
// Unit, sensitivity and range are left out together, which the tool allows; giving just some of
// them is an error.
const char *kPortable = "label bench/7\npoint -50000 -300\npoint 0 0\npoint 50000 300\n";
// Holds the four required entries, manufacturer-id, unit, max and sensitivity, plus optional ones.
// There is no min entry.
const char *kTeds = "manufacturer-id 1188\nmodel-number 500\nserial 4242\nmodel-text LC 500\nunit N\nmax 500\n"
                    "sensitivity 2\nexcitation 5\ncalibration-date 2024-03-01\ncalibration-initials JD\n";

}  // namespace

TEST(ServiceTool, EveryCommandHasHelp)
{
    for (const std::string command : {"calibration", "portable", "banks", "teds", "serial", "recover"}) {
        SCOPED_TRACE(command);
        // The second form puts an action before --help. Help wins even for recover, which
        // otherwise refuses any argument, and no port is needed for it.
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{command, "--help"}, std::vector<std::string>{command, "read", "--help"}}) {
            const Outcome r = service(args);
            EXPECT_EQ(r.code, 0);
            EXPECT_TRUE(r.out.starts_with("Usage: tamrel-daq-service " + command)) << r.out;
            EXPECT_TRUE(contains(r.out, "Exit status")) << r.out;
            EXPECT_TRUE(r.err.empty());
        }
    }
    const Outcome main = service({"--help"});
    EXPECT_EQ(main.code, 0);
    EXPECT_TRUE(contains(main.out, "Exit status:\n  0  done"));
    EXPECT_EQ(service({"--version"}).code, 0);
}

// Every usage error is two lines, the problem and where the help is, exit 2;
// nothing reaches the instrument.
TEST(ServiceTool, AUsageErrorIsTwoLinesAndOpensNothing)
{
    struct Case {
        std::vector<std::string> args;
        const char *message;
        // A name carries its trailing space, because the expected line is joined as the tool's
        // name, this text and --help. "banks " gives "tamrel-daq-service banks --help", and ""
        // gives "tamrel-daq-service --help" without a double space.
        const char *help;  // the command whose help the second line names; "" for the tool's
    };
    // Some cases sit right at a rule's edge: 25 characters is one more than a serial number may
    // have, and a tab is echoed as '?' so that the message stays printable. {port} stands for the
    // path of the bench, which is known only when the test runs.
    const Case cases[] = {
        {{}, "a command is required", ""},
        {{"frobnicate"}, "unknown command 'frobnicate'", ""},
        {{"--port", "/dev/null"}, "unknown option '--port'; a command comes first", ""},
        {{"banks"}, "banks needs an action", "banks "},
        {{"banks", "erase"}, "unknown action 'erase' of banks", "banks "},
        {{"banks", "write"}, "banks write takes one argument, FILE", "banks "},
        {{"banks", "read", "extra"}, "banks read takes no argument", "banks "},
        {{"banks", "read", "--force"}, "unknown option '--force'", "banks "},
        {{"banks", "read", "--po", "/dev/ttyACM9"}, "unknown option '--po'; did you mean --port?", "banks "},
        {{"banks", "read", "--port"}, "--port needs a value: a serial port path or a USB serial number", "banks "},
        {{"banks", "read", "--port="}, "--port '': expected a serial port path or a USB serial number", "banks "},
        {{"banks", "read", "--yes=no"}, "--yes takes no value, not 'no'", "banks "},
        {{"banks", "read", "--factory"}, "--factory belongs to serial write", "banks "},
        {{"teds", "read", "--port", "{port}", "--port", "/dev/ttyACM9"},
         "--port is given twice ('{port}', then '/dev/ttyACM9'); give it once", "teds "},
        {{"recover", "--yes", "--yes"}, "--yes is given twice; give it once", "recover "},
        {{"recover", "now"}, "recover takes no argument, not 'now'", "recover "},
        {{"serial", "write", "TAB\tHERE"}, "serial number 'TAB?HERE': expected 1 to 24 printable ASCII characters",
         "serial "},
        {{"serial", "write", std::string(25, 'S')},
         "serial number 'SSSSSSSSSSSSSSSSSSSSSSSSS': expected 1 to 24 printable ASCII characters", "serial "},
        {{"calibration", "save", "/nonexistent/table"}, "cannot read /nonexistent/table: No such file or directory",
         "calibration "},
    };
    Bench bench;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = c.args;
        // Replaces arguments that are exactly {port}. In the message the marker sits inside a
        // longer text, so there it is searched for and its 6 characters are replaced.
        std::replace(args.begin(), args.end(), std::string("{port}"), bench.server.path());
        std::string message = c.message;
        if (const auto at = message.find("{port}"); at != std::string::npos)
            message.replace(at, 6, bench.server.path());
        const Outcome r = service(args);
        EXPECT_EQ(r.code, kUsage);
        // The whole error text is compared, so an extra line or a changed word fails the test.
        EXPECT_EQ(r.err, "tamrel-daq-service: " + message + "\nRun 'tamrel-daq-service " + c.help +
                             "--help' for usage.\n");
        EXPECT_EQ(r.out, "");
    }
    // The case with --port given twice names this bench first, so a tool that opened the port
    // before checking its options could leave a command on record here.
    EXPECT_TRUE(bench.instrument->commands().empty());
}

TEST(ServiceTool, ABadInputFileIsAUsageErrorFoundBeforeThePortIsOpened)
{
    struct Case {
        const char *command;
        const char *action;
        const char *content;
        const char *message;  // after "FILE"
    };
    const Case cases[] = {
        {"calibration", "save", "point 0 0\npoint 1 1\n", ": a direction (1, 2 or 3) is required"},
        {"calibration", "save", "direction 1\npoint 0\n", ":2: point takes two numbers"},
        {"calibration", "save", "direction 4\n", ":1: direction takes a whole number from 1 to 3"},
        {"calibration", "save", "direction 1\npoint 0 0\npoint 0 1\n",
         ": 加载点的原始码或载荷重复，无法建立标定曲线"},
        {"calibration", "save", "# a comment\ndirection 1\nslope 3\n", ":3: unknown entry 'slope'"},
        {"banks", "write", "bank 0 20\npoint 0 0\npoint 1 1\n",
         ": both banks are required: 'bank 0 RATE_HZ' and 'bank 1 RATE_HZ', each followed by its points"},
        {"banks", "write", "point 0 0\n", ":1: a point comes after its bank line"},
        {"banks", "write", "bank 0 60\npoint 0 0\npoint 1 1\nbank 1 100\npoint 0 0\npoint 1 1\n",
         ": Invalid electrical bank conditions"},
        {"banks", "write", "bank 0 20\npoint 0.5 0\n", ":2: point takes two whole numbers (32-bit): the code word and "
                                                        "nanovolts"},
        {"portable", "save", "point 0 0\npoint 1 1\n", ": a label is required"},
        {"portable", "save", "label x\nunit N\npoint 0 0\npoint 1 1\n",
         ": unit, sensitivity and range come together or not at all"},
        {"teds", "burn", "unit N\nmax 10\nsensitivity 2\n",
         ": manufacturer-id, unit, max and sensitivity are required"},
        {"teds", "burn", "manufacturer-id 1188\nunit N\nmax 10\nsensitivity 2\ncalibration-date 2023-02-29\n",
         ":5: calibration-date takes a date YYYY-MM-DD from 1998-01-02 to 2177-06-06"},
        {"teds", "burn", "manufacturer-id 16\nunit N\nmax 10\nsensitivity 2\n",
         ":1: manufacturer-id takes a whole number from 17 to 16381"},
        {"teds", "burn", "manufacturer-id 1188\nunit N\nmax 10\nsensitivity 2\nunit kN\n",
         ":5: unit is given twice; give it once"},
        {"teds", "burn", "manufacturer-id 1188\nunit N\nmin 10\nmax 10\nsensitivity 2\n",
         ": max must be above min (10 is not above 10)"},
        {"teds", "burn", "manufacturer-id 1188\nunit N\nmax 10\nsensitivity 2000\n",
         ":4: sensitivity takes mV/V from 0.000001 to 1000, either sign"},
        {"teds", "burn", "manufacturer-id 1188\nunit N\nmax 10\nsensitivity 2\nmodel-text A=B\n",
         ":5: model-text takes printable ASCII text without ';' or '='"},
        {"teds", "burn", "manufacturer-id 1188\nunit N\nmax 10\nsensitivity 2\ncalibration-initials A1\n",
         ":5: calibration-initials takes up to three letters"},
    };
    Bench bench;
    Scratch scratch;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        const std::string file = scratch.file("input", c.content);
        // A working port and --yes are both given, so the file's content is all that can stop the
        // write. The empty command record at the end then shows that it was checked before
        // anything was sent.
        const Outcome r = service(bench.with({c.command, c.action, file, "--yes"}));
        EXPECT_EQ(r.code, kUsage);
        EXPECT_EQ(r.err, "tamrel-daq-service: " + file + c.message + "\nRun 'tamrel-daq-service " + c.command +
                             " --help' for usage.\n");
        EXPECT_TRUE(r.out.empty());
    }
    EXPECT_TRUE(bench.instrument->commands().empty());
}

TEST(ServiceTool, WritesOnlyWithYesAndPrintsWhatItReadBack)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;  // {file} stands for the input file
        const char *content;
        // For the three calibration writes this is the command that begins the sequence, so its
        // absence shows that the dry run did not even start one.
        std::uint8_t writeOpcode;  // never sent without --yes
        // Looks at the instrument's own state, not at the tool's output. It must be false after
        // the run without --yes and true after the run with it.
        std::function<bool(const emulator::Instrument &)> written;
        const char *verified;  // a line of the read-back
    };
    // Each verified text fits what the emulator holds after the write. The banks start as table 7
    // and a committed write moves them to table 8, while the portable calibration, saved on a
    // fresh bench, still names table 7.
    const Case cases[] = {
        {"calibration save", {"calibration", "save", "{file}"}, kTable, CMD_CAL_BEGIN,
         [](const emulator::Instrument &i) {
             const auto c = i.commands();
             return std::any_of(c.begin(), c.end(), [](const auto &r) { return r.opcode == CMD_CAL_COMMIT; });
         },
         "point -100000 -25.5\npoint 0 0\npoint 200000 50\n"},
        {"banks write", {"banks", "write", "{file}"}, kBanks, CMD_ELEC_BEGIN,
         [](const emulator::Instrument &i) { return i.banks()[1].points[2].nanovolts == 37000001; },
         "# bank 1: table 8, committed, gain 32; point CODE NANOVOLTS\nbank 1 38400\n"},
        {"portable save", {"portable", "save", "{file}"}, kPortable, CMD_PORTABLE_BEGIN,
         [](const emulator::Instrument &i) { return i.portablePayload().has_value(); }, "electrical-table 7\n"},
        {"teds burn", {"teds", "burn", "{file}"}, kTeds, CMD_TEDS_WRITE_CHUNK,
         [](const emulator::Instrument &i) { return i.tedsImage().has_value(); }, "serial 4242\n"},
        {"serial write", {"serial", "write", "LAB 0042"}, nullptr, CMD_WRITE_DEVICE_SERIAL,
         [](const emulator::Instrument &i) { return i.deviceSerial() == "LAB 0042"; },
         "# verified by read-back: device serial LAB 0042\n"},
        {"factory serial write", {"serial", "write", "LAB-0043", "--factory"}, nullptr, CMD_WRITE_DEVICE_SERIAL,
         [](const emulator::Instrument &i) { return i.deviceSerial() == "LAB-0043"; },
         "# verified by read-back: device serial LAB-0043\n"},
    };
    Scratch scratch;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new instrument for each case: the check that nothing was written yet would fail if an
        // earlier case had left its data behind.
        Bench bench;
        std::vector<std::string> args = c.args;
        // The serial number cases have no input file, so their content is null and must not reach
        // scratch.file, which takes a string.
        if (c.content)
            std::replace(args.begin(), args.end(), std::string("{file}"), scratch.file("input", c.content));

        // The run without --yes describes the write on standard output, then stops with the usage
        // status.
        const Outcome dry = service(bench.with(args));
        EXPECT_EQ(dry.code, kUsage);
        EXPECT_EQ(dry.err, "tamrel-daq-service: nothing was written; run again with --yes to write\n");
        EXPECT_TRUE(contains(dry.out, "# about to ")) << dry.out;
        EXPECT_FALSE(bench.received(c.writeOpcode));
        EXPECT_FALSE(c.written(*bench.instrument));

        args.push_back("--yes");
        const Outcome r = service(bench.with(args));
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(r.err.empty()) << r.err;
        const auto verified = r.out.find("# verified by read-back");
        // This must stop the test on failure, because substr with npos as its start would throw.
        ASSERT_NE(verified, std::string::npos) << r.out;
        // Searches from the read-back heading onwards, so the announcement printed before the
        // write cannot satisfy the check.
        EXPECT_TRUE(contains(r.out.substr(verified), c.verified)) << r.out;
        EXPECT_TRUE(c.written(*bench.instrument));
    }
}

TEST(ServiceTool, WhatAReadCommandPrintsIsAValidInputOfItsWrite)
{
    emulator::Config config;
    // Placed straight into the emulator's configuration, so the first portable read has something
    // to print. The fractions and the negative values also test that the text form loses no
    // digits.
    PortableLoadingCalibration stored;
    stored.points = {{-1000.25, -2.5}, {0.0, 0.0}, {1000.5, 2.75}};
    stored.nameplate = BridgeSensorSettings{47, 1.5, 20.0, true};
    stored.sensorSerial = "A-1";
    stored.label = "multipoint/round trip";
    stored.electricalTableId = 7;
    stored.gain = 32;
    stored.loadDirection = 3;
    stored.wiring = 1;
    config.portablePayload = encodePortableCalibration(stored);
    Bench bench(config);
    Scratch scratch;
    // The calibration and the TEDS data are written first so that there is something to read. The
    // banks need no such step: the emulator already holds a set.
    const std::string table = scratch.file("table", kTable);
    ASSERT_EQ(service(bench.with({"calibration", "save", table, "--yes"})).code, 0);
    const std::string teds = scratch.file("teds", kTeds);
    ASSERT_EQ(service(bench.with({"teds", "burn", teds, "--yes"})).code, 0);

    struct Pair {
        // The first field holds the command, the second its reading action and the third its
        // writing action. {"teds", "read", "burn"} thus runs teds read, then teds burn with the
        // printed file, then teds read again.
        const char *read, *write, *action;
    };
    // The portable calibration comes before the banks. It names table 7, and writing the banks
    // replaces that table id on the instrument.
    for (const Pair p : {Pair{"calibration", "read", "save"}, Pair{"portable", "read", "save"},
                         Pair{"banks", "read", "write"}, Pair{"teds", "read", "burn"}}) {
        SCOPED_TRACE(p.read);
        const Outcome shown = service(bench.with({p.read, p.write}));
        ASSERT_EQ(shown.code, 0) << shown.err;
        // The output is stored exactly as printed, comment lines included, since the tool has to
        // accept those too.
        const std::string file = scratch.file(std::string(p.read) + ".txt", shown.out);
        const Outcome written = service(bench.with({p.read, p.action, file, "--yes"}));
        EXPECT_EQ(written.code, 0) << written.err << written.out;
        const Outcome again = service(bench.with({p.read, p.write}));
        ASSERT_EQ(again.code, 0);
        if (std::string(p.read) != "banks") {  // banks come back under a new table id
            // The first line names the instrument; the rest is the content.
            EXPECT_EQ(again.out.substr(again.out.find('\n')), shown.out.substr(shown.out.find('\n')));
        }
    }
    // Compares the encoded bytes, which is stricter than comparing the printed text: each field
    // has to survive being printed, parsed and encoded again.
    const auto payload = bench.instrument->portablePayload();
    ASSERT_TRUE(payload);
    EXPECT_EQ(*payload, encodePortableCalibration(stored));
}

TEST(ServiceTool, RefusesAPortAnotherProgramHolds)
{
    Bench bench;
    Scratch scratch;
    // Stays open until the test ends, so each run below finds the port taken.
    const auto held = openSerialDevice({bench.server.path(), ""});
    // The arguments and the banks file are valid, so the status must be 1 for a failed operation
    // and not 2 for a usage error.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"banks", "read"}, std::vector<std::string>{"serial", "write", "X", "--yes"},
          std::vector<std::string>{"serial", "write", "X", "--factory", "--yes"},
          std::vector<std::string>{"banks", "write", scratch.file("banks", kBanks), "--yes"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const Outcome r = service(bench.with(args));
        EXPECT_EQ(r.code, kFailure);
        // Compares the text up to "(library: " and leaves out the library's own wording, which
        // follows it.
        EXPECT_TRUE(r.err.starts_with("tamrel-daq-service: cannot open " + bench.server.path() +
                                      ": in use by another program (library: "))
            << r.err;
    }
    EXPECT_TRUE(bench.instrument->commands().empty());
}

TEST(ServiceTool, AWriteTheInstrumentDoesNotConfirmExitsOne)
{
    // Declared before the cases, which hold paths into this folder, so it outlives them.
    Scratch scratch;
    struct Case {
        const char *name;
        std::vector<std::string> args;
        // A null function selects the older firmware for the bench. A case that needs the current
        // firmware but no fault therefore passes an empty function, as the portable one does.
        std::function<void(emulator::Instrument &)> fault;
        const char *error;  // the sentence, and the driver's text in brackets
        const char *shown;  // what the tool prints the instrument holds afterwards
    };
    // The banks cases show the difference between the faults: an altered commit takes effect and
    // leaves table 8, while a refused one leaves table 7 in place. For the serial number, LAB-9 is
    // stored altered, and the tool must report the LAB-? it finds, not what it sent.
    const Case cases[] = {
        {"banks stored otherwise",
         {"banks", "write", scratch.file("banks", kBanks)},
         [](emulator::Instrument &i) { i.faultCommit(CMD_ELEC_COMMIT, emulator::CommitFault::Altered); },
         "cannot write the electrical banks: what the instrument read back differs from what was written "
         "(library: 电气表写入后读回内容不一致)",
         "# the instrument reads back:\n# bank 0: table 8, committed"},
        {"banks commit refused",
         {"banks", "write", scratch.file("banks", kBanks)},
         [](emulator::Instrument &i) { i.refuse(CMD_ELEC_COMMIT, 4); },
         "cannot write the electrical banks: the instrument refused a command (library: RX7200 拒绝命令 43，错误码 4)",
         "# the instrument reads back:\n# bank 0: table 7, committed"},
        {"calibration point refused",
         {"calibration", "save", scratch.file("table", kTable)},
         [](emulator::Instrument &i) { i.refuse(CMD_CAL_POINT, 2, false, 1, 1); },
         "cannot store the calibration: the instrument refused a command (library: RX7200 拒绝命令 12，错误码 2)",
         ""},
        {"portable conditions differ",
         {"portable", "save", scratch.file("portable", std::string(kPortable) + "sensor-serial 999\n")},
         [](emulator::Instrument &) {},
         "cannot store the portable calibration: the instrument does not accept it (library: Portable calibration "
         "conditions differ from the instrument)",
         ""},
        {"serial stored otherwise",
         {"serial", "write", "LAB-9"},
         [](emulator::Instrument &i) { i.faultCommit(CMD_WRITE_DEVICE_SERIAL, emulator::CommitFault::Altered); },
         "cannot set the device serial number: what the instrument read back differs from what was written "
         "(library: 序列号写入后读回不一致，请重新连接检查设备实际值)",
         "# the instrument reports device serial LAB-?\n"},
        {"firmware without banks", {"banks", "read"}, nullptr,
         "firmware 0.17.10 has no electrical banks (0.17.11 or later)", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // 0.17.10 is the last step below 0.17.11, the first firmware the tool names as having
        // electrical banks.
        Bench bench(c.fault ? emulator::Config{} : emulator::Config::firmware(0, 17, 10));
        if (c.fault)
            c.fault(*bench.instrument);
        std::vector<std::string> args = c.args;
        // The write must get past the confirmation to meet the fault. The read command gets the
        // option as well and accepts it.
        args.push_back("--yes");
        const Outcome r = service(bench.with(args));
        EXPECT_EQ(r.code, kFailure);
        EXPECT_EQ(r.err, std::string("tamrel-daq-service: ") + c.error + "\n");
        // An empty text is found in any output, so the cases with "" check nothing here.
        EXPECT_TRUE(contains(r.out, c.shown)) << r.out;
        // The tool must not claim a verified write when the instrument did not confirm it.
        EXPECT_FALSE(contains(r.out, "# verified by read-back")) << r.out;
    }
}

// An instrument a crashed program left streaming with its excitation on is
// brought to rest over the bare port, even when it lets the first stop go
// unanswered; one that never acknowledges a stop is a failure.
TEST(ServiceTool, RecoverBringsAnInstrumentLeftAcquiringBackToRest)
{
    struct Case {
        const char *name;
        bool leftRunning;
        std::function<void(emulator::Instrument &)> fault;
        int code;
        // Pieces that must all appear in the output. A piece spanning several lines also fixes
        // their order and that nothing stands between them.
        std::vector<const char *> printed;
    };
    // With a count of 1 the emulator leaves one stop unanswered, and the tool has to send another.
    // Without a count no stop is answered, and the tool has to give up with status 1.
    const Case cases[] = {
        {"left acquiring", true, nullptr, 0,
         {"found: acquiring, excitation on\nstopped acquisition\nswitched the excitation off\n",
          "now: not acquiring, excitation off; the instrument can be opened again\n"}},
        {"the first stop unanswered", true, [](emulator::Instrument &i) { i.silence(CMD_STOP_SAMPLING, 1); }, 0,
         {"stopped acquisition\n", "now: not acquiring, excitation off"}},
        {"already at rest", false, nullptr, 0,
         {"found: not acquiring, excitation off\nnow: not acquiring, excitation off"}},
        {"no stop acknowledged", true, [](emulator::Instrument &i) { i.silence(CMD_STOP_SAMPLING); }, kFailure, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        bench.instrument->setPaced(true);
        if (c.leftRunning) {
            // The current status is read, changed in two fields and set again, so its other fields
            // keep their values.
            DeviceStatus status = bench.instrument->status();
            status.running = true;
            status.excitationOn = true;
            bench.instrument->setStatus(status);
        }
        if (c.fault)
            c.fault(*bench.instrument);
        // Unlike the write commands, recover acts without --yes.
        const Outcome r = service(bench.with({"recover"}));
        EXPECT_EQ(r.code, c.code) << r.err;
        for (const char *part : c.printed)
            EXPECT_TRUE(contains(r.out, part)) << r.out;
        if (c.code == 0) {
            EXPECT_EQ(r.err, "");
            EXPECT_FALSE(bench.instrument->status().running);
            EXPECT_FALSE(bench.instrument->status().excitationOn);
            // Holds in both directions: a running instrument must have been sent a stop, and one
            // already at rest must not have been.
            EXPECT_EQ(bench.received(CMD_STOP_SAMPLING), c.leftRunning);
        } else {
            EXPECT_TRUE(r.err.starts_with("tamrel-daq-service: ")) << r.err;
            // An unacknowledged stop must not be reported as success, and here the instrument is
            // indeed still running.
            EXPECT_TRUE(bench.instrument->status().running);
        }
    }
}

#ifdef TAMREL_DAQ_EMULATOR_TOOL
// The emulator tool, serving a TEDS sensor from a description file: the path
// it prints first, and SIGTERM at the end.
class EmulatorTool {
public:
    // Starts the tool and returns once its first line has been read, so path is ready to use as
    // soon as the object exists. Standard error is not redirected and goes wherever the test's own
    // goes.
    explicit EmulatorTool(std::vector<std::string> args)
    {
        int out[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe");
        args.insert(args.begin(), TAMREL_DAQ_EMULATOR_TOOL);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        // Keeping this write end open means the tool sees no end of file on its standard input
        // while the object lives.
        input = in[1];
        char c = 0;
        // Reads one byte at a time so as to stop right at the newline. If the tool ends before
        // printing a line, read returns 0 and path stays empty or incomplete.
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            path += c;
        ::close(out[0]);
    }
    ~EmulatorTool()
    {
        ::kill(pid, SIGTERM);
        // Waiting reaps the child and makes sure it is gone before the next emulator starts. Its
        // standard input is closed after that, so it is the signal that ends it.
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(input);
    }
    // A copy would signal and wait for the same process a second time and close the same
    // descriptor twice.
    EmulatorTool(const EmulatorTool &) = delete;
    EmulatorTool &operator=(const EmulatorTool &) = delete;

    std::string path;

private:
    pid_t pid = -1;
    int input = -1;
};

// One description, burnt by the service tool and served by the emulator tool,
// reads back the same from both, and what teds read prints serves again.
TEST(ServiceTool, TheEmulatorServesTheTedsDescriptionTheServiceBurns)
{
    Scratch scratch;
    // Uses the optional entries as well, among them a negative min and a bridge type, so that the
    // comparison below covers more than the required ones.
    const std::string description = scratch.file(
        "teds", "manufacturer-id 1188\nmodel-number 77\nversion-letter C\nserial 4242\nmanufacturer-text Acme\n"
                "model-text LC 5K\nunit kN\nmin -5\nmax 5\nsensitivity 2.5\nbridge-type half\nimpedance 700\n"
                "excitation 10\ncalibration-date 2022-08-23\ncalibration-initials JD\ncalibration-period 365\n");
    Bench bench;
    ASSERT_EQ(service(bench.with({"teds", "burn", description, "--yes"})).code, 0);
    const Outcome burnt = service(bench.with({"teds", "read"}));
    ASSERT_EQ(burnt.code, 0) << burnt.err;
    EXPECT_TRUE(contains(burnt.out, "\nunit kN\nmin -5\nmax 5\n")) << burnt.out;
    EXPECT_TRUE(contains(burnt.out, "\nbridge-type half\n")) << burnt.out;
    // Drops the first line, which names the instrument and so differs between the bench and the
    // emulator tool. What remains has to be identical.
    const auto content = [](const std::string &out) { return out.substr(out.find('\n')); };

    // The first round serves the original description, the second the text that teds read printed
    // for the burnt sensor. Both must read back like the burnt one.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--teds-file", description},
          std::vector<std::string>{"--teds-file", scratch.file("read", burnt.out)}}) {
        SCOPED_TRACE(args[1]);
        EmulatorTool emulator(args);
        // An empty path means that the tool did not start or printed nothing; going on would only
        // give a misleading port error.
        ASSERT_FALSE(emulator.path.empty());
        const Outcome served = service({"teds", "read", "--port", emulator.path});
        ASSERT_EQ(served.code, 0) << served.err;
        EXPECT_EQ(content(served.out), content(burnt.out));
    }
    // Entries on the command line change the emulator's default sensor.
    EmulatorTool inline_({"--teds", "unit kN; min -5; max 5; sensitivity 2.5; serial 4242"});
    // Only the entries given on the command line are checked, since the others come from the
    // default sensor.
    const Outcome served = service({"teds", "read", "--port", inline_.path});
    EXPECT_TRUE(contains(served.out, "\nserial 4242\n")) << served.out;
    EXPECT_TRUE(contains(served.out, "\nunit kN\nmin -5\nmax 5\n")) << served.out;
}
#endif
