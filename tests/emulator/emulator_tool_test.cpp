// tamrel-daq-emulator run as a user runs it, in a child process: it prints a
// terminal path that answers like an instrument, takes control lines on
// standard input (faults, unplug and replug), keeps a stable link to its
// terminal, stops cleanly on SIGTERM and names the option of a bad value.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <deque>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "frames/frame_encoders.h"
#include "host.h"
#include "protocol/commands.h"
#include "protocol/framing.h"
#include "protocol/responses.h"
#include "tamrel_daq.h"
#include "transport/serial.h"

namespace {

using namespace tamrel::rx7200;
using Clock = std::chrono::steady_clock;

// What the tool's standard input is.
enum class Input { Pipe, DevNull, Closed };

// Runs the tool in a child process and owns both the process and the test's ends of its three
// pipes. The usual order is to read the terminal path with line(), exchange control lines with
// ask(), and finish with stop() or exitStatus(). The destructor kills a child that was not waited
// for, so a failed assertion leaves none running.
class Child {
public:
    explicit Child(std::vector<std::string> args, Input input = Input::Pipe)
    {
        std::signal(SIGPIPE, SIG_IGN);  // a child that is gone must fail a write, not end the test
        int in[2], out[2], err[2];
        // With O_CLOEXEC the child keeps only the copies that dup2 puts on 0, 1 and 2. Otherwise
        // it would also hold the write end of its own standard input and never see that input end.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid == 0) {
            if (input == Input::Pipe)
                ::dup2(in[0], STDIN_FILENO);
            else if (input == Input::DevNull)
                ::dup2(::open("/dev/null", O_RDONLY | O_CLOEXEC), STDIN_FILENO);
            else
                ::close(STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            std::vector<char *> argv{const_cast<char *>(TAMREL_DAQ_EMULATOR_TOOL)};
            for (std::string &a : args)
                argv.push_back(a.data());
            // execv finds the end of the list by this null pointer. It returns only when it fails;
            // _exit then ends the child with 127 without running the exit handlers or flushing the
            // stdio buffers copied from the test process.
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        // The child's ends are closed in this process by now, so reads of its output reach end of
        // file once it exits; standardError() depends on this.
        stdinFd = in[1];
        stdoutFd = out[0];
        stderrFd = err[0];
    }
    ~Child()
    {
        // pid is -1 if fork failed, and kill(-1) would signal every process the user may signal. A
        // reaped pid may already belong to another process, so it must not be signalled either.
        if (pid > 0 && !reaped) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        closeInput();
        ::close(stdoutFd);
        ::close(stderrFd);
    }

    // The next line on standard output, without its newline; empty if none
    // came within the patience.
    std::string line()
    {
        const auto deadline = Clock::now() + tamrel::test::kPatience;
        // Text left from an earlier read may already hold a line, so the buffer is searched before
        // polling. Polls last at most 100 ms, which lets the deadline be checked again.
        while (pendingOut.find('\n') == std::string::npos && Clock::now() < deadline) {
            pollfd p{stdoutFd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buffer[1024];
            const ssize_t n = ::read(stdoutFd, buffer, sizeof buffer);
            // End of file, as when the child has exited, ends the wait at once instead of using up
            // the patience.
            if (n <= 0)
                break;
            // One read may bring several lines or part of one. If two lines arrive together, this
            // call returns the first and the second stays in pendingOut for the next call.
            pendingOut.append(buffer, static_cast<std::size_t>(n));
        }
        const std::size_t end = pendingOut.find('\n');
        if (end == std::string::npos)
            return {};
        std::string text = pendingOut.substr(0, end);
        pendingOut.erase(0, end + 1);
        return text;
    }

    // Sends control text (one line or more) without waiting.
    void send(const std::string &text)
    {
        // A failed write is not reported here; it shows up as a missing acknowledgement.
        [[maybe_unused]] const ssize_t n = ::write(stdinFd, text.data(), text.size());
    }

    // Sends one control line and returns its acknowledgement.
    std::string ask(const std::string &control)
    {
        // This pairs the line with the next unread output, so an earlier send() must have no
        // acknowledgement still waiting, or each answer would belong to the line before.
        send(control + "\n");
        return line();
    }

    // Asks for the status until `done` holds for it, within the patience;
    // returns the last status.
    std::string statusWhen(const std::function<bool(const std::string &)> &done)
    {
        std::string status = ask("status");
        const auto deadline = Clock::now() + tamrel::test::kPatience;
        while (!done(status) && Clock::now() < deadline) {
            ::poll(nullptr, 0, 5);
            status = ask("status");
        }
        return status;
    }

    void closeInput()
    {
        // The descriptor is closed once and then marked -1. The destructor calls this again after
        // a test has closed the input, and a second close could hit a descriptor opened since
        // under the same number.
        if (stdinFd >= 0)
            ::close(stdinFd);
        stdinFd = -1;
    }

    // Waits for the exit and returns the exit status (-1 for a signal).
    int exitStatus()
    {
        // waitpid blocks without a deadline, so the child must be about to exit. Call this once
        // per child: a second wait finds no child and leaves status at 0, which would read as a
        // clean exit.
        int status = 0;
        ::waitpid(pid, &status, 0);
        reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // A result of 0 shows that the tool handled SIGTERM and left by itself; the signal's default
    // action would give -1.
    int stop()
    {
        ::kill(pid, SIGTERM);
        return exitStatus();
    }

    // Reads until end of file, so call it after the child has exited; before that it would block
    // as long as the child keeps standard error open.
    std::string standardError()
    {
        std::string text;
        char buffer[1024];
        for (ssize_t n; (n = ::read(stderrFd, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

    pid_t pid = -1;
    bool reaped = false;
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
    std::string pendingOut;
};

// The host's end, through the real serial transport.
struct Host {
    explicit Host(const std::string &path) : port(openSerialDevice({path, ""})) {}

    // Returns without waiting for the reply. Commands are numbered from 1, because sequence is
    // raised before it is used.
    void send(std::uint8_t opcode, std::uint32_t word1 = 0) { port->write(command(opcode, ++sequence, word1)); }

    // Frames up to and including the first for which `last` holds; all that
    // came if none did within the patience.
    std::vector<Frame> until(const std::function<bool(const Frame &)> &last)
    {
        std::vector<Frame> out;
        const auto deadline = Clock::now() + tamrel::test::kPatience;
        while (Clock::now() < deadline) {
            // A read may decode to several frames. Those behind the match stay in backlog, and the
            // next call takes them first, so consecutive waits neither lose nor reorder frames.
            if (backlog.empty())
                for (Frame &f : decoder.feed(port->read()))
                    backlog.push_back(std::move(f));
            while (!backlog.empty()) {
                // The frame is stored before the test, so a match is the last element of the
                // result. last runs once per frame in order, which lets callers pass predicates
                // that count or collect.
                out.push_back(std::move(backlog.front()));
                backlog.pop_front();
                if (last(out.back()))
                    return out;
            }
        }
        return out;
    }
    std::vector<Frame> untilKind(std::uint8_t kind)
    {
        return until([kind](const Frame &f) { return f.kind() == kind; });
    }
    // The next `count` sample frames (replies in between are skipped).
    std::vector<SampleFrame> samples(std::size_t count)
    {
        // The predicate collects as it goes and the frames from until() are dropped, so a reply
        // that arrives meanwhile cannot be waited for afterwards. After a timeout fewer than count
        // frames come back.
        std::vector<SampleFrame> out;
        until([&](const Frame &f) {
            if (f.kind() == FRAME_SAMPLES)
                out.push_back(decodeSamples(f));
            return out.size() >= count;
        });
        return out;
    }

    std::unique_ptr<Transport> port;
    FrameDecoder decoder;
    std::deque<Frame> backlog;  // decoded, not yet taken
    std::uint16_t sequence = 0;
};

std::size_t countKind(const std::vector<Frame> &frames, std::uint8_t kind)
{
    std::size_t n = 0;
    for (const Frame &f : frames)
        n += f.kind() == kind;
    return n;
}

// Bytes 0x42 and 0x0A become "42 0A ", the spaced form that the inject line accepts.
std::string hex(const std::vector<std::uint8_t> &bytes)
{
    std::string text;
    char pair[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02X ", b);
        text += pair;
    }
    return text;
}

// A fresh directory for links, removed with what is left in it.
struct ScratchDirectory {
    ScratchDirectory()
    {
        // mkdtemp replaces the six X in place, so the string must be writable and becomes the path
        // only after the call.
        std::string pattern = ::testing::TempDir() + "emulator-tool-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp");
        path = pattern;
    }
    ~ScratchDirectory()
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        // remove_all removes links themselves and does not follow them, so /dev/null and the
        // terminals are untouched.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

// readlink returns a length and adds no terminating null, so the string is built from the count.
// It gives -1 when nothing is there or it is not a link; the result is then empty.
std::string linkTarget(const std::string &link)
{
    char target[256];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// The whole status line of an instrument at rest with the default rate. commands counts what a
// host sent over the terminal; control lines do not add to it, so tests can ask for the status
// several times and still expect 0.
std::string atRest(const std::string &path, int commands = 0)
{
    return "ok status plugged=yes streaming=no rate=4800 frames=0 lost=0 excitation=off silent=0 commands=" +
           std::to_string(commands) + " port=" + path;
}

TEST(EmulatorTool, PrintsAPathThatAnswersAndStopsCleanlyOnSigterm)
{
    Child tool({"--firmware", "0.17.11", "--serial", "TOOL-7", "--rate", "2.5", "--sensor", "kN,1.5,20",
                "--signal", "0,1000,1"});
    const std::string path = tool.line();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << "path '" << path << "'";
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    {
        const auto port = openSerialDevice({path, ""});
        FrameDecoder decoder;
        std::vector<Frame> frames;
        port->write(command(CMD_GET_VERSION, 1));
        port->write(command(CMD_GET_STATUS, 2));
        port->write(command(CMD_READ_SENSOR, 3));
        const auto deadline = Clock::now() + tamrel::test::kPatience;
        // Replies are taken by position below, so this relies on the tool answering commands in
        // the order they were sent.
        while (frames.size() < 3 && Clock::now() < deadline)
            for (Frame &f : decoder.feed(port->read()))
                frames.push_back(std::move(f));
        ASSERT_EQ(frames.size(), 3u);
        const Version v = decodeVersion(frames[0]);
        EXPECT_EQ(versionCode(v), versionCode(0, 17, 11));
        EXPECT_EQ(v.serialNumber, "TOOL-7");
        EXPECT_EQ(decodeStatus(frames[1]).rateMilliHz, 2500u);
        const SensorRecord s = decodeSensor(frames[2]);
        EXPECT_EQ(s.unitCode, 47);
        // The option's 1.5 is in mV/V and arrives as 1.5 × 1,000,000 nV/V; the range of 20 arrives
        // in thousandths, as 20,000.
        EXPECT_EQ(s.sensitivityNvPerV, 1'500'000);
        EXPECT_EQ(s.rangeMilli, 20'000u);
    }

    EXPECT_EQ(tool.stop(), 0);
}

// A usage error is two lines, the problem naming the option and then where the
// help is, exit 2, and no terminal path: nothing was served.
TEST(EmulatorTool, BadValuesNameTheirOptionAndExitWithStatusTwo)
{
    struct Case {
        std::vector<std::string> args;
        const char *problem;  // the first line starts with it
    };
    // Each text is a prefix, so rows may stop before the details. 2.5001 must not be rounded to
    // the valid 2.5, 600 is refused against the list of the chosen firmware even though that
    // option comes later, and the tab in the serial number is printed as a question mark.
    const Case cases[] = {
        {{"--firmware", "1.2"}, "--firmware '1.2': expected a firmware version X.Y.Z"},
        {{"--firmware", "1.0.256"}, "--firmware '1.0.256': expected"},
        {{"--rate", "fast"}, "--rate 'fast': expected a sample rate in hertz"},
        {{"--rate", "600", "--firmware", "0.17.11"},
         "--rate '600': expected one of the rates of firmware 0.17.11: 2.5, 5, 10, 20, 50, 60, 100, 400, 1200, "
         "2400, 4800, 7200, 14400, 19200, 38400 (hertz)"},
        {{"--rate", "2.5001"}, "--rate '2.5001': expected one of the rates of firmware 1.0.2: 2.5, 5,"},
        {{"--rate", "2.5", "--rate", "5"}, "--rate is given twice ('2.5', then '5'); give it once"},
        {{"--sensor", "furlong,2,500"}, "--sensor 'furlong,2,500': expected"},
        {{"--sensor", "N,0,500"}, "--sensor 'N,0,500': expected"},
        {{"--sensor", "N,2,0.0001"}, "--sensor 'N,2,0.0001': expected UNIT,SENSITIVITY,RANGE with a range of at"},
        {{"--serial", "tab\there"}, "--serial 'tab?here': expected 1 to 24 printable ASCII characters"},
        {{"--serial"}, "--serial needs a value"},
        {{"--signal", "1,2"}, "--signal '1,2': expected DC,AMPLITUDE,HZ"},
        {{"--link", ""}, "--link '': expected the path of the link to make"},
        {{"--link", "a", "--link", "b"}, "--link is given twice"},
        {{"--teds", "unit furlong; max 5"}, "--teds 'unit furlong; max 5': unit takes a unit code"},
        {{"--teds", "max 5; max 6"}, "--teds 'max 5; max 6': max is given twice; give it once"},
        {{"--teds", "colour red"}, "--teds 'colour red': unknown entry 'colour'"},
        {{"--teds-file", "/nonexistent/teds"}, "--teds-file '/nonexistent/teds': expected a readable TEDS"},
        {{"--teds", "default", "--teds-file", "/dev/null"}, "--teds and --teds-file both describe"},
        {{"--refuse", "bogus"}, "--refuse: "},
        {{"--ignore", "start,0"}, "--ignore: "},
        {{"--late", "start"}, "--late: "},
        {{"--silence", "0"}, "--silence: "},
        {{"--silence", "1", "--silence", "2"}, "--silence is given twice"},
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--rat", "5"}, "unknown option '--rat'; did you mean --rate?"},
        {{"serve"}, "unexpected argument 'serve'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        Child tool(c.args);
        // Waiting first is what bounds the read that follows: once the child is gone, standard
        // error ends.
        EXPECT_EQ(tool.exitStatus(), 2);
        const std::string err = tool.standardError();
        EXPECT_TRUE(err.starts_with(std::string("tamrel-daq-emulator: ") + c.problem)) << err;
        const auto firstEnd = err.find('\n');
        EXPECT_EQ(err.substr(firstEnd == std::string::npos ? 0 : firstEnd + 1),
                  "Run 'tamrel-daq-emulator --help' for usage.\n");
    }
}

TEST(EmulatorTool, AcknowledgesEveryControlLineAndABadOneChangesNothing)
{
    Child tool({});
    const std::string path = tool.line();
    ASSERT_FALSE(path.empty());

    struct Case {
        const char *line;
        std::string ack;  // the acknowledgement starts with this
    };
    // One tool serves all rows, so their order matters. repeat 1 is refused because sampling has
    // not started yet, and rows near the end set faults that the final clear must remove. STATUS
    // shows that the word's case does not matter.
    const Case cases[] = {
        {"status", atRest(path)},
        {"STATUS", atRest(path)},
        {"help", "ok help: unplug | replug | silence SECONDS"},
        {"frobnicate", "error: 'frobnicate' is not a control command; help lists them"},
        {"unplug now", "error: unplug takes nothing"},
        {"replug", "error: the instrument is plugged in (unplug it first)"},
        {"clear now", "error: clear takes nothing"},
        {"silence", "error: silence takes SECONDS"},
        {"silence 0", "error: silence takes SECONDS"},
        {"silence soon", "error: silence takes SECONDS"},
        {"drop 0", "error: drop takes N"},
        {"drop 2 3", "error: drop takes N"},
        {"drop many", "error: drop takes N"},
        {"repeat 1", "error: no sample frame has been sent since the last start"},
        {"inject", "error: inject takes HEX"},
        {"inject 8", "error: inject takes HEX"},
        {"inject zz", "error: inject takes HEX"},
        {"refuse", "error: refuse takes COMMAND"},
        {"refuse bogus", "error: 'bogus' is not an instrument command"},
        {"refuse 0x100", "error: '0x100' is not an instrument command"},
        {"refuse start 0", "error: refuse takes COMMAND [N|always] with N"},
        {"ignore start often", "error: ignore takes COMMAND [N|always] with N"},
        {"late start", "error: late takes COMMAND MS"},
        {"late start -5", "error: late takes COMMAND MS"},
        {"late nothing 5", "error: 'nothing' is not an instrument command"},
        {"signal 1,2", "error: signal takes DC,AMPLITUDE,HZ"},
        {"signal 1,2,-3", "error: signal takes DC,AMPLITUDE,HZ"},
        {"signal 1,2,3,4", "error: signal takes DC,AMPLITUDE,HZ"},
        {"late status 0", "ok late status 0"},
        {"refuse 0x35 always", "ok refuse 0x35 always"},
        {"clear", "ok clear"},
    };
    // Blank lines are no commands: they get no acknowledgement, so each
    // acknowledgement below still answers its own line.
    tool.send("\n   \n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(tool.ask(c.line).substr(0, c.ack.size()), c.ack);
    }

    // Nothing above left a fault behind: no silence, no refusal of start, no
    // lost frame, and the first line is still the only other output.
    EXPECT_EQ(tool.ask("status"), atRest(path));
    Host host(path);
    host.send(CMD_START_SAMPLING);
    const auto started = host.untilKind(FRAME_ACK);
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(started.back().kind(), FRAME_ACK);
    // Sequence numbers start at 0 with the first frame after the start, so index and sequence
    // agree unless a frame was lost.
    const auto frames = host.samples(20);
    ASSERT_EQ(frames.size(), 20u);
    for (std::size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(frames[i].sequence, i);
    // The comparison stops inside the word frames, since the count behind it changes while
    // sampling runs.
    EXPECT_EQ(tool.ask("status").substr(0, 50), "ok status plugged=yes streaming=yes rate=4800 fram");
    EXPECT_EQ(tool.stop(), 0);
}

TEST(EmulatorTool, CommandFaultsReachTheHostAsManyTimesAsAsked)
{
    Child tool({"--refuse", "excitation"});
    const std::string path = tool.line();
    Host host(path);

    // Refused once by the option, then carried out.
    host.send(CMD_SET_EXCITATION, 1);
    host.send(CMD_SET_EXCITATION, 1);
    // std::function keeps its own copy of the lambda, so n starts at 0 here. Any kind of frame
    // counts, which allows refusals and acknowledgements to be checked in order afterwards.
    auto frames = host.until([n = 0](const Frame &) mutable { return ++n == 2; });
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].kind(), FRAME_REFUSAL);
    EXPECT_EQ(frames[1].kind(), FRAME_ACK);

    // Refused twice, by name.
    ASSERT_EQ(tool.ask("refuse rate 2"), "ok refuse rate 2");
    for (int i = 0; i < 3; ++i)
        host.send(CMD_SET_SAMPLE_RATE, 1'200'000);
    frames = host.until([n = 0](const Frame &) mutable { return ++n == 3; });
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].kind(), FRAME_REFUSAL);
    EXPECT_EQ(frames[1].kind(), FRAME_REFUSAL);
    EXPECT_EQ(frames[2].kind(), FRAME_ACK);

    // Ignored twice, by opcode: of three status requests only the third is
    // answered (before the version request sent after them).
    ASSERT_EQ(tool.ask("ignore 0x06 2"), "ok ignore 0x06 2");
    for (int i = 0; i < 3; ++i)
        host.send(CMD_GET_STATUS);
    // The version request is a fence: a reply to any of the three status requests would come
    // before its answer, so the count is final when FRAME_VERSION arrives.
    host.send(CMD_GET_VERSION);
    frames = host.untilKind(FRAME_VERSION);
    EXPECT_EQ(countKind(frames, FRAME_STATUS), 1u);
    EXPECT_EQ(frames.back().kind(), FRAME_VERSION);

    // Late: the version reply comes after that of a status request sent later;
    // after clear, in order again.
    ASSERT_EQ(tool.ask("late version 300"), "ok late version 300");
    host.send(CMD_GET_VERSION);
    host.send(CMD_GET_STATUS);
    // Waiting for the version reply, the delayed one, brings in the status reply before it. In
    // normal order the result would hold one frame.
    frames = host.untilKind(FRAME_VERSION);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].kind(), FRAME_STATUS);
    ASSERT_EQ(tool.ask("clear"), "ok clear");
    host.send(CMD_GET_VERSION);
    host.send(CMD_GET_STATUS);
    frames = host.untilKind(FRAME_STATUS);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].kind(), FRAME_VERSION);
    EXPECT_EQ(tool.stop(), 0);
}

TEST(EmulatorTool, StreamFaultsReachTheHost)
{
    Child tool({});
    const std::string path = tool.line();
    Host host(path);

    ASSERT_EQ(tool.ask("signal 1234, 0, 0"), "ok signal 1234, 0, 0");
    host.send(CMD_START_SAMPLING);
    auto frames = host.samples(3);
    ASSERT_EQ(frames.size(), 3u);
    for (std::int32_t sample : frames.back().samples)
        EXPECT_EQ(sample, 1234);

    // Two frames lost: the sequence jumps by three once, and only once.
    ASSERT_EQ(tool.ask("drop 2"), "ok drop 2");
    std::uint16_t last = frames.back().sequence;
    int jumps = 0;
    // Frames sent before the drop took effect may still be on their way, so the loop passes over
    // consecutive numbers until the jump.
    host.until([&](const Frame &f) {
        if (f.kind() != FRAME_SAMPLES)
            return false;
        const std::uint16_t sequence = decodeSamples(f).sequence;
        if (sequence != last + 1) {
            // If 7 was the last to arrive, 8 and 9 are lost and 10 comes next, which is 7 + 3.
            EXPECT_EQ(sequence, last + 3);
            ++jumps;
        }
        last = sequence;
        return jumps == 1;
    });
    ASSERT_EQ(jumps, 1);
    frames = host.samples(5);
    for (const SampleFrame &f : frames)
        EXPECT_EQ(f.sequence, ++last);

    // The last frame sent, three more times, right after itself.
    ASSERT_EQ(tool.ask("repeat 3"), "ok repeat 3");
    // The frame taken last may itself be the one repeated, so it opens the list.
    std::vector<std::uint16_t> around{last};
    host.until([&](const Frame &f) {
        if (f.kind() == FRAME_SAMPLES)
            around.push_back(decodeSamples(f).sequence);
        // Stops at the first new frame after the run. In 12, 13, 13, 13, 13, 14 the last value is
        // one above the value before it, and that value occurs more than once.
        return around.size() >= 2 && around.back() == around[around.size() - 2] + 1 &&
               std::count(around.begin(), around.end(), around[around.size() - 2]) > 1;
    });
    ASSERT_GE(around.size(), 3u);
    const std::uint16_t repeated = around[around.size() - 2];
    EXPECT_EQ(std::count(around.begin(), around.end(), repeated), 4);

    // Injected bytes arrive as they were given.
    const std::vector<std::uint8_t> injected = frames::encodeAck(0x42, 0x4242);
    ASSERT_EQ(tool.ask("inject " + hex(injected)).substr(0, 9), "ok inject");
    const auto got = host.untilKind(FRAME_ACK);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(std::vector<std::uint8_t>(got.back().begin(), got.back().end()), injected);

    const std::string status = tool.ask("status");
    EXPECT_NE(status.find("streaming=yes"), std::string::npos) << status;
    EXPECT_NE(status.find(" lost=2 "), std::string::npos) << status;
    EXPECT_EQ(tool.stop(), 0);
}

TEST(EmulatorTool, SilenceLosesCommandsAndFramesUntilItEndsOrIsCleared)
{
    Child tool({});
    const std::string path = tool.line();
    Host host(path);
    host.send(CMD_START_SAMPLING);
    const auto before = host.samples(2);
    ASSERT_EQ(before.size(), 2u);

    // A long silence, ended by clear: the status request that reached the
    // instrument meanwhile is never answered, and the frames built meanwhile
    // never come.
    ASSERT_EQ(tool.ask("silence 600"), "ok silence 600");
    host.send(CMD_GET_STATUS);
    // Both conditions are awaited before clear: at least one frame has been lost, and the
    // instrument has counted the start and the status request, two commands. Clearing earlier
    // could let the request be answered.
    std::string status = tool.statusWhen([](const std::string &s) {
        return s.find(" lost=0 ") == std::string::npos && s.find(" commands=2 ") != std::string::npos;
    });
    ASSERT_EQ(status.find(" lost=0 "), std::string::npos) << "no frame was lost: " << status;
    ASSERT_NE(status.find(" commands=2 "), std::string::npos) << status;
    // silent gives the seconds left. Of 600 some time has passed, so what is left begins with 5,
    // as in 599.
    EXPECT_NE(status.find(" silent=5"), std::string::npos) << status;
    ASSERT_EQ(tool.ask("clear"), "ok clear");
    host.send(CMD_GET_VERSION);
    auto frames = host.untilKind(FRAME_VERSION);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(countKind(frames, FRAME_STATUS), 0u);
    std::uint16_t last = before.back().sequence;
    bool gap = false;
    for (const Frame &f : frames)
        if (f.kind() == FRAME_SAMPLES) {
            const std::uint16_t sequence = decodeSamples(f).sequence;
            // Sequence numbers go on counting during the silence, so the lost frames show as a
            // jump.
            gap = gap || sequence != last + 1;
            last = sequence;
        }
    // The version reply may come before the first sample frame after the silence, so one more
    // frame is looked at for the jump.
    const auto after = host.samples(1);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_TRUE(gap || after[0].sequence != last + 1) << "the frames of the silence arrived";

    // A short one ends by itself, and the instrument answers again.
    ASSERT_EQ(tool.ask("silence 0.2"), "ok silence 0.2");
    status = tool.statusWhen([](const std::string &s) { return s.find(" silent=0 ") != std::string::npos; });
    ASSERT_NE(status.find(" silent=0 "), std::string::npos) << status;
    host.send(CMD_GET_STATUS);
    frames = host.untilKind(FRAME_STATUS);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().kind(), FRAME_STATUS);
    EXPECT_TRUE(decodeStatus(frames.back()).running);
    EXPECT_EQ(tool.stop(), 0);
}

// Reads until a read fails; returns its status (TAMREL_DAQ_OK if none did).
int32_t readUntilFailure(TamrelDaqHandle h)
{
    TamrelDaqSample buffer[256];
    const auto deadline = Clock::now() + tamrel::test::kPatience;
    while (Clock::now() < deadline) {
        uint32_t count = 0;
        const int32_t status = tamrel_daq_read(h, buffer, 256, &count, 200);
        // A timeout only means that no samples came within 200 ms; the loop goes on until another
        // status or the deadline.
        if (status != TAMREL_DAQ_OK && status != TAMREL_DAQ_ERR_TIMEOUT)
            return status;
    }
    return TAMREL_DAQ_OK;
}

// Reads n samples; returns the first failing status.
int32_t readSamples(TamrelDaqHandle h, std::size_t n)
{
    TamrelDaqSample buffer[256];
    std::size_t got = 0;
    // The limit on reads ends the loop even if reads keep succeeding with no samples.
    for (int reads = 0; reads < 500 && got < n; ++reads) {
        uint32_t count = 0;
        const int32_t status = tamrel_daq_read(h, buffer, 256, &count, 1000);
        if (status != TAMREL_DAQ_OK)
            return status;
        got += count;
    }
    return got >= n ? TAMREL_DAQ_OK : TAMREL_DAQ_ERR_TIMEOUT;
}

TEST(EmulatorTool, AHostReopensTheLinkAfterAnUnplugAndAReplug)
{
    ScratchDirectory scratch;
    const std::string link = scratch.path + "/rx7200";
    Child tool({"--link", link, "--serial", "LINKED-1"});
    const std::string first = tool.line();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(linkTarget(link), first);

    TamrelDaqHandle h = nullptr;
    ASSERT_EQ(tamrel_daq_open(link.c_str(), &h), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    ASSERT_EQ(tamrel_daq_start(h), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    EXPECT_EQ(readSamples(h, 100), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    EXPECT_EQ(tool.ask("status").substr(0, 37), "ok status plugged=yes streaming=yes r");

    // The host sees the unplug as a failure of its reads; the port is gone.
    ASSERT_EQ(tool.ask("unplug"), "ok unplug");
    EXPECT_EQ(readUntilFailure(h), TAMREL_DAQ_ERR_FAILED) << tamrel_daq_last_error();
    tamrel_daq_close(h);
    h = nullptr;
    EXPECT_NE(tamrel_daq_open(link.c_str(), &h), TAMREL_DAQ_OK);
    // The link goes with the port: the terminal it named may soon be another
    // device's.
    struct stat st {};
    // lstat looks at the link itself. stat would also fail for a link left behind whose terminal
    // is gone, and so would hide it.
    EXPECT_NE(::lstat(link.c_str(), &st), 0) << "the link outlived the unplug";
    EXPECT_EQ(tool.ask("status").substr(0, 45), "ok status plugged=no streaming=no rate=4800 f");

    // Replugged: a fresh terminal behind the same link, the same instrument,
    // at rest, so that open accepts it and it streams again.
    const std::string replugged = tool.ask("replug");
    ASSERT_EQ(replugged.substr(0, 10), "ok replug ");
    // The acknowledgement carries the new path after the 10 characters of "ok replug ".
    const std::string second = replugged.substr(10);
    EXPECT_EQ(linkTarget(link), second);
    // atRest expects commands=0, so the replugged instrument starts its counters afresh although
    // the first session sent commands.
    EXPECT_EQ(tool.ask("status"), atRest(second));
    ASSERT_EQ(tamrel_daq_open(link.c_str(), &h), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    TamrelDaqInfo info{};
    ASSERT_EQ(tamrel_daq_get_info(h, &info), TAMREL_DAQ_OK);
    EXPECT_STREQ(info.serial_number, "LINKED-1");
    ASSERT_EQ(tamrel_daq_start(h), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    EXPECT_EQ(readSamples(h, 100), TAMREL_DAQ_OK) << tamrel_daq_last_error();
    tamrel_daq_close(h);

    EXPECT_EQ(tool.stop(), 0);
    EXPECT_NE(::lstat(link.c_str(), &st), 0) << "the link outlived the emulator";
}

TEST(EmulatorTool, TheLinkReplacesAStaleLinkButNeverAFile)
{
    struct Case {
        const char *what;
        // An ASSERT in prepare returns only from the lambda, not from the test; the lstat check in
        // the loop catches a preparation that put nothing there.
        std::function<void(const std::string &link, const std::string &dir)> prepare;
        bool starts;
    };
    const Case cases[] = {
        {"nothing there", [](const std::string &, const std::string &) {}, true},
        {"a link to a terminal that is gone",
         [](const std::string &link, const std::string &dir) { ASSERT_EQ(::symlink((dir + "/gone").c_str(), link.c_str()), 0); },
         true},
        {"a link to a terminal", [](const std::string &link, const std::string &) { ASSERT_EQ(::symlink("/dev/null", link.c_str()), 0); },
         true},
        {"a regular file",
         [](const std::string &link, const std::string &) {
             std::FILE *f = std::fopen(link.c_str(), "w");
             ASSERT_NE(f, nullptr);
             std::fclose(f);
         },
         false},
        {"a link to a regular file",
         [](const std::string &link, const std::string &dir) {
             std::FILE *f = std::fopen((dir + "/data").c_str(), "w");
             ASSERT_NE(f, nullptr);
             std::fclose(f);
             ASSERT_EQ(::symlink((dir + "/data").c_str(), link.c_str()), 0);
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDirectory scratch;
        const std::string link = scratch.path + "/port";
        c.prepare(link, scratch.path);
        struct stat before {};
        // Each row but the first must have put something at the path; lstat also sees a link whose
        // target is missing.
        ASSERT_EQ(::lstat(link.c_str(), &before) == 0, std::string(c.what) != "nothing there");
        Child tool({"--link", link});
        const std::string path = tool.line();
        if (c.starts) {
            ASSERT_FALSE(path.empty());
            EXPECT_EQ(linkTarget(link), path);
            EXPECT_EQ(tool.stop(), 0);
            struct stat st {};
            EXPECT_NE(::lstat(link.c_str(), &st), 0);
        } else {
            EXPECT_EQ(path, "");
            EXPECT_EQ(tool.exitStatus(), 1);
            EXPECT_NE(tool.standardError().find("not replacing it"), std::string::npos);
            struct stat after {};
            ASSERT_EQ(::lstat(link.c_str(), &after), 0);
            // The same inode shows that the entry was left in place, not removed and made again.
            EXPECT_EQ(after.st_ino, before.st_ino) << "it was replaced";
        }
    }
}

TEST(EmulatorTool, TheEndOfStandardInputDoesNotStopTheEmulator)
{
    for (const Input input : {Input::Pipe, Input::DevNull, Input::Closed}) {
        SCOPED_TRACE(input == Input::Pipe ? "pipe closed" : input == Input::DevNull ? "/dev/null" : "closed");
        Child tool({}, input);
        const std::string path = tool.line();
        ASSERT_FALSE(path.empty());
        // Only this variant has a control channel to write to; in the others the pipe is not
        // connected to the child's input.
        if (input == Input::Pipe) {
            // A last line without its newline is still carried out at the end.
            tool.send("status");
            tool.closeInput();
            EXPECT_EQ(tool.line(), atRest(path));
        }
        // With its input ended the tool must still serve the terminal and, at the end, still obey
        // SIGTERM.
        Host host(path);
        host.send(CMD_GET_VERSION);
        const auto frames = host.untilKind(FRAME_VERSION);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back().kind(), FRAME_VERSION);
        EXPECT_EQ(tool.stop(), 0);
    }
}

}  // namespace
