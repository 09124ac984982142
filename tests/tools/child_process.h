// Running the tools as a user runs them: in a child process, with exit
// status, standard output and standard error captured; an emulated
// instrument served by tamrel-daq-emulator; the shapes of a stream's output.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

namespace clitest {

namespace fs = std::filesystem;


inline constexpr int kUsage = 2;
inline constexpr int kFailure = 1;
inline constexpr int kInterrupted = 130;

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
    bool unprivileged = false;      // run as nobody when the test runs as root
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
            if (launch.unprivileged && ::geteuid() == 0 &&
                (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
                ::_exit(126);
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
    pid_t processId() const noexcept { return pid; }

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
    unsigned long long notAcquired = 0, outages = 0;
};

// The final statistics line of a stream, or nullopt when there is none or it
// has an unexpected shape.
inline std::optional<Stats> statsOf(const std::string &err)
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
    int n = 0;
    if (std::sscanf(rest.c_str(), ", %llu not acquired in %llu outage%n", &s.notAcquired, &s.outages, &n) == 2 &&
        n > 0) {
        rest.erase(0, static_cast<std::size_t>(n));
        if (s.outages != 1 && rest.starts_with("s"))
            rest.erase(0, 1);
    }
    if (!rest.empty())
        return std::nullopt;
    return s;
}

// Polls `done` every 10 ms until it holds or `seconds` have passed; false
// then.
inline bool eventually(const std::function<bool()> &done, double seconds = 30.0)
{
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(seconds));
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        ::poll(nullptr, 0, 10);
    }
    return true;
}

// A CSV row: time with six decimals, value, raw code, flags.
inline bool isRow(const std::string &line)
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

inline std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Every row is a complete CSV row with increasing times.
inline void expectCompleteRows(const std::vector<std::string> &lines)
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

inline std::string contentOf(const fs::path &file)
{
    std::stringstream content;
    content << std::ifstream(file).rdbuf();
    return content.str();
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
#endif

}  // namespace clitest
