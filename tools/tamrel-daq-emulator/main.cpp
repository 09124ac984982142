// tamrel-daq-emulator: an emulated RX7200 on a pseudo-terminal. Prints the
// terminal's path, then serves the instrument there until SIGINT or SIGTERM;
// open that path like an instrument's serial port (tamrel-daq --port PATH, or
// tamrel_daq_open(PATH, ...)) to try the library without hardware. Control
// lines on standard input make the instrument misbehave (unplug, silence,
// lost frames, refused commands, ...), each acknowledged on standard output.
// options.cpp reads the command line; bench.cpp carries out the control lines.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bench.h"
#include "command_line.h"
#include "options.h"

namespace {

using tamrel::emulator::Config;
using tamrel::emulator::Options;
using tamrel::emulator::parseCommandLine;

constexpr int kExitFailure = 1;

// Descriptors 0 to 2 open, if only on /dev/null: a pseudo-terminal opened on
// a closed standard input would be read as control lines.
void openStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) < 0)
            std::exit(kExitFailure);
}

// A background job of an interactive shell: its terminal belongs to another
// process group, and reading it would fail (or stop the emulator).
bool inBackground()
{
    if (!::isatty(STDIN_FILENO))
        return false;
    const pid_t owner = ::tcgetpgrp(STDIN_FILENO);
    return owner > 0 && owner != ::getpgrp();
}

void acknowledge(const std::string &line)
{
    if (line.empty())
        return;
    std::fputs((line + "\n").c_str(), stdout);
    if (std::fflush(stdout) != 0)
        std::clearerr(stdout);  // nobody reads the acknowledgements: not a reason to stop
}

// Serves control lines from standard input until SIGINT or SIGTERM. The end
// of standard input (or a standard input that cannot be read) only ends the
// control lines.
void serve(tamrel::emulator::Bench &bench, int signals)
{
    constexpr std::size_t kLongestLine = 16384;
    bool reading = true;
    bool skipping = false;  // the rest of a line that was too long
    std::string pending;
    for (;;) {
        const bool waitForForeground = reading && inBackground();
        pollfd fds[2] = {{signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const nfds_t count = reading && !waitForForeground ? 2 : 1;
        if (::poll(fds, count, waitForForeground ? 1000 : -1) < 0)
            continue;  // EINTR
        if (fds[0].revents & POLLIN)
            return;
        if (count < 2 || fds[1].revents == 0)
            continue;
        char buffer[4096];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || (errno == EIO && inBackground())))
            continue;
        if (got <= 0) {
            reading = false;
            if (!skipping)
                acknowledge(bench.control(pending));  // a last line without its newline
            pending.clear();
            continue;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            if (!skipping)
                acknowledge(bench.control(std::string_view(pending).substr(0, end)));
            skipping = false;
            pending.erase(0, end + 1);
        }
        if (pending.size() > kLongestLine) {
            if (!skipping)
                acknowledge("error: a control line longer than 16384 characters");
            skipping = true;
            pending.clear();
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    openStandardDescriptors();
    const Options options = parseCommandLine(argc, argv);
    const Config &config = options.config;

    // Default dispositions first: a shell starts background jobs with SIGINT
    // ignored, and an ignored signal never reaches sigwait. Then blocked
    // before any thread starts, so every thread inherits the mask and the
    // signals wait for sigwait below.
    // Nothing reading the acknowledgements, or a background job that reads
    // or writes its terminal, must not stop the emulator either.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTTIN, SIG_IGN);
    std::signal(SIGTTOU, SIG_IGN);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    std::string badFault;
    try {
        const int signals = ::signalfd(-1, &stops, SFD_CLOEXEC);
        if (signals < 0)
            throw std::runtime_error("cannot wait for signals");
        tamrel::emulator::Bench bench(config, options.link);
        for (const auto &[option, line] : options.faults) {
            const std::string ack = bench.control(line);
            if (ack.starts_with("error: ")) {
                badFault = option + ": " + ack.substr(7);
                break;
            }
        }
        if (badFault.empty()) {
            const std::string path = bench.terminal();
            std::printf("%s\n", path.c_str());
            std::fflush(stdout);
            std::fprintf(stderr,
                         "tamrel-daq-emulator: RX7200 firmware %u.%u.%u, serial %s, %s, on %s%s%s; "
                         "control lines on standard input ('help'); Ctrl-C stops\n",
                         config.major, config.minor, config.patch, config.deviceSerial.c_str(),
                         config.tedsImage ? "TEDS sensor attached" : "no TEDS sensor", path.c_str(),
                         options.link.empty() ? "" : " linked as ", options.link.c_str());
            serve(bench, signals);
        }
        ::close(signals);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tamrel-daq-emulator: %s\n", e.what());
        return kExitFailure;
    }
    if (!badFault.empty())
        tamrel::tools::Usage("tamrel-daq-emulator").fail(badFault);
    return 0;
}
