// tamrel-daq run as a user runs it: in a child process, with its exit status,
// standard output and standard error checked exactly. Streams use the
// simulator; a stream ends on --seconds, on a signal once rows have arrived,
// or when the test closes the pipe, so nothing waits on the clock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "tamrel_daq.h"

namespace {

using namespace clitest;

// Every malformed value: exit 2, two lines (what was wrong, naming the
// option; where the help is), nothing on standard output, no file written.
TEST(CliUsage, EveryBadValueIsRefusedBeforeAnythingIsOpened)
{
    const struct {
        // The whole command line, command included, before the loop adds any output files.
        std::vector<std::string> args;
        const char *named;  // the first line names this
    } cases[] = {
        {{"stream", "--simulator", "--seconds", "abc"}, "--seconds 'abc': expected a positive number of seconds"},
        {{"stream", "--simulator", "--seconds", "-1"}, "--seconds '-1'"},
        {{"stream", "--simulator", "--seconds", "0"}, "--seconds '0'"},
        {{"stream", "--simulator", "--seconds", "inf"}, "--seconds 'inf'"},
        {{"stream", "--simulator", "--seconds", "nan"}, "--seconds 'nan'"},
        {{"stream", "--simulator", "--seconds", "0x10"}, "--seconds '0x10'"},
        {{"stream", "--simulator", "--seconds", " 1"}, "--seconds ' 1'"},
        {{"stream", "--simulator", "--seconds", "1e999"}, "--seconds '1e999'"},
        {{"stream", "--simulator", "--seconds"}, "--seconds needs a value: a positive number of seconds"},
        {{"stream", "--simulator", "--samples", "0"}, "--samples '0': expected a positive whole number of samples"},
        {{"stream", "--simulator", "--samples", "1.5"}, "--samples '1.5'"},
        {{"stream", "--simulator", "--samples", "-3"}, "--samples '-3'"},
        {{"stream", "--simulator", "--samples", "99999999999999999999"}, "--samples '99999999999999999999'"},
        {{"stream", "--simulator", "--samples", "10", "--seconds", "1"}, "choose --seconds or --samples"},
        {{"stream", "--simulator", "--rate", "fast"}, "--rate 'fast': expected a sample rate in hertz"},
        {{"stream", "--simulator", "--rate", "-4800"}, "--rate '-4800'"},
        // Checked against the session: nothing is recorded.
        {{"stream", "--simulator", "--rate", "1000"},
         "--rate '1000': expected a rate this session offers: 600, 1200, 2400 or 4800 Hz"},
        {{"stream", "--simulator", "--rate", "38400"}, "--rate '38400'"},
        {{"stream", "--simulator", "--tare", "-1"}, "--tare '-1': expected a number of seconds from 0 to 10"},
        {{"stream", "--simulator", "--tare", "11"}, "--tare '11'"},
        {{"stream", "--simulator", "--tare=abc"}, "--tare 'abc'"},
        {{"stream", "--simulator", "--sensor", "Q,2,500"},
         "--sensor 'Q,2,500': expected UNIT,SENSITIVITY,RANGE with a unit"},
        {{"stream", "--simulator", "--sensor", "51,2,500"}, "--sensor '51,2,500'"},
        {{"stream", "--simulator", "--sensor", "N,abc,500"},
         "--sensor 'N,abc,500': expected UNIT,SENSITIVITY,RANGE with a non-zero sensitivity"},
        {{"stream", "--simulator", "--sensor", "N,0,500"}, "with a non-zero sensitivity"},
        {{"stream", "--simulator", "--sensor", "N,2,-5"},
         "--sensor 'N,2,-5': expected UNIT,SENSITIVITY,RANGE with a range"},
        {{"stream", "--simulator", "--sensor", "N,2,20000"}, "with a range above 0 and at most 16777.215"},
        {{"stream", "--simulator", "--sensor", "N,2"},
         "--sensor 'N,2': expected UNIT,SENSITIVITY,RANGE, e.g. N,2.0,500"},
        {{"stream", "--simulator", "--sensor", "N,2,500,1"}, "--sensor 'N,2,500,1'"},
        {{"stream", "--simulator", "--mode", "fast"}, "--mode 'fast': expected auto, nameplate, portable or raw"},
        {{"stream", "--simulator", "--format", "xml"}, "--format 'xml': expected csv, text or hdf5"},
        {{"stream", "--simulator", "--output", ""}, "--output '': expected a file name"},
        {{"stream", "--simulator", "--plot", ""}, "--plot '': expected a file name"},
        {{"stream", "--port", ""}, "--port '': expected a serial port path or a USB serial number"},
        {{"stream", "--simulator", "--port", "/dev/ttyACM0"}, "choose --simulator or --port '/dev/ttyACM0'"},
        {{"stream", "--port", "/dev/ttyACM0", "--port", "/dev/ttyACM1"},
         "--port is given twice ('/dev/ttyACM0', then '/dev/ttyACM1'); give it once"},
        {{"stream", "--simulator", "--seconds", "1", "--seconds=2"}, "--seconds is given twice ('1', then '2')"},
        {{"stream", "--simulator", "--simulator"}, "--simulator is given twice; give it once"},
        {{"stream", "--simulator=yes"}, "--simulator takes no value, not 'yes'"},
        {{"stream", "--simulator", "--bogus"}, "unknown option '--bogus'"},
        {{"stream", "--sim"}, "unknown option '--sim'; did you mean --simulator?"},
        {{"stream", "--simulator", "now"}, "unexpected argument 'now'"},
        {{"info", "--simulator", "--seconds", "1"}, "unknown option '--seconds'"},
        {{"info", "--simulator", "--json", "--rates"}, "choose --json or --rates"},
        {{"list", "--simulator"}, "unknown option '--simulator'"},
        {{"list", "--json=1"}, "--json takes no value, not '1'"},
        {{"teds", "--bogus"}, "unknown option '--bogus'"},
        {{"teds", "--apply=1"}, "--apply takes no value"},
        {{"teds", "--simulator", "--seconds", "1"}, "unknown option '--seconds'"},
        {{"teds", "--port", "a", "--port=a"}, "--port is given twice"},
        {{"record"}, "unknown command 'record'"},
        {{"--simulator"}, "unknown option '--simulator'; a command comes first"},
    };
    // Each case runs in a new folder with files it could have written, then checks the exit
    // status, the silence on standard output, both lines of the message and the folder in turn.
    for (const auto &c : cases) {
        Folder folder;
        const std::string file = (folder.path / "out.csv").string();
        std::vector<std::string> args = c.args;
        // Matches a whole argument only, so the joined form "--output=FILE" would not be found;
        // the cases that bring their own file option write it as a separate argument.
        const auto given = [&](const char *option) {
            return std::find(args.begin(), args.end(), option) != args.end();
        };
        // Cases that set --output or --plot themselves are left alone, since a second one would be
        // refused for being given twice. The others get both options right after the command and
        // not at the end, so that a case ending in a bare "--seconds" still has nothing behind it
        // to take as a value.
        if (args.front() == "stream" && !given("--output") && !given("--plot"))
            args.insert(args.begin() + 1, {"--output", file, "--plot", (folder.path / "out.svg").string()});
        SCOPED_TRACE(::testing::PrintToString(args));
        Tool tool(args);
        const Exit exit = tool.finish();
        EXPECT_EQ(exit.code, kUsage);
        EXPECT_EQ(tool.out, "");
        const auto lines = linesOf(tool.err);
        // ASSERT, because both lines are indexed below.
        ASSERT_EQ(lines.size(), 2u) << tool.err;
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(lines[0].rfind("tamrel-daq: ", 0), 0u) << tool.err;
        EXPECT_NE(lines[0].find(c.named), std::string::npos) << tool.err;
        // Without a known command the second line points to the general help. For example, "teds
        // --bogus" leads to "tamrel-daq teds --help", but "record" and a leading "--simulator"
        // lead to "tamrel-daq --help".
        const bool command = std::string_view(c.args.front()) != "record" && !c.args.front().starts_with("-");
        const std::string help = command ? "tamrel-daq " + c.args.front() + " --help" : "tamrel-daq --help";
        EXPECT_EQ(lines[1], "Run '" + help + "' for usage.");
        // This holds also for a rate such as 1000, which is a valid number and is refused only
        // once the session's own rates are known.
        EXPECT_EQ(folder.entries(), std::vector<std::string>{});
    }
}

TEST(CliUsage, HelpVersionAndMissingCommand)
{
    const struct {
        std::vector<std::string> args;
        int code;
        // An empty string is found in every text, so "" here or in inErr leaves that stream
        // unchecked.
        const char *inOut;
        const char *inErr;
    } cases[] = {
        {{"--help"}, 0, "Exit status: 0 done, 1 failure, 2 usage error, 130 interrupted", ""},
        {{"stream", "--help"}, 0, "130  interrupted by Ctrl-C or SIGTERM", ""},
        {{"info", "--help"}, 0, "--port PATH|SERIAL", ""},
        {{"teds", "--help"}, 0, "--apply", ""},
        {{"--version"}, 0, "tamrel-daq ", ""},
        {{}, kUsage, "", "Usage: tamrel-daq <command>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Tool tool(c.args);
        EXPECT_EQ(tool.finish().code, c.code);
        EXPECT_NE(tool.out.find(c.inOut), std::string::npos) << tool.out;
        EXPECT_NE(tool.err.find(c.inErr), std::string::npos) << tool.err;
    }
    // Run again on its own to compare the version with the one the library reports to this test,
    // which a fixed text in the table could not follow.
    Tool version({{"--version"}});
    ASSERT_EQ(version.finish().code, 0);
    EXPECT_NE(version.out.find(std::string("libtamrel_daq ") + tamrel_daq_sdk_version()), std::string::npos);
}

TEST(CliInfo, DescribesTheSimulatorAndFailsOnAMissingInstrument)
{
    Tool simulator({{"info", "--simulator"}});
    EXPECT_EQ(simulator.finish().code, 0);
    // Only the model line is compared, with its newline, so that "RX7200-SIM" must be the whole
    // value.
    EXPECT_NE(simulator.out.find("model:           RX7200-SIM\n"), std::string::npos) << simulator.out;
    EXPECT_EQ(simulator.err, "");

    Tool port({{"info", "--port", "/dev/tamrel-no-such-port"}});
    EXPECT_EQ(port.finish().code, kFailure);
    EXPECT_EQ(port.out, "");
    // The text stops at the opening bracket; what the message adds inside is not fixed here.
    EXPECT_NE(port.err.find("tamrel-daq: cannot open /dev/tamrel-no-such-port: no such serial port ("),
              std::string::npos)
        << port.err;

    uint32_t attached = 0;
    // Called with no array and a capacity of 0, just to learn how many instruments are attached.
    ASSERT_EQ(tamrel_daq_discover(nullptr, 0, &attached), TAMREL_DAQ_OK);
    // The skip comes after the checks above, which do not depend on what is plugged in, so those
    // run on every machine.
    if (attached > 0)
        GTEST_SKIP() << "an instrument is attached; the not-found message cannot be seen";
    // With neither --simulator nor --port both commands search USB, and both must give the same
    // message, compared in full.
    for (const char *command : {"info", "stream"}) {
        Tool first({{command}});
        EXPECT_EQ(first.finish().code, kFailure) << command;
        EXPECT_EQ(first.out, "");
        EXPECT_EQ(first.err, "tamrel-daq: no RX7200 found on USB; use --simulator, or --port PATH (NOT_FOUND; library: "
                             "No TAMREL RX7200 device found on USB)\n");
    }
}

TEST(CliTeds, WithoutATedsOnTheSimulator)
{
    // For a plain read, having no TEDS is an answer and exits 0. With --apply there is nothing to
    // act on, and the same session makes the command fail.
    Tool read({{"teds", "--simulator"}});
    EXPECT_EQ(read.finish().code, 0);
    EXPECT_EQ(read.out, "TEDS:            not available on this session\n");
    EXPECT_EQ(read.err, "");

    Tool apply({{"teds", "--simulator", "--apply"}});
    EXPECT_EQ(apply.finish().code, kFailure);
    EXPECT_EQ(apply.err, "tamrel-daq: cannot apply the TEDS: this session has no TEDS (UNSUPPORTED; library: TEDS is "
                         "not available on this session)\n");
}

#ifdef TAMREL_DAQ_EMULATOR_TOOL
TEST(CliTeds, PrintsTheTedsOfABridgeSensorAndAppliesIt)
{
    // The two firmware versions stand on either side of the change in memory layout. The first
    // description spells out nearly everything. The second leaves out the minimum, impedance,
    // excitation and calibration date, and its expected text shows what then appears: 350 ohm, 5 V
    // and "not given". It also carries a negative sensitivity, whose sign must survive printing
    // and applying.
    const struct {
        const char *firmware;  // paged memory from 0.17.17, plain before
        const char *description;
        // All of standard output for a read, compared exactly, so a change in spacing or order
        // fails too.
        const char *printed;
        // The one line that --apply adds after the same description.
        const char *applied;
    } cases[] = {
        {"0.17.19",
         "unit kN; min -5; max 5; sensitivity 2.5; manufacturer-text Acme; model-text LC-5K; serial 4242; "
         "calibration-date 2022-08-23; calibration-initials JD; impedance 350; excitation 10",
         "TEDS:            present\n"
         "template:        33 (bridge sensor)\n"
         "manufacturer:    Acme (id 1188)\n"
         "model:           LC-5K (model number 500)\n"
         "serial number:   4242\n"
         "unit:            kN\n"
         "range:           5 kN (full scale)\n"
         "sensitivity:     2.5 mV/V\n"
         "bridge type:     full bridge\n"
         "impedance:       350 ohm\n"
         "excitation:      10 V\n"
         "calibrated:      2022-08-23\n",
         "applied:         5 kN rated, 2.5 mV/V; scaling mode nameplate, values in kN\n"},
        {"0.17.11", "unit psi; max 150; sensitivity -1.5; manufacturer-text Acme; model-text P1; serial 77; "
                    "bridge-type half",
         "TEDS:            present\n"
         "template:        33 (bridge sensor)\n"
         "manufacturer:    Acme (id 1188)\n"
         "model:           P1 (model number 500)\n"
         "serial number:   77\n"
         "unit:            psi\n"
         "range:           150 psi (full scale)\n"
         "sensitivity:     -1.5 mV/V\n"
         "bridge type:     half bridge\n"
         "impedance:       350 ohm\n"
         "excitation:      5 V\n"
         "calibrated:      not given\n",
         "applied:         150 psi rated, -1.5 mV/V; scaling mode nameplate, values in psi\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.firmware);
        Emulator emulator({"--firmware", c.firmware, "--teds", c.description});
        ASSERT_FALSE(emulator.port.empty()) << emulator.tool.err;

        // The read ends before the apply starts, since both open the same port; the second one
        // also shows that reading left the instrument ready to be opened.
        Tool read({{"teds", "--port", emulator.port}});
        EXPECT_EQ(read.finish().code, 0) << read.err;
        EXPECT_EQ(read.out, c.printed);
        EXPECT_EQ(read.err, "");

        Tool apply({{"teds", "--port", emulator.port, "--apply"}});
        EXPECT_EQ(apply.finish().code, 0) << apply.err;
        // Applying prints everything the read printed and then its own line.
        EXPECT_EQ(apply.out, std::string(c.printed) + c.applied);
        emulator.stop();
    }
}

TEST(CliTeds, AnInstrumentWithoutATedsSensor)
{
    // No --teds, so the emulated instrument has no sensor memory to answer.
    Emulator emulator({"--firmware", "0.17.19"});
    ASSERT_FALSE(emulator.port.empty()) << emulator.tool.err;

    Tool read({{"teds", "--port", emulator.port}});
    EXPECT_EQ(read.finish().code, 0) << read.err;
    EXPECT_EQ(read.out, "TEDS:            none: no TEDS memory answered (instrument code 1)\n");

    Tool apply({{"teds", "--port", emulator.port, "--apply"}});
    EXPECT_EQ(apply.finish().code, kFailure);
    // The finding still goes to standard output when applying fails; only the reason for the
    // failure goes to standard error.
    EXPECT_EQ(apply.out, "TEDS:            none: no TEDS memory answered (instrument code 1)\n");
    EXPECT_EQ(apply.err,
              "tamrel-daq: cannot apply the TEDS: no bridge sensor TEDS was found (NOT_FOUND; library: No valid IEEE "
              "1451.4 Template #33 TEDS sensor detected)\n");
    emulator.stop();
}

TEST(CliTeds, TheEmulatorRefusesABadTedsDescription)
{
    // Among these are a name without its value, a minimum above the maximum, a number that is no
    // number, a day that does not exist, a value one past 24 bits (16777216), an unknown name, and
    // "=" where a space belongs. Each description holds one fault, so the refusal can have only
    // one cause.
    for (const char *description :
         {"unit", "unit furlong", "min 5; max 1", "max abc", "sensitivity 0", "sensitivity 2000", "serial 16777216",
          "bridge-type double", "impedance -1", "calibration-date 1997-12-31", "calibration-date 2022-02-30",
          "calibration-date 2177-06-08", "calibration-initials ABCD", "calibration-initials A1", "colour red",
          "unit=kN"}) {
        SCOPED_TRACE(description);
        Launch launch({"--teds", description});
        // Replaces the program that Launch would start, and the emulator runs as a plain Tool: it
        // ends by itself here, and its exit status and messages are what is checked.
        launch.program = TAMREL_DAQ_EMULATOR_TOOL;
        Tool emulator(launch);
        EXPECT_EQ(emulator.finish().code, kUsage);
        EXPECT_EQ(emulator.out, "");
        // The message must quote the whole description, not only the part it rejects.
        EXPECT_TRUE(emulator.err.starts_with("tamrel-daq-emulator: --teds '" + std::string(description) + "': "))
            << emulator.err;
        EXPECT_TRUE(emulator.err.ends_with("\nRun 'tamrel-daq-emulator --help' for usage.\n")) << emulator.err;
    }
}
TEST(CliStream, SecondsGiveAnExactCountFromAnInstrumentToo)
{
    // An instrument's first sample is timed when its first frame arrived, a
    // little after the start: the count must not fall short by that delay.
    Emulator emulator({"--rate", "1200"});
    ASSERT_FALSE(emulator.port.empty()) << emulator.tool.err;
    Tool tool({{"stream", "--port", emulator.port, "--seconds", "0.5"}});
    EXPECT_EQ(tool.finish().code, 0) << tool.err;
    const auto lines = linesOf(tool.out);
    ASSERT_EQ(lines.size(), 600u + 1);
    expectCompleteRows(lines);
    const auto stats = statsOf(tool.err);
    ASSERT_TRUE(stats) << tool.err;
    EXPECT_EQ(stats->received, 600u);
    // Samples that arrive after the end of the period are counted separately and not written, and
    // the two counts together must account for everything the instrument delivered.
    EXPECT_EQ(stats->received + stats->pastEnd, stats->total);
    emulator.stop();
}

// An instrument unplugged in the middle of a run: what was received up to
// then is the recording, in the file and in the picture, and the run says
// it failed.
TEST(CliStream, AnInstrumentFailureKeepsEverySampleReceivedBeforeIt)
{
    Folder folder;
    const fs::path file = folder.path / "run.csv";
    const fs::path picture = folder.path / "run.svg";
    // The file exists beforehand, so the run has to replace it: if the old line stayed, the row
    // checks below would fail.
    std::ofstream(file) << "an older recording\n";
    Emulator emulator({});
    ASSERT_FALSE(emulator.port.empty()) << emulator.tool.err;
    Tool tool({{"stream", "--port", emulator.port, "--output", file.string(), "--plot", picture.string()}});
    // Waits until samples have really been sent; without it the unplug could come before there is
    // anything to keep.
    ASSERT_TRUE(emulator.streamed(20));
    ASSERT_EQ(emulator.ask("unplug"), "ok unplug");
    EXPECT_EQ(tool.finish().code, kFailure) << tool.err;

    const auto lines = linesOf(contentOf(file));
    expectCompleteRows(lines);
    const auto stats = statsOf(tool.err);
    ASSERT_TRUE(stats) << tool.err;
    // A lower bound only, because more samples can arrive between the wait and the unplug.
    EXPECT_GE(stats->received, 20u);
    EXPECT_EQ(lines.size(), stats->received + 1);
    // Nothing was dropped and there is no time limit to pass, so each sample that came in must be
    // in the recording.
    EXPECT_EQ(stats->received, stats->total);
    EXPECT_NE(tool.err.find("tamrel-daq: acquisition failed: "), std::string::npos) << tool.err;
    EXPECT_NE(tool.err.find("\nrun: ended in failure after "), std::string::npos) << tool.err;
    EXPECT_NE(tool.err.find(file.string() + " holds the " + std::to_string(stats->received) +
                            " samples received before the failure\n"),
              std::string::npos)
        << tool.err;
    const std::string svg = contentOf(picture);
    // The picture may begin with an XML declaration or directly with the svg element.
    EXPECT_TRUE(svg.starts_with("<?xml") || svg.starts_with("<svg")) << svg.substr(0, 80);
    auto names = folder.entries();
    std::sort(names.begin(), names.end());
    // Just the two results: no temporary file may stay behind after a failure.
    EXPECT_EQ(names, (std::vector<std::string>{"run.csv", "run.svg"}));
    emulator.stop();
}

// The tare waits for samples; Ctrl-C must not wait for it.
TEST(CliStream, AnInterruptDuringATareEndsItWithNothingRecorded)
{
    Folder folder;
    Emulator emulator({"--rate", "10"});
    ASSERT_FALSE(emulator.port.empty()) << emulator.tool.err;
    // 10 s at 10 Hz is a tare of about 100 samples, long enough for the signal to arrive in the
    // middle of it.
    Tool tool({{"stream", "--port", emulator.port, "--tare", "10", "--output", (folder.path / "run.csv").string()}});
    // Once a sample has been sent the acquisition is running, so the signal meets the tare and not
    // the start of the program.
    ASSERT_TRUE(emulator.streamed(1));
    tool.signal(SIGINT);
    EXPECT_EQ(tool.finish().code, kInterrupted) << tool.err;
    // Compared in full: a run that never began recording prints no statistics either.
    EXPECT_EQ(tool.err, "tamrel-daq: interrupted during the tare; nothing was recorded\n");
    EXPECT_EQ(folder.entries(), std::vector<std::string>{});
    // The instrument was stopped: it opens again at once.
    Tool info({{"info", "--port", emulator.port}});
    EXPECT_EQ(info.finish().code, 0) << info.err;
    emulator.stop();
}

#ifdef TAMREL_DAQ_SERVICE_TOOL
// A program killed while acquiring leaves the instrument streaming, which
// every open refuses; the refusal names the command that recovers, and after
// it the instrument opens again.
TEST(CliStream, AnInstrumentLeftAcquiringIsRecoveredByTheCommandTheRefusalNames)
{
    Emulator emulator({});
    ASSERT_FALSE(emulator.port.empty()) << emulator.tool.err;
    {
        Tool killed({{"stream", "--port", emulator.port}});
        ASSERT_TRUE(emulator.streamed(1));
        // SIGKILL cannot be caught, so the program gets no chance to stop the instrument.
        killed.signal(SIGKILL);
        EXPECT_EQ(killed.finish().signal, SIGKILL);
    }
    // Confirms the starting state. If the emulator had stopped by itself, the refusal below would
    // have nothing to show.
    ASSERT_TRUE(emulator.ask("status").find(" streaming=yes ") != std::string::npos);

    Tool refused({{"info", "--port", emulator.port}});
    EXPECT_EQ(refused.finish().code, kFailure);
    // The command as the message must spell it. The service is started below with the same
    // arguments as a list, so the two have to be changed together.
    const std::string recover = "tamrel-daq-service recover --port " + emulator.port;
    // The library's own message is in Chinese and is passed on as it is, followed by the tool's
    // advice in English.
    EXPECT_NE(refused.err.find("设备正在采集"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("\ntamrel-daq: the instrument may still be acquiring for a program that ended without "
                               "stopping it; if no program is using it, '" +
                               recover + "' stops it and switches its excitation off\n"),
              std::string::npos)
        << refused.err;

    Launch service({"recover", "--port", emulator.port});
    service.program = TAMREL_DAQ_SERVICE_TOOL;
    Tool recovered(service);
    EXPECT_EQ(recovered.finish().code, 0) << recovered.err;
    // The service reports what it found before what it did, and both are checked in that order.
    EXPECT_NE(recovered.out.find("found: acquiring, excitation on\nstopped acquisition\n"), std::string::npos)
        << recovered.out;

    Tool info({{"info", "--port", emulator.port}});
    EXPECT_EQ(info.finish().code, 0) << info.err;
    // Opening would already fail on an acquiring instrument; this checks that the printed state
    // agrees.
    EXPECT_NE(info.out.find("acquiring:       no\n"), std::string::npos) << info.out;
    emulator.stop();
}
#endif

#endif

// --seconds S writes exactly the samples whose time is below S.
TEST(CliStream, SecondsGiveAnExactCountAndStatisticsThatAddUp)
{
    const struct {
        const char *rate;
        const char *seconds;
        // Sample i stands at i / rate, starting from 0, and the sample exactly at the limit is
        // left out. 2400 Hz for 0.1 s therefore gives samples 0 to 239, which is 240 rows. 0.0001
        // s at 4800 Hz is less than one period, yet the sample at time 0 is below it, so one row
        // remains.
        std::size_t rows;
    } cases[] = {
        {"4800", "1", 4800},
        {"1200", "0.5", 600},
        {"2400", "0.1", 240},
        {"4800", "0.0001", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.rate) + " Hz for " + c.seconds + " s");
        Tool tool({{"stream", "--simulator", "--rate", c.rate, "--seconds", c.seconds}});
        EXPECT_EQ(tool.finish().code, 0) << tool.err;
        const auto lines = linesOf(tool.out);
        ASSERT_EQ(lines.size(), c.rows + 1);
        expectCompleteRows(lines);
        // stod reads the leading time column and stops at the comma.
        EXPECT_LT(std::stod(lines.back()), std::stod(c.seconds));
        const auto stats = statsOf(tool.err);
        ASSERT_TRUE(stats) << tool.err;
        EXPECT_EQ(stats->received, c.rows);
        // A dropped sample would still let the total add up only if it were counted, so it is
        // ruled out separately.
        EXPECT_EQ(stats->dropped, 0u);
        EXPECT_EQ(stats->received + stats->pastEnd, stats->total);
    }
}

TEST(CliStream, AfterATareSecondsCountFromTheFirstSampleAfterIt)
{
    // No --rate is given; the expected 2400 rows for 0.5 s correspond to 4800 Hz.
    Tool tool({{"stream", "--simulator", "--tare", "0.05", "--seconds", "0.5"}});
    EXPECT_EQ(tool.finish().code, 0) << tool.err;
    const auto lines = linesOf(tool.out);
    EXPECT_EQ(lines.size(), 2401u);
    expectCompleteRows(lines);
    EXPECT_NE(tool.err.find("tare offset: "), std::string::npos);
    const auto stats = statsOf(tool.err);
    ASSERT_TRUE(stats) << tool.err;
    EXPECT_EQ(stats->received, 2400u);
    // Samples used for the tare are counted but not written. Their exact number is left open.
    EXPECT_GT(stats->tare, 0u);
    // Each sample delivered falls into exactly one of the four counts, so the sum must match the
    // total.
    EXPECT_EQ(stats->received + stats->tare + stats->pastEnd + stats->dropped, stats->total);
}

// Whatever was queued when the signal came is written before the statistics.
TEST(CliStream, SigintAndSigtermWriteEverythingQueuedAndExit130)
{
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(::strsignal(sig));
        // Neither --seconds nor --samples, so only the signal ends this run.
        Tool tool({{"stream", "--simulator"}});
        // Two lines are the header and a first row, which shows that the stream is under way
        // before the signal is sent.
        ASSERT_TRUE(tool.waitForLines(2)) << tool.err;
        tool.signal(sig);
        EXPECT_EQ(tool.finish().code, kInterrupted) << tool.err;
        const auto lines = linesOf(tool.out);
        expectCompleteRows(lines);
        // ASSERT on the last character: a row cut off by the signal would lack its newline.
        ASSERT_EQ(tool.out.back(), '\n');
        const auto stats = statsOf(tool.err);
        ASSERT_TRUE(stats) << tool.err;
        EXPECT_EQ(stats->received, lines.size() - 1);
        // Drops are allowed for here, because this test is about the end of the run; without a
        // time limit no sample can be past the end.
        EXPECT_EQ(stats->received + stats->dropped, stats->total);
    }
}

TEST(CliStream, AClosedPipeEndsQuietlyAlsoWithSigpipeIgnored)
{
    // By default, writing to a closed pipe kills the process with SIGPIPE; with the signal
    // ignored, the write fails with EPIPE instead. A parent can hand down either setting, and the
    // result must look the same.
    for (bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE default");
        // The 600 s are only an upper limit. A tool that missed the closed pipe would go on
        // streaming instead of ending soon.
        Launch launch{{"stream", "--simulator", "--seconds", "600"}};
        launch.ignoreSigpipe = ignored;
        Tool tool(launch);
        // Rows must have arrived first, so that the pipe closes on a tool that is already writing.
        ASSERT_TRUE(tool.waitForLines(3));
        tool.closeOutput();
        const Exit exit = tool.finish();
        EXPECT_EQ(exit.code, 0);
        // Checked apart from the code, since death by SIGPIPE would show up as a signal.
        EXPECT_EQ(exit.signal, 0);
        // Quiet means without the statistics as well.
        EXPECT_EQ(tool.err, "");
    }
}

// A full disk: every command reports it and fails; a stream stops acquiring.
TEST(CliStream, AWriteErrorStopsWithAMessageAndStatus1)
{
    // One command that writes for a long time and two with short output. Short output can wait in
    // a buffer until the program ends, so these two check that a failure at that late point is
    // still reported.
    const std::vector<std::string> commands[] = {
        {"stream", "--simulator", "--seconds", "600"},
        {"info", "--simulator"},
        {"list"},
    };
    for (const auto &args : commands) {
        SCOPED_TRACE(::testing::PrintToString(args));
        // Writes to /dev/full fail with ENOSPC. O_CLOEXEC keeps this descriptor from staying open
        // in the child beside its standard output.
        const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0);
        Launch launch(args);
        launch.childOut = full;
        Tool tool(launch);
        ::close(full);
        EXPECT_EQ(tool.finish().code, kFailure);
        EXPECT_NE(tool.err.find("tamrel-daq: cannot write to standard output: No space left on device\n"),
                  std::string::npos)
            << tool.err;
    }
}

TEST(CliStream, OutputFileAppearsOnlyComplete)
{
    Folder folder;
    const fs::path file = folder.path / "run.csv";
    // A recording that is already there must be replaced as a whole, not appended to.
    std::ofstream(file) << "an older recording\n";

    Tool done({{"stream", "--simulator", "--seconds", "0.2", "--output", file.string()}});
    EXPECT_EQ(done.finish().code, 0) << done.err;
    // With --output the rows go to the file alone.
    EXPECT_EQ(done.out, "");
    std::stringstream content;
    // The temporary stream lives until the end of this statement, long enough for its whole buffer
    // to be copied.
    content << std::ifstream(file).rdbuf();
    const auto lines = linesOf(content.str());
    // 0.2 s at 4800 Hz is 960 samples, plus the header.
    EXPECT_EQ(lines.size(), 961u);
    expectCompleteRows(lines);
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"run.csv"});

    // A write that fails half way (the file-size limit, as a full disk)
    // leaves the file ending cleanly at the last row written whole, and the
    // statistics count exactly those rows.
    const fs::path failed = folder.path / "failed.csv";
    Launch limited{{"stream", "--simulator", "--seconds", "600", "--output", failed.string()}};
    // 4096 bytes are reached after a small part of the 600 s. The limit need not fall between two
    // rows, so the tool has to cut back to the last whole one.
    limited.fileSizeLimit = 4096;
    Tool tool(limited);
    EXPECT_EQ(tool.finish().code, kFailure);
    EXPECT_NE(tool.err.find("tamrel-daq: cannot write to " + failed.string() + ": File too large"), std::string::npos)
        << tool.err;
    std::stringstream kept;
    kept << std::ifstream(failed).rdbuf();
    // back() needs a non-empty string, hence the ASSERT.
    ASSERT_FALSE(kept.str().empty());
    EXPECT_EQ(kept.str().back(), '\n');
    // At or below the limit, since cutting off a partial row can only shorten the file.
    EXPECT_LE(kept.str().size(), 4096u);
    const auto keptLines = linesOf(kept.str());
    expectCompleteRows(keptLines);
    // The number in the message excludes the header, and the statistics below must give the same
    // one.
    EXPECT_NE(tool.err.find(failed.string() + " ends cleanly with the " + std::to_string(keptLines.size() - 1) +
                            " samples written before the failure"),
              std::string::npos)
        << tool.err;
    const auto keptStats = statsOf(tool.err);
    ASSERT_TRUE(keptStats) << tool.err;
    EXPECT_EQ(keptStats->received, keptLines.size() - 1);
    auto names = folder.entries();
    std::sort(names.begin(), names.end());
    // The failed recording stays under its own name, the earlier one is still there, and nothing
    // else is left over.
    EXPECT_EQ(names, (std::vector<std::string>{"failed.csv", "run.csv"}));

    // The folder "no" does not exist, and the tool must report that and not create it.
    Tool missing({{"stream", "--simulator", "--output", (folder.path / "no" / "such.csv").string()}});
    EXPECT_EQ(missing.finish().code, kFailure);
    EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos) << missing.err;
}

