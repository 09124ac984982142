// tamrel-daq-emulator run as a user runs it, in a child process: it prints a
// terminal path that answers like an instrument, stops cleanly on SIGTERM and
// names the option of a bad value.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "host.h"
#include "protocol/commands.h"
#include "protocol/framing.h"
#include "protocol/responses.h"
#include "transport/serial.h"

namespace {

using namespace tamrel::rx7200;

class Child {
public:
    explicit Child(std::vector<std::string> args)
    {
        int out[2], err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0)
            throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            ::close(out[0]);
            ::close(err[0]);
            std::vector<char *> argv{const_cast<char *>(TAMREL_DAQ_EMULATOR_TOOL)};
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        stdoutFd = out[0];
        stderrFd = err[0];
    }
    ~Child()
    {
        if (pid > 0 && !reaped) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(stdoutFd);
        ::close(stderrFd);
    }

    // The first line on standard output; empty if none came within the patience.
    std::string firstLine()
    {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + tamrel::test::kPatience;
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{stdoutFd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buffer[256];
            const ssize_t n = ::read(stdoutFd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            line.append(buffer, static_cast<std::size_t>(n));
        }
        return line.substr(0, line.find('\n'));
    }

    // Waits for the exit and returns the exit status (-1 for a signal).
    int exitStatus()
    {
        int status = 0;
        ::waitpid(pid, &status, 0);
        reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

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
    int stdoutFd = -1;
    int stderrFd = -1;
};

TEST(EmulatorTool, PrintsAPathThatAnswersAndStopsCleanlyOnSigterm)
{
    Child tool({"--firmware", "0.17.11", "--serial", "TOOL-7", "--rate", "2.5", "--sensor", "kN,1.5,20",
                "--signal", "0,1000,1"});
    const std::string path = tool.firstLine();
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
        const auto deadline = std::chrono::steady_clock::now() + tamrel::test::kPatience;
        while (frames.size() < 3 && std::chrono::steady_clock::now() < deadline)
            for (Frame &f : decoder.feed(port->read()))
                frames.push_back(std::move(f));
        ASSERT_EQ(frames.size(), 3u);
        const Version v = decodeVersion(frames[0]);
        EXPECT_EQ(versionCode(v), versionCode(0, 17, 11));
        EXPECT_EQ(v.serialNumber, "TOOL-7");
        EXPECT_EQ(decodeStatus(frames[1]).rateMilliHz, 2500u);
        const SensorRecord s = decodeSensor(frames[2]);
        EXPECT_EQ(s.unitCode, 47);
        EXPECT_EQ(s.sensitivityNvPerV, 1'500'000);
        EXPECT_EQ(s.rangeMilli, 20'000u);
    }

    ASSERT_EQ(::kill(tool.pid, SIGTERM), 0);
    EXPECT_EQ(tool.exitStatus(), 0);
}

TEST(EmulatorTool, BadValuesNameTheirOptionAndExitWithStatusTwo)
{
    struct Case {
        std::vector<std::string> args;
        const char *option;
    };
    const Case cases[] = {
        {{"--firmware", "1.2"}, "--firmware"},
        {{"--firmware", "1.0.256"}, "--firmware"},
        {{"--rate", "3"}, "--rate"},
        {{"--sensor", "furlong,2,500"}, "--sensor"},
        {{"--sensor", "N,0,500"}, "--sensor"},
        {{"--serial", "tab\there"}, "--serial"},
        {{"--signal", "1,2"}, "--signal"},
        {{"--bogus"}, "--bogus"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        Child tool(c.args);
        EXPECT_EQ(tool.exitStatus(), 2);
        EXPECT_NE(tool.standardError().find(c.option), std::string::npos);
    }
}

}  // namespace
