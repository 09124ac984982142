// tamrel-daq run as a user runs it: in a child process, with its exit status,
// standard output and standard error checked exactly. Streams use the
// simulator; a stream ends on --seconds, on a signal once rows have arrived,
// or when the test closes the pipe, so nothing waits on the clock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "tamrel_daq.h"

namespace {

namespace fs = std::filesystem;

constexpr int kUsage = 2;
constexpr int kFailure = 1;
constexpr int kInterrupted = 130;

struct Launch {
    Launch(std::vector<std::string> arguments) : args(std::move(arguments)) {}

    const char *program = TAMREL_DAQ_CLI;
    std::vector<std::string> args;  // after the program name
    int childIn = -1;               // -1: /dev/null
    int childOut = -1;              // -1: a pipe the test reads into Tool::out
    int childErr = -1;              // -1: a pipe the test reads into Tool::err
    int terminal = -1;              // a pseudo-terminal master the test reads into Tool::terminal
    bool ignoreSigpipe = false;     // as Python's subprocess or a service manager leave it
    std::optional<rlim_t> fileSizeLimit;
};

struct Exit {
    int code = -1;    // exit status, -1 when ended by a signal
    int signal = 0;
};

// One run of the tool; standard input is /dev/null unless the launch gives
// one. A run still going when the object dies is killed and reaped.
class Tool {
public:
    explicit Tool(const Launch &launch)
    {
        int outPipe[2] = {-1, -1};
        int errPipe[2] = {-1, -1};
        if (launch.childOut < 0 && ::pipe2(outPipe, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe");
        if (launch.childErr < 0 && ::pipe2(errPipe, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe");
        const int childOut = launch.childOut >= 0 ? launch.childOut : outPipe[1];
        const int childErr = launch.childErr >= 0 ? launch.childErr : errPipe[1];

        std::vector<std::string> args{launch.program};
        args.insert(args.end(), launch.args.begin(), launch.args.end());
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        pid = ::fork();
        if (pid < 0)
            throw std::system_error(errno, std::generic_category(), "fork");
        if (pid == 0) {
            // Only async-signal-safe calls until exec.
            const int devNull = ::open("/dev/null", O_RDONLY);
            ::dup2(launch.childIn >= 0 ? launch.childIn : devNull, STDIN_FILENO);
            ::dup2(childOut, STDOUT_FILENO);
            ::dup2(childErr, STDERR_FILENO);
            ::signal(SIGPIPE, launch.ignoreSigpipe ? SIG_IGN : SIG_DFL);
            if (launch.fileSizeLimit) {
                ::signal(SIGXFSZ, SIG_IGN);  // an oversized write fails with EFBIG instead
                const rlimit limit{*launch.fileSizeLimit, *launch.fileSizeLimit};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (outPipe[1] >= 0)
            ::close(outPipe[1]);
        if (errPipe[1] >= 0)
            ::close(errPipe[1]);
        outFd = outPipe[0];
        errFd = errPipe[0];
        terminalFd = launch.terminal;
    }

    ~Tool()
    {
        if (pid > 0 && !reaped) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        closeOutput();
        if (errFd >= 0)
            ::close(errFd);
    }
    Tool(const Tool &) = delete;
    Tool &operator=(const Tool &) = delete;

    // Reads standard output until it holds at least n complete lines; false
    // when it ended before.
    bool waitForLines(std::size_t n)
    {
        while (static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) < n) {
            if (!pump(true))
                return false;
        }
        return true;
    }

    // The reader of standard output goes away.
    void closeOutput()
    {
        if (outFd >= 0)
            ::close(outFd);
        outFd = -1;
    }

    void signal(int sig) { ASSERT_EQ(::kill(pid, sig), 0); }

    // Reads everything to the end and reaps the process.
    Exit finish()
    {
        while (pump(false)) {
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        reaped = true;
        if (WIFEXITED(status))
            return {WEXITSTATUS(status), 0};
        return {-1, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
    }

    std::string out;
    std::string err;
    std::string terminal;

private:
    // Waits for any output and reads it; false once every stream has ended
    // (or, with outputOnly, once standard output has).
    bool pump(bool outputOnly)
    {
        struct Stream {
            int *fd;
            std::string *text;
        };
        Stream streams[] = {{&outFd, &out}, {&errFd, &err}, {&terminalFd, &terminal}};
        std::vector<pollfd> polls;
        std::vector<Stream *> owners;
        for (Stream &s : streams) {
            if (*s.fd >= 0) {
                polls.push_back({*s.fd, POLLIN, 0});
                owners.push_back(&s);
            }
        }
        if (polls.empty() || (outputOnly && outFd < 0))
            return false;
        if (::poll(polls.data(), polls.size(), -1) < 0)
            return errno == EINTR;
        for (std::size_t i = 0; i < polls.size(); ++i) {
            if (polls[i].revents == 0)
                continue;
            char buffer[65536];
            const ssize_t n = ::read(polls[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                owners[i]->text->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // End of a pipe, or EIO once a terminal's last writer is gone.
                if (owners[i]->fd == &terminalFd)
                    ::close(terminalFd);  // the test handed it over
                else if (owners[i]->fd == &errFd)
                    ::close(errFd);
                else
                    ::close(outFd);
                *owners[i]->fd = -1;
            }
        }
        return true;
    }

    pid_t pid = -1;
    bool reaped = false;
    int outFd = -1;
    int errFd = -1;
    int terminalFd = -1;
};

struct Stats {
    unsigned long long received = 0, total = 0, dropped = 0, invalid = 0, tare = 0, pastEnd = 0;
};

// The final statistics line of a stream, or nullopt when there is none or it
// has an unexpected shape.
std::optional<Stats> statsOf(const std::string &err)
{
    const std::size_t at = err.find("samples: ");
    if (at == std::string::npos)
        return std::nullopt;
    std::string line = err.substr(at, err.find('\n', at) - at);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    Stats s;
    int used = 0;
    if (std::sscanf(line.c_str(), "samples: %llu received, %llu queued in total, %llu dropped, %llu invalid%n",
                    &s.received, &s.total, &s.dropped, &s.invalid, &used) != 4)
        return std::nullopt;
    std::string rest = line.substr(static_cast<std::size_t>(used));
    const auto clause = [&](const char *format, unsigned long long &value) {
        int n = 0;
        if (std::sscanf(rest.c_str(), format, &value, &n) == 1 && n > 0)
            rest.erase(0, static_cast<std::size_t>(n));
    };
    clause(", %llu discarded by the tare%n", s.tare);
    clause(", %llu after the end not written%n", s.pastEnd);
    if (!rest.empty())
        return std::nullopt;
    return s;
}

// A CSV row: time with six decimals, value, raw code, flags.
bool isRow(const std::string &line)
{
    double time = 0.0;
    double value = 0.0;
    int raw = 0;
    unsigned flags = 0;
    int used = 0;
    const auto dot = line.find('.');
    return std::sscanf(line.c_str(), "%lf,%lf,%d,%u%n", &time, &value, &raw, &flags, &used) == 4 &&
           static_cast<std::size_t>(used) == line.size() && dot != std::string::npos && line.find(',') == dot + 7;
}

std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Every row is a complete CSV row with increasing times.
void expectCompleteRows(const std::vector<std::string> &lines)
{
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "time_s,value,raw,flags");
    double previous = -1.0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        ASSERT_TRUE(isRow(lines[i])) << "row " << i << ": " << lines[i];
        const double t = std::stod(lines[i]);
        ASSERT_GT(t, previous) << "row " << i;
        previous = t;
    }
}

class Folder {
public:
    Folder()
    {
        std::string pattern = (fs::temp_directory_path() / "tamrel-cli-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path = pattern;
    }
    ~Folder() { fs::remove_all(path); }
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(path))
            names.push_back(e.path().filename().string());
        return names;
    }
    fs::path path;
};

TEST(CliUsage, EveryBadValueIsRefusedBeforeAnythingIsOpened)
{
    const struct {
        std::vector<std::string> args;
        const char *named;  // the message names this
    } cases[] = {
        {{"stream", "--simulator", "--seconds", "abc"}, "--seconds"},
        {{"stream", "--simulator", "--seconds", "-1"}, "--seconds"},
        {{"stream", "--simulator", "--seconds", "0"}, "--seconds"},
        {{"stream", "--simulator", "--seconds", "inf"}, "--seconds"},
        {{"stream", "--simulator", "--seconds", "nan"}, "--seconds"},
        {{"stream", "--simulator", "--seconds"}, "--seconds"},
        {{"stream", "--simulator", "--rate", "fast"}, "--rate"},
        {{"stream", "--simulator", "--rate", "-4800"}, "--rate"},
        {{"stream", "--simulator", "--rate", "1000"}, "--rate"},
        {{"stream", "--simulator", "--tare", "-1"}, "--tare"},
        {{"stream", "--simulator", "--tare", "11"}, "--tare"},
        {{"stream", "--simulator", "--tare=abc"}, "--tare"},
        {{"stream", "--simulator", "--sensor", "Q,2,500"}, "--sensor"},
        {{"stream", "--simulator", "--sensor", "51,2,500"}, "--sensor"},
        {{"stream", "--simulator", "--sensor", "N,abc,500"}, "--sensor"},
        {{"stream", "--simulator", "--sensor", "N,0,500"}, "--sensor"},
        {{"stream", "--simulator", "--sensor", "N,2,-5"}, "--sensor"},
        {{"stream", "--simulator", "--sensor", "N,2,20000"}, "--sensor"},
        {{"stream", "--simulator", "--sensor", "N,2"}, "--sensor"},
        {{"stream", "--simulator", "--mode", "fast"}, "--mode"},
        {{"stream", "--simulator", "--format", "xml"}, "--format"},
        {{"stream", "--simulator", "--output", ""}, "--output"},
        {{"stream", "--port", ""}, "--port"},
        {{"stream", "--simulator", "--port", "/dev/ttyACM0"}, "--port"},
        {{"stream", "--simulator=yes"}, "--simulator"},
        {{"stream", "--simulator", "--bogus"}, "--bogus"},
        {{"info", "--simulator", "--seconds", "1"}, "--seconds"},
        {{"list", "--simulator"}, "--simulator"},
        {{"teds", "--bogus"}, "--bogus"},
        {{"teds", "--apply=1"}, "--apply"},
        {{"teds", "--simulator", "--seconds", "1"}, "--seconds"},
        {{"record"}, "record"},
    };
    for (const auto &c : cases) {
        Folder folder;
        const std::string file = (folder.path / "out.csv").string();
        std::vector<std::string> args = c.args;
        if (args.front() == "stream")
            args.insert(args.begin() + 1, {"--output", file});
        SCOPED_TRACE(::testing::PrintToString(args));
        Tool tool(args);
        const Exit exit = tool.finish();
        EXPECT_EQ(exit.code, kUsage);
        EXPECT_EQ(tool.out, "");
        EXPECT_NE(tool.err.find(c.named), std::string::npos) << tool.err;
        EXPECT_EQ(folder.entries(), std::vector<std::string>{});
    }
}

TEST(CliUsage, HelpVersionAndMissingCommand)
{
    const struct {
        std::vector<std::string> args;
        int code;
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
    Tool version({{"--version"}});
    ASSERT_EQ(version.finish().code, 0);
    EXPECT_NE(version.out.find(std::string("libtamrel_daq ") + tamrel_daq_sdk_version()), std::string::npos);
}

TEST(CliInfo, DescribesTheSimulatorAndFailsOnAMissingInstrument)
{
    Tool simulator({{"info", "--simulator"}});
    EXPECT_EQ(simulator.finish().code, 0);
    EXPECT_NE(simulator.out.find("model:           RX7200-SIM\n"), std::string::npos) << simulator.out;
    EXPECT_EQ(simulator.err, "");

    Tool port({{"info", "--port", "/dev/tamrel-no-such-port"}});
    EXPECT_EQ(port.finish().code, kFailure);
    EXPECT_EQ(port.out, "");
    EXPECT_NE(port.err.find("tamrel-daq: cannot open the instrument at /dev/tamrel-no-such-port: "), std::string::npos)
        << port.err;

    uint32_t attached = 0;
    ASSERT_EQ(tamrel_daq_discover(nullptr, 0, &attached), TAMREL_DAQ_OK);
    if (attached > 0)
        GTEST_SKIP() << "an instrument is attached; the not-found message cannot be seen";
    for (const char *command : {"info", "stream"}) {
        Tool first({{command}});
        EXPECT_EQ(first.finish().code, kFailure) << command;
        EXPECT_EQ(first.out, "");
        EXPECT_EQ(first.err, "tamrel-daq: no RX7200 found on USB; use --simulator, or --port PATH\n");
    }
}

TEST(CliTeds, WithoutATedsOnTheSimulator)
{
    Tool read({{"teds", "--simulator"}});
    EXPECT_EQ(read.finish().code, 0);
    EXPECT_EQ(read.out, "TEDS:            not available on this session\n");
    EXPECT_EQ(read.err, "");

    Tool apply({{"teds", "--simulator", "--apply"}});
    EXPECT_EQ(apply.finish().code, kFailure);
    EXPECT_EQ(apply.err, "tamrel-daq: cannot apply the TEDS: TEDS is not available on this session\n");
}

#ifdef TAMREL_DAQ_EMULATOR_TOOL
// The write end of a pipe that becomes a child's standard input.
struct ControlPipe {
    ControlPipe()
    {
        if (::pipe2(ends, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe");
    }
    ~ControlPipe()
    {
        for (int fd : ends)
            if (fd >= 0)
                ::close(fd);
    }
    int ends[2] = {-1, -1};
};

// tamrel-daq-emulator in a child process; its first line is the port, and
// it takes control commands (unplug, status...) on its standard input.
struct Emulator {
    explicit Emulator(std::vector<std::string> args)
        : tool([&] {
              Launch launch(std::move(args));
              launch.program = TAMREL_DAQ_EMULATOR_TOOL;
              launch.childIn = control.ends[0];
              return launch;
          }())
    {
        ::close(control.ends[0]);
        control.ends[0] = -1;
        if (tool.waitForLines(1))
            port = tool.out.substr(0, tool.out.find('\n'));
        answered = 1;
    }
    // Stops cleanly on SIGTERM.
    void stop()
    {
        tool.signal(SIGTERM);
        EXPECT_EQ(tool.finish().code, 0) << tool.err;
    }

    // Sends one control command and returns its acknowledgement.
    std::string ask(const std::string &command)
    {
        const std::string line = command + "\n";
        if (::write(control.ends[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return {};
        if (!tool.waitForLines(++answered))
            return {};
        const std::size_t end = tool.out.size() - 1;
        const std::size_t begin = tool.out.rfind('\n', end - 1);
        return tool.out.substr(begin + 1, end - begin - 1);
    }

    // Asks for the status until `done` holds for it, a bounded number of
    // times (each answer is a round trip through the emulator).
    bool statusWhen(const std::function<bool(const std::string &)> &done)
    {
        for (int polls = 0; polls < 2000; ++polls) {
            if (done(ask("status")))
                return true;
            ::poll(nullptr, 0, 5);
        }
        return false;
    }
    // Streaming, with at least `frames` sample frames sent since the start.
    bool streamed(unsigned long frames)
    {
        return statusWhen([frames](const std::string &status) {
            const std::size_t at = status.find(" frames=");
            return status.find(" streaming=yes ") != std::string::npos && at != std::string::npos &&
                   std::stoul(status.substr(at + 8)) >= frames;
        });
    }

    ControlPipe control;
    Tool tool;
    std::string port;
    std::size_t answered = 0;
};

TEST(CliTeds, PrintsTheTedsOfABridgeSensorAndAppliesIt)
{
    const struct {
        const char *firmware;  // paged memory from 0.17.17, plain before
        const char *description;
        const char *printed;
        const char *applied;
    } cases[] = {
        {"0.17.19",
         "unit=kN,range=-5:5,sensitivity=2.5,manufacturer=Acme,model=LC-5K,serial=4242,date=2022-08-23,"
         "initials=JD,ohms=350,excitation=10",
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
        {"0.17.11", "unit=psi,range=150,sensitivity=-1.5,manufacturer=Acme,model=P1,serial=77,bridge=half",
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

        Tool read({{"teds", "--port", emulator.port}});
        EXPECT_EQ(read.finish().code, 0) << read.err;
        EXPECT_EQ(read.out, c.printed);
        EXPECT_EQ(read.err, "");

        Tool apply({{"teds", "--port", emulator.port, "--apply"}});
        EXPECT_EQ(apply.finish().code, 0) << apply.err;
        EXPECT_EQ(apply.out, std::string(c.printed) + c.applied);
        emulator.stop();
    }
}

TEST(CliTeds, AnInstrumentWithoutATedsSensor)
{
    Emulator emulator({"--firmware", "0.17.19"});
    ASSERT_FALSE(emulator.port.empty()) << emulator.tool.err;

    Tool read({{"teds", "--port", emulator.port}});
    EXPECT_EQ(read.finish().code, 0) << read.err;
    EXPECT_EQ(read.out, "TEDS:            none (instrument code 1)\n");

    Tool apply({{"teds", "--port", emulator.port, "--apply"}});
    EXPECT_EQ(apply.finish().code, kFailure);
    EXPECT_EQ(apply.out, "TEDS:            none (instrument code 1)\n");
    EXPECT_EQ(apply.err,
              "tamrel-daq: cannot apply the TEDS: No valid IEEE 1451.4 Template #33 TEDS sensor detected\n");
    emulator.stop();
}

TEST(CliTeds, TheEmulatorRefusesABadTedsDescription)
{
    for (const char *description :
         {"unit", "unit=furlong", "range=5:1", "range=abc", "sensitivity=0", "sensitivity=2000", "serial=16777216",
          "bridge=double", "ohms=-1", "date=1997-12-31", "date=2022-02-30", "date=2177-06-07", "initials=ABCD",
          "initials=A1", "colour=red"}) {
        SCOPED_TRACE(description);
        Launch launch({"--teds", description});
        launch.program = TAMREL_DAQ_EMULATOR_TOOL;
        Tool emulator(launch);
        EXPECT_EQ(emulator.finish().code, kUsage);
        EXPECT_EQ(emulator.out, "");
        EXPECT_NE(emulator.err.find("tamrel-daq-emulator: --teds: "), std::string::npos) << emulator.err;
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
    EXPECT_EQ(stats->received + stats->pastEnd, stats->total);
    emulator.stop();
}

std::string contentOf(const fs::path &file)
{
    std::stringstream content;
    content << std::ifstream(file).rdbuf();
    return content.str();
}

// An instrument unplugged in the middle of a run: what was received up to
// then is the recording, in the file and in the picture, and the run says
// it failed.
TEST(CliStream, AnInstrumentFailureKeepsEverySampleReceivedBeforeIt)
{
    Folder folder;
    const fs::path file = folder.path / "run.csv";
    const fs::path picture = folder.path / "run.svg";
    std::ofstream(file) << "an older recording\n";
    Emulator emulator({});
    ASSERT_FALSE(emulator.port.empty()) << emulator.tool.err;
    Tool tool({{"stream", "--port", emulator.port, "--output", file.string(), "--plot", picture.string()}});
    ASSERT_TRUE(emulator.streamed(20));
    ASSERT_EQ(emulator.ask("unplug"), "ok unplug");
    EXPECT_EQ(tool.finish().code, kFailure) << tool.err;

    const auto lines = linesOf(contentOf(file));
    expectCompleteRows(lines);
    const auto stats = statsOf(tool.err);
    ASSERT_TRUE(stats) << tool.err;
    EXPECT_GE(stats->received, 20u);
    EXPECT_EQ(lines.size(), stats->received + 1);
    EXPECT_EQ(stats->received, stats->total);
    EXPECT_NE(tool.err.find("tamrel-daq: acquisition failed: "), std::string::npos) << tool.err;
    EXPECT_NE(tool.err.find("\nrun: ended in failure after "), std::string::npos) << tool.err;
    EXPECT_NE(tool.err.find(file.string() + " holds the " + std::to_string(stats->received) +
                            " samples received before the failure\n"),
              std::string::npos)
        << tool.err;
    const std::string svg = contentOf(picture);
    EXPECT_TRUE(svg.starts_with("<?xml") || svg.starts_with("<svg")) << svg.substr(0, 80);
    auto names = folder.entries();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"run.csv", "run.svg"}));
    emulator.stop();
}

// The tare waits for samples; Ctrl-C must not wait for it.
TEST(CliStream, AnInterruptDuringATareEndsItWithNothingRecorded)
{
    Folder folder;
    Emulator emulator({"--rate", "10"});
    ASSERT_FALSE(emulator.port.empty()) << emulator.tool.err;
    Tool tool({{"stream", "--port", emulator.port, "--tare", "10", "--output", (folder.path / "run.csv").string()}});
    ASSERT_TRUE(emulator.streamed(1));
    tool.signal(SIGINT);
    EXPECT_EQ(tool.finish().code, kInterrupted) << tool.err;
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
        killed.signal(SIGKILL);
        EXPECT_EQ(killed.finish().signal, SIGKILL);
    }
    ASSERT_TRUE(emulator.ask("status").find(" streaming=yes ") != std::string::npos);

    Tool refused({{"info", "--port", emulator.port}});
    EXPECT_EQ(refused.finish().code, kFailure);
    const std::string recover = "tamrel-daq-service recover --port " + emulator.port;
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
    EXPECT_NE(recovered.out.find("found: acquiring, excitation on\nstopped acquisition\n"), std::string::npos)
        << recovered.out;

    Tool info({{"info", "--port", emulator.port}});
    EXPECT_EQ(info.finish().code, 0) << info.err;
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
        EXPECT_LT(std::stod(lines.back()), std::stod(c.seconds));
        const auto stats = statsOf(tool.err);
        ASSERT_TRUE(stats) << tool.err;
        EXPECT_EQ(stats->received, c.rows);
        EXPECT_EQ(stats->dropped, 0u);
        EXPECT_EQ(stats->received + stats->pastEnd, stats->total);
    }
}

TEST(CliStream, AfterATareSecondsCountFromTheFirstSampleAfterIt)
{
    Tool tool({{"stream", "--simulator", "--tare", "0.05", "--seconds", "0.5"}});
    EXPECT_EQ(tool.finish().code, 0) << tool.err;
    const auto lines = linesOf(tool.out);
    EXPECT_EQ(lines.size(), 2401u);
    expectCompleteRows(lines);
    EXPECT_NE(tool.err.find("tare offset: "), std::string::npos);
    const auto stats = statsOf(tool.err);
    ASSERT_TRUE(stats) << tool.err;
    EXPECT_EQ(stats->received, 2400u);
    EXPECT_GT(stats->tare, 0u);
    EXPECT_EQ(stats->received + stats->tare + stats->pastEnd + stats->dropped, stats->total);
}

// Whatever was queued when the signal came is written before the statistics.
TEST(CliStream, SigintAndSigtermWriteEverythingQueuedAndExit130)
{
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(::strsignal(sig));
        Tool tool({{"stream", "--simulator"}});
        ASSERT_TRUE(tool.waitForLines(2)) << tool.err;
        tool.signal(sig);
        EXPECT_EQ(tool.finish().code, kInterrupted) << tool.err;
        const auto lines = linesOf(tool.out);
        expectCompleteRows(lines);
        ASSERT_EQ(tool.out.back(), '\n');
        const auto stats = statsOf(tool.err);
        ASSERT_TRUE(stats) << tool.err;
        EXPECT_EQ(stats->received, lines.size() - 1);
        EXPECT_EQ(stats->received + stats->dropped, stats->total);
    }
}

TEST(CliStream, AClosedPipeEndsQuietlyAlsoWithSigpipeIgnored)
{
    for (bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE default");
        Launch launch{{"stream", "--simulator", "--seconds", "600"}};
        launch.ignoreSigpipe = ignored;
        Tool tool(launch);
        ASSERT_TRUE(tool.waitForLines(3));
        tool.closeOutput();
        const Exit exit = tool.finish();
        EXPECT_EQ(exit.code, 0);
        EXPECT_EQ(exit.signal, 0);
        EXPECT_EQ(tool.err, "");
    }
}

// A full disk: every command reports it and fails; a stream stops acquiring.
TEST(CliStream, AWriteErrorStopsWithAMessageAndStatus1)
{
    const std::vector<std::string> commands[] = {
        {"stream", "--simulator", "--seconds", "600"},
        {"info", "--simulator"},
        {"list"},
    };
    for (const auto &args : commands) {
        SCOPED_TRACE(::testing::PrintToString(args));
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
    std::ofstream(file) << "an older recording\n";

    Tool done({{"stream", "--simulator", "--seconds", "0.2", "--output", file.string()}});
    EXPECT_EQ(done.finish().code, 0) << done.err;
    EXPECT_EQ(done.out, "");
    std::stringstream content;
    content << std::ifstream(file).rdbuf();
    const auto lines = linesOf(content.str());
    EXPECT_EQ(lines.size(), 961u);
    expectCompleteRows(lines);
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"run.csv"});

    // A write that fails half way (the file-size limit) leaves no file behind.
    const fs::path failed = folder.path / "failed.csv";
    Launch limited{{"stream", "--simulator", "--seconds", "600", "--output", failed.string()}};
    limited.fileSizeLimit = 4096;
    Tool tool(limited);
    EXPECT_EQ(tool.finish().code, kFailure);
    EXPECT_NE(tool.err.find("tamrel-daq: cannot write to " + failed.string() + ": File too large"), std::string::npos)
        << tool.err;
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"run.csv"});

    Tool missing({{"stream", "--simulator", "--output", (folder.path / "no" / "such.csv").string()}});
    EXPECT_EQ(missing.finish().code, kFailure);
    EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos) << missing.err;
}

// The status line is for a person watching standard error, never mixed into data.
TEST(CliStream, StatusLineOnlyOnATerminalThatDoesNotShowTheData)
{
    enum Where { Pipe, OwnTerminal, SameTerminal };
    const struct {
        const char *name;
        Where err;
        Where out;
        bool status;
    } cases[] = {
        {"standard error a pipe", Pipe, Pipe, false},
        {"standard error a terminal, data to a pipe", OwnTerminal, Pipe, true},
        {"data and standard error on one terminal", SameTerminal, SameTerminal, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int master = -1;
        int slave = -1;
        if (c.err != Pipe) {
            ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        }
        Launch launch{{"stream", "--simulator", "--seconds", "0.3"}};
        launch.terminal = master;
        if (c.err != Pipe)
            launch.childErr = slave;
        if (c.out == SameTerminal)
            launch.childOut = slave;
        Tool tool(launch);
        if (slave >= 0)
            ::close(slave);
        EXPECT_EQ(tool.finish().code, 0);
        const std::string &err = c.err == Pipe ? tool.err : tool.terminal;
        const std::size_t stats = err.find("samples: 1440 received");
        ASSERT_NE(stats, std::string::npos) << err;
        const std::string before = err.substr(0, stats);
        const bool shown = before.find(" samples  ") != std::string::npos;
        EXPECT_EQ(shown, c.status) << before;
        if (shown) {
            // Cleared: the statistics start on a blank line, after a carriage return.
            const std::size_t lastStatus = before.rfind(" samples  ");
            const std::string tail = before.substr(before.find('\r', lastStatus));
            EXPECT_EQ(tail.find_first_not_of(" \r"), std::string::npos) << ::testing::PrintToString(tail);
        }
    }
}

}  // namespace