// The status line is for a person watching standard error, never mixed into data.
TEST(CliStream, StatusLineOnlyOnATerminalThatDoesNotShowTheData)
{
    // Where a stream of the child leads. SameTerminal gives standard output and standard error the
    // same terminal, where a status line would land among the rows.
    enum Where { Pipe, OwnTerminal, SameTerminal };
    const struct {
        const char *name;
        Where err;
        Where out;
        // Whether a status line must appear; it does in just one of the three cases.
        bool status;
    } cases[] = {
        {"standard error a pipe", Pipe, Pipe, false},
        {"standard error a terminal, data to a pipe", OwnTerminal, Pipe, true},
        {"data and standard error on one terminal", SameTerminal, SameTerminal, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // -1 stands for no terminal and is what the launch gets in the pipe case.
        int master = -1;
        int slave = -1;
        if (c.err != Pipe) {
            // The child writes to the slave side, and the test reads the same text from the master
            // side.
            ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        }
        Launch launch{{"stream", "--simulator", "--seconds", "0.3"}};
        launch.terminal = master;
        if (c.err != Pipe)
            launch.childErr = slave;
        if (c.out == SameTerminal)
            launch.childOut = slave;
        Tool tool(launch);
        // Only the child should hold the slave side now. While this process kept a copy open,
        // reading the master would not come to an end when the child exits.
        if (slave >= 0)
            ::close(slave);
        EXPECT_EQ(tool.finish().code, 0);
        // Text written to a terminal is collected apart from the pipes. In the last case it holds
        // the rows as well as the messages.
        const std::string &err = c.err == Pipe ? tool.err : tool.terminal;
        // 0.3 s at 4800 Hz is 1440 samples. This line opens the statistics, and the status line
        // can only stand before it.
        const std::size_t stats = err.find("samples: 1440 received");
        ASSERT_NE(stats, std::string::npos) << err;
        const std::string before = err.substr(0, stats);
        // The two spaces after the word mark a status line; the statistics write "samples:" and do
        // not match.
        const bool shown = before.find(" samples  ") != std::string::npos;
        EXPECT_EQ(shown, c.status) << before;
        if (shown) {
            // Cleared: the statistics start on a blank line, after a carriage return.
            const std::size_t lastStatus = before.rfind(" samples  ");
            // Starts at the first carriage return after the last status text. From there to the
            // statistics only blanks and carriage returns may follow, which is how the line is
            // wiped on the screen.
            const std::string tail = before.substr(before.find('\r', lastStatus));
            EXPECT_EQ(tail.find_first_not_of(" \r"), std::string::npos) << ::testing::PrintToString(tail);
        }
    }
}

}  // namespace
